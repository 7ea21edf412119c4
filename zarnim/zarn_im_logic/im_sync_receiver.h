#ifndef ZARNIM_ZARN_IM_LOGIC_IM_SYNC_RECEIVER_H_
#define ZARNIM_ZARN_IM_LOGIC_IM_SYNC_RECEIVER_H_

#include <string>

#include "zarn_im_api.pb.h"

// The sync command of an added message, the one command that only sync delivers, and the message
// type of a control message: both sides of the interface below read them.
constexpr unsigned int kImSyncCmdAddMsg = 1;
constexpr unsigned int kImMsgTypeControl = 10005;
// The selector every sync asks with.
constexpr unsigned int kImSyncSelector = 7;

// What the sync command handler hands upwards besides the contact changes, which the contact
// manager reports: the core object of the application id implements it and reports to the
// application's callbacks. The handlers sit below the core
// object and know it only through this interface.
// Thread rule: called on the IM request looper while a page's commands are applied.
class ImSyncReceiver {
 public:
  virtual ~ImSyncReceiver() = default;

  // Every added message of a sync page, as its raw command.
  virtual void onReceiveImMessage(unsigned int cmdid, const std::string& body) = 0;
  // An added message read into its fields, with its message type.
  virtual void onReceiveCertainMessage(unsigned int type, const ParsedImAppMessage& message) = 0;
};

#endif  // ZARNIM_ZARN_IM_LOGIC_IM_SYNC_RECEIVER_H_
