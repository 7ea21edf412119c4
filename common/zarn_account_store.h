#ifndef COMMON_ZARN_ACCOUNT_STORE_H_
#define COMMON_ZARN_ACCOUNT_STORE_H_

#include <ios>
#include <sstream>
#include <string>

#include "qorv/ini_file.h"

// Reads a decimal number as stream extraction does: leading white space skipped, reading stops
// at the first character that does not belong to the number, and 0 when no number can be read.
// A bool reads "true" as true and anything else as false.
template <typename T>
T ZarnReadNumber(const std::string& text) {
  std::istringstream in(text);
  T value{};
  if (!(in >> std::boolalpha >> value)) return T{};
  return value;
}

// The two stores under an account of either half: the account file, saved owner-only, and a
// memory store that is never saved. Each key belongs to one store, which `is_memory_key` tells;
// `Get` and `Set` pick it. Thread-safe: each store guards itself, so single reads and writes
// need no lock here.
class ZarnAccountStore {
 public:
  using KeyPredicate = bool (*)(const std::string& key);

  // Groups writes: its end saves the account file once. Its traces carry `tag`, `file` and
  // `line`, those of the half's account, so that they read as that account's own.
  class Commiter {
   public:
    Commiter(ZarnAccountStore* account, const char* tag, const char* file, int line);
    ~Commiter();
    Commiter(const Commiter&) = delete;
    Commiter& operator=(const Commiter&) = delete;

   protected:
    ZarnAccountStore* account_;

   private:
    const char* tag_;
    const char* file_;
    int line_;
  };

  // Opens the account file at `path`. Something there that is no regular file, or a file that
  // cannot be read or parsed, is moved aside under a new name beside it (owner-only, logged),
  // so that what the account held is not overwritten without a trace; the account then starts
  // empty.
  ZarnAccountStore(const std::string& path, KeyPredicate is_memory_key);
  ~ZarnAccountStore();
  ZarnAccountStore(const ZarnAccountStore&) = delete;
  ZarnAccountStore& operator=(const ZarnAccountStore&) = delete;

  // Saves the account file; the memory store is never saved. False when it could not be saved
  // (logged at level 4 with the reason); the file on disk then keeps what it held before.
  bool Commit();

  // The value of `key` in its store; "" when never written.
  std::string Get(const std::string& key) const;
  // Writes `key` in its store; account-file writes last once a `Commiter` scope ends.
  void Set(const std::string& key, const std::string& value);

 private:
  const std::string path_;
  const KeyPredicate is_memory_key_;
  qorv::IniFile file_;
  qorv::IniFile memory_;
};

#endif  // COMMON_ZARN_ACCOUNT_STORE_H_
