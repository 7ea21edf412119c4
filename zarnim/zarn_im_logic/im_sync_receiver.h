#ifndef ZARNIM_ZARN_IM_LOGIC_IM_SYNC_RECEIVER_H_
#define ZARNIM_ZARN_IM_LOGIC_IM_SYNC_RECEIVER_H_

#include <string>

#include "zarn_im_api.pb.h"
#include "zarn_im_entity.pb.h"

// What the init and sync command handlers hand upwards: the core object of the application id
// implements it and reports to the application's callbacks. The handlers sit below the core
// object and know it only through this interface.
// Thread rule: called on the IM request looper while a page's commands are applied.
class ImSyncReceiver {
 public:
  virtual ~ImSyncReceiver() = default;

  // Every added message of a sync page, as its raw command.
  virtual void onReceiveImMessage(unsigned int cmdid, const std::string& body) = 0;
  // An added message read into its fields, with its message type.
  virtual void onReceiveCertainMessage(unsigned int type, const ParsedImAppMessage& message) = 0;
  // A stored contact: 1 added, 2 changed, 3 deleted.
  virtual void onContactUpdate(int type, const std::string& zarnim_id,
                               const zarnim::Contact& contact) = 0;
  // A stored friend-verification request, serialised.
  virtual void onContactVerifyRequestUpdate(const std::string& zarnim_id,
                                            const std::string& request) = 0;
};

#endif  // ZARNIM_ZARN_IM_LOGIC_IM_SYNC_RECEIVER_H_
