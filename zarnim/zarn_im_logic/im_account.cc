#include "zarnim/zarn_im_logic/im_account.h"

#include <optional>

#include "common/util.h"
#include "qorv/base64.h"
#include "zarndev/qorv/zarn_log.h"

ImAccount::Commiter::Commiter(ImAccount* account)
    : ZarnAccountStore::Commiter(account, VEXO_TAG, __FILE__, __LINE__) {}

ImAccount::ImAccount(const std::string& path) : ZarnAccountStore(path, &ImAccount::IsMemoryKey) {}

bool ImAccount::IsMemoryKey(const std::string& key) { return key == kImKeyVoipAppid; }

bool ImAccount::EnsureDeviceId() {
  if (!qorv::base64_decode(Get(kImKeyDeviceid)).empty()) return true;
  const std::optional<std::string> bytes = GetRandomString(kImDeviceidLength);
  if (!bytes) {
    VEXO_LOG(4, "no random bytes for a new device id; the next start tries again");
    return false;
  }
  Commiter commiter(this);
  Set(kImKeyDeviceid, qorv::base64_encode(*bytes));
  VEXO_LOG(1, "new device id of %_ bytes", bytes->size());
  return true;
}

unsigned long ImAccount::StoreGeneration() const {
  ZarnLock lock(download_mutex_);
  return generation_;
}

bool ImAccount::ForgetDownload() {
  ZarnLock lock(download_mutex_);
  // Moved on also when the save fails: a run under way must not write its records over a store
  // that is being started afresh.
  ++generation_;
  Set(kImKeyZarnImInitComplete, "false");
  Set(kImKeyImSyncKey, "");
  return Commit();
}
