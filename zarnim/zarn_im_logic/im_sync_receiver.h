#ifndef ZARNIM_ZARN_IM_LOGIC_IM_SYNC_RECEIVER_H_
#define ZARNIM_ZARN_IM_LOGIC_IM_SYNC_RECEIVER_H_

#include <string>

#include "zarn_im_api.pb.h"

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
