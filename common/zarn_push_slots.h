#ifndef COMMON_ZARN_PUSH_SLOTS_H_
#define COMMON_ZARN_PUSH_SLOTS_H_

#include <string>

// What a push signal of a network adapter carries.
enum class ZarnPushKind { kSyncMessage, kNotify };

// The slots a half connects to its network adapter's sync-message and notice signals. The
// library's bytes live only during its report, so each slot copies them and hands the copy to
// `Owner::PostPush(ZarnPushKind, unsigned int cmdid, std::string bytes)`, which posts the work
// that reads them to the owner's looper in the owner's own way. The slots are public so that a
// signal can call them through the owner; `Owner` befriends this class if its `PostPush` is
// private. Called on the network library's threads.
template <class Owner>
class ZarnPushSlots {
 public:
  void __OnReceiveImMessage(unsigned int cmdid, const char* data, unsigned int length) {
    Forward(ZarnPushKind::kSyncMessage, cmdid, data, length);
  }
  void __OnReceiveImNotify(unsigned int cmdid, const char* data, unsigned int length) {
    Forward(ZarnPushKind::kNotify, cmdid, data, length);
  }

 private:
  void Forward(ZarnPushKind kind, unsigned int cmdid, const char* data, unsigned int length) {
    static_cast<Owner*>(this)->PostPush(
        kind, cmdid, data != nullptr ? std::string(data, length) : std::string());
  }
};

#endif  // COMMON_ZARN_PUSH_SLOTS_H_
