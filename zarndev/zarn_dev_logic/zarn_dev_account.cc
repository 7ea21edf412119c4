/*
 * Splits the account's keys between two stores: the per-run keys listed in IsMemoryKey live in
 * memory, and all other keys live in the account file opened here.
 */
#include "zarndev/zarn_dev_logic/zarn_dev_account.h"

ZarnDevAccount::ZarnDevAccount(const std::string& path) { file_.open(path); }

ZarnDevAccount::~ZarnDevAccount() { file_.close(); }

void ZarnDevAccount::Commit() { file_.commit(); }

bool ZarnDevAccount::IsMemoryKey(const std::string& key) {
  return key == kZarnDevKeyZarnProductId || key == kZarnDevKeyZarnSn ||
         key == kZarnDevKeyZarnClientVer || key == kZarnDevKeyLoggedIn ||
         key == kZarnDevKeyZarnSessionClientRandomKey;
}

std::string ZarnDevAccount::Get(const std::string& key) const {
  return (IsMemoryKey(key) ? memory_ : file_).get(key, "");
}

// A new per-run key must be added to IsMemoryKey, or it is written to the file.
void ZarnDevAccount::Set(const std::string& key, const std::string& value) {
  (IsMemoryKey(key) ? memory_ : file_).set(key, value);
}
