#ifndef ZARNIM_ZARN_IM_INTERFACE_IM_CLIENT_MSG_ID_H_
#define ZARNIM_ZARN_IM_INTERFACE_IM_CLIENT_MSG_ID_H_

#include <string>

// Makes the client message ids under which the application follows its sends: "zarnclid", the
// time in seconds, then 16 hex digits of 8 random bytes. When the random source fails the 8
// bytes are the process id and a process-wide count instead, so that ids stay unique in the
// process and between processes. Any thread.
class ImClientMsgId {
 public:
  static std::string Make();
};

#endif  // ZARNIM_ZARN_IM_INTERFACE_IM_CLIENT_MSG_ID_H_
