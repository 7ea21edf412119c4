#ifndef TESTS_SUPPORT_SCRATCH_DEV_ACCOUNT_H_
#define TESTS_SUPPORT_SCRATCH_DEV_ACCOUNT_H_

#include <memory>
#include <string>

#include "tests/support/temp_dir.h"
#include "zarndev/zarn_dev_transport/zarn_dev_account.h"

namespace zarn_test {

// A device id of the form `Init` makes: 64 hex digits.
constexpr char kDeviceId[] = "00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff";
// The client version `Init` writes.
constexpr char kClientVersion[] = "637927424";

// A device account in a file of its own temporary directory, holding what `Init` leaves in
// every account (the client version and `kDeviceId`), saved so that a test may open the file
// too. One thread at a time.
class ScratchDevAccount {
 public:
  ScratchDevAccount();
  ScratchDevAccount(const ScratchDevAccount&) = delete;
  ScratchDevAccount& operator=(const ScratchDevAccount&) = delete;

  // Drops the account and starts over with a fresh one in the file `name` of the directory.
  void Reset(const std::string& name);
  // Drops the account; null until the next `Reset`.
  void Close() { account_.reset(); }

  ZarnDevAccount* get() const { return account_.get(); }
  ZarnDevAccount* operator->() const { return account_.get(); }
  const std::string& path() const { return path_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string path_;
  std::unique_ptr<ZarnDevAccount> account_;
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_SCRATCH_DEV_ACCOUNT_H_
