/*
 * Builds the device account store with IsMemoryKey as its key predicate, and gives the Commiter
 * this file's trace location.
 */
#include "zarndev/zarn_dev_transport/zarn_dev_account.h"

ZarnDevAccount::Commiter::Commiter(ZarnDevAccount* account, const char* tag)
    : ZarnAccountStore::Commiter(account, tag, __FILE__, __LINE__) {}

ZarnDevAccount::ZarnDevAccount(const std::string& path)
    : ZarnAccountStore(path, &ZarnDevAccount::IsMemoryKey) {}

bool ZarnDevAccount::IsMemoryKey(const std::string& key) {
  return key == kZarnDevKeyZarnProductId || key == kZarnDevKeyZarnSn ||
         key == kZarnDevKeyZarnClientVer || key == kZarnDevKeyLoggedIn ||
         key == kZarnDevKeyZarnSessionClientRandomKey;
}
