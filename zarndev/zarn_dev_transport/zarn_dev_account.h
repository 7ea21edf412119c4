#ifndef ZARNDEV_ZARN_DEV_TRANSPORT_ZARN_DEV_ACCOUNT_H_
#define ZARNDEV_ZARN_DEV_TRANSPORT_ZARN_DEV_ACCOUNT_H_

#include <cstdint>
#include <string>

#include "common/zarn_account_store.h"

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

// The device's account: the account file "dev_account.ini" and a memory store. Used from the
// application thread, the device looper and the network library's threads; thread-safe.
class ZarnDevAccount : public ZarnAccountStore {
 public:
  // Groups writes: its end saves the account file once. Its traces carry `tag`, the tag of the
  // code that writes (a fixed text, so that every file that includes this one agrees on it).
  class Commiter : public ZarnAccountStore::Commiter {
   public:
    explicit Commiter(ZarnDevAccount* account, const char* tag = "vexo");
  };

  explicit ZarnDevAccount(const std::string& path);

  // Typed read by key index: the uin as unsigned 64-bit, 0 when unreadable.
  template <int Index, void* Unused = nullptr>
  std::uint64_t Get() const {
    static_assert(Index == kZarnDevIndexZarnUin, "only the uin has a typed read");
    return ZarnReadNumber<std::uint64_t>(Get(kZarnDevKeyZarnUin));
  }
  using ZarnAccountStore::Get;

  static bool IsMemoryKey(const std::string& key);
};

#endif  // ZARNDEV_ZARN_DEV_TRANSPORT_ZARN_DEV_ACCOUNT_H_
