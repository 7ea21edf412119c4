#ifndef ZARNIM_ZARN_IM_LOGIC_IM_ACCOUNT_H_
#define ZARNIM_ZARN_IM_LOGIC_IM_ACCOUNT_H_

#include <ios>
#include <sstream>
#include <string>

#include "common/zarn_account_store.h"
#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_mutex.h"

// Keys of an application id's IM account. All but the VoIP application id live in the account
// file; the VoIP application id is set afresh at every start and lives in the memory store.
constexpr char kImKeyDeviceid[] = "kImKeyDeviceid";
constexpr char kImKeyVoipAppid[] = "kImKeyVoipAppid";
constexpr char kImKeyZarnImInitComplete[] = "kImKeyZarnImInitComplete";
constexpr char kImKeyZarnImUin[] = "kImKeyZarnImUin";
constexpr char kImKeyZarnImId[] = "kImKeyZarnImId";
constexpr char kImKeyZarnImNickname[] = "kImKeyZarnImNickname";
constexpr char kImKeyZarnImSmallAvatar[] = "kImKeyZarnImSmallAvatar";
constexpr char kImKeyZarnImBigAvatar[] = "kImKeyZarnImBigAvatar";
constexpr char kImKeyImSyncKey[] = "kImKeyImSyncKey";

// Indexes of the typed keys among the account's typed reads and writes
// (`Get<kImIndexZarnImUin>()`, `Set<kImIndexZarnImInitComplete>(true)`).
constexpr int kImIndexZarnImInitComplete = 3;
constexpr int kImIndexZarnImUin = 4;

// The VoIP application id every start begins with, until the application sets its own.
constexpr char kImDefaultVoipAppid[] = "kp3e71a09b6d2f58c4";

// Random bytes of a new device id (stored as their Base64).
constexpr unsigned long kImDeviceidLength = 32;

// The typed keys: the key text and the type its value is read and written as.
template <int N>
struct im_kv_traits;

template <>
struct im_kv_traits<kImIndexZarnImInitComplete> {
  static constexpr const char* kKey = kImKeyZarnImInitComplete;
  using value_type = bool;
};

template <>
struct im_kv_traits<kImIndexZarnImUin> {
  static constexpr const char* kKey = kImKeyZarnImUin;
  using value_type = unsigned long;
};

// The account of one application id: the file "im_account.ini" in its cache directory and a
// memory store. Used from the dispatch and request loopers and application threads;
// thread-safe.
class ImAccount : public ZarnAccountStore {
 public:
  // Groups writes: its end saves the account file once.
  class Commiter : public ZarnAccountStore::Commiter {
   public:
    explicit Commiter(ImAccount* account);

    // Writes typed key `N` as text ("true"/"false" for a bool); does nothing without an
    // account.
    template <int N>
    Commiter& Set(const typename im_kv_traits<N>::value_type& value) {
      std::stringstream stream;
      stream << std::boolalpha << value;
      std::string text;
      stream >> text;
      if (account_ != nullptr) account_->Set(im_kv_traits<N>::kKey, text);
      return *this;
    }
  };

  explicit ImAccount(const std::string& path);

  // Typed read of key `N`; the type's zero value when unreadable.
  template <int N>
  typename im_kv_traits<N>::value_type Get() const {
    return ZarnReadNumber<typename im_kv_traits<N>::value_type>(Get(im_kv_traits<N>::kKey));
  }
  using ZarnAccountStore::Get;

  // Makes sure the account holds a device id: when the stored one decodes to nothing, saves a
  // new one of random bytes. False when the random source failed: nothing is written, so the
  // next start tries again.
  bool EnsureDeviceId();

  // The download records, "kImKeyZarnImInitComplete" and "kImKeyImSyncKey", speak for the
  // contact store they were taken over. The store's generation moves on whenever it starts
  // afresh: a run remembers the one it began at and writes its records only while it holds.
  unsigned long StoreGeneration() const ZARN_EXCLUDES(download_mutex_);
  // Clears both records and saves the account, in one step that `WriteForStore` does not
  // overlap, and moves the generation on. False when the account file could not be saved.
  bool ForgetDownload() ZARN_EXCLUDES(download_mutex_);
  // Runs `write`, which writes download records and returns whether they were saved, while the
  // store is still at `generation`; false, without running it, once the store started afresh.
  template <typename Write>
  bool WriteForStore(unsigned long generation, Write write) ZARN_EXCLUDES(download_mutex_) {
    ZarnLock lock(download_mutex_);
    if (generation != generation_) return false;
    return write();
  }

  static bool IsMemoryKey(const std::string& key);

 private:
  // Orders a reset of the download records against their writes.
  mutable ZarnMutex download_mutex_;
  unsigned long generation_ ZARN_GUARDED_BY(download_mutex_) = 0;
};

#endif  // ZARNIM_ZARN_IM_LOGIC_IM_ACCOUNT_H_
