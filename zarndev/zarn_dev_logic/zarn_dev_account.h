#ifndef ZARNDEV_ZARN_DEV_LOGIC_ZARN_DEV_ACCOUNT_H_
#define ZARNDEV_ZARN_DEV_LOGIC_ZARN_DEV_ACCOUNT_H_

#include <cstdint>
#include <sstream>
#include <string>

#include "common/zarn_log.h"
#include "qorv/ini_file.h"

// Keys of the device account. The device's identity and saved login keys live in the account
// file; the per-run values (product id, serial number, client version, logged-in flag, client
// random key of the login in flight) in the memory store, which is never saved.
constexpr char kZarnDevKeyZarnId[] = "kZarnDevKeyZarnId";
constexpr char kZarnDevKeyDeviceId[] = "kZarnDevKeyDeviceId";
constexpr char kZarnDevKeyWorkDirectory[] = "kZarnDevKeyWorkDirectory";
constexpr char kZarnDevKeyZarnProductId[] = "kZarnDevKeyZarnProductId";
constexpr char kZarnDevKeyZarnSn[] = "kZarnDevKeyZarnSn";
constexpr char kZarnDevKeyZarnToken[] = "kZarnDevKeyZarnToken";
constexpr char kZarnDevKeyZarnClientVer[] = "kZarnDevKeyZarnClientVer";
constexpr char kZarnDevKeyLoggedIn[] = "kZarnDevKeyLoggedIn";
constexpr char kZarnDevKeyZarnUin[] = "kZarnDevKeyZarnUin";
constexpr char kZarnDevKeyAutoauthKey[] = "kZarnDevKeyAutoauthKey";
constexpr char kZarnDevKeyZarnServerId[] = "kZarnDevKeyZarnServerId";
constexpr char kZarnDevKeyZarnSessionClientRandomKey[] = "kZarnDevKeyZarnSessionClientRandomKey";
constexpr char kZarnDevKeyNickname[] = "kZarnDevKeyNickname";

// Index of the uin among the account's typed reads (`Get<kZarnDevIndexZarnUin>()`).
constexpr int kZarnDevIndexZarnUin = 9;

// Reads a decimal number as stream extraction does: leading white space skipped, reading stops
// at the first character that is not a digit, and 0 when no number can be read.
template <typename T>
T ZarnDevReadNumber(const std::string& text) {
  std::istringstream in(text);
  T value = 0;
  if (!(in >> value)) return 0;
  return value;
}

// The device's account: the account file "dev_account.ini" and a memory store. Every key
// belongs to one store; `Get` and `Set` pick it. Used from the application thread, the device
// looper and the network library's threads: each store guards itself, so single reads and
// writes need no lock here.
class ZarnDevAccount {
 public:
  // Groups writes: its end saves the account file once. Its traces carry `tag`, the tag of the
  // code that writes (a fixed text, so that every file that includes this one agrees on it).
  class Commiter {
   public:
    explicit Commiter(ZarnDevAccount* account, const char* tag = "vexo");
    ~Commiter();
    Commiter(const Commiter&) = delete;
    Commiter& operator=(const Commiter&) = delete;

   private:
    ZarnDevAccount* account_;
    const char* tag_;
  };

  // Opens the account file at `path`. Something there that is no regular file, or a file that
  // cannot be read or parsed, is moved aside under a new name beside it (owner-only, logged),
  // so that the device's identity is not overwritten without a trace; the account then starts
  // empty.
  explicit ZarnDevAccount(const std::string& path);
  ~ZarnDevAccount();
  ZarnDevAccount(const ZarnDevAccount&) = delete;
  ZarnDevAccount& operator=(const ZarnDevAccount&) = delete;

  // Saves the account file; the memory store is never saved. False when it could not be saved
  // (logged at level 4 with the reason); the file on disk then keeps what it held before.
  bool Commit();

  // The value of `key` in its store; "" when never written.
  std::string Get(const std::string& key) const;
  // Writes `key` in its store; account-file writes last once a `Commiter` scope ends.
  void Set(const std::string& key, const std::string& value);

  // Typed read by key index: the uin as unsigned 64-bit, 0 when unreadable.
  template <int Index, void* Unused = nullptr>
  std::uint64_t Get() const {
    static_assert(Index == kZarnDevIndexZarnUin, "only the uin has a typed read");
    return ZarnDevReadNumber<std::uint64_t>(Get(kZarnDevKeyZarnUin));
  }

  static bool IsMemoryKey(const std::string& key);

 private:
  const std::string path_;
  qorv::IniFile file_;
  qorv::IniFile memory_;
};

#endif  // ZARNDEV_ZARN_DEV_LOGIC_ZARN_DEV_ACCOUNT_H_
