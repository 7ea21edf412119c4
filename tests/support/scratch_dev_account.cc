/*
 * Creates each scratch account in the temporary directory and commits the client version and
 * device id to its file.
 */
#include "tests/support/scratch_dev_account.h"

namespace zarn_test {

ScratchDevAccount::ScratchDevAccount() { Reset("dev_account.ini"); }

void ScratchDevAccount::Reset(const std::string& name) {
  account_.reset();
  path_ = dir_.file(name);
  account_ = std::make_unique<ZarnDevAccount>(path_);
  account_->Set(kZarnDevKeyZarnClientVer, kClientVersion);
  account_->Set(kZarnDevKeyDeviceId, kDeviceId);
  account_->Commit();
}

}  // namespace zarn_test
