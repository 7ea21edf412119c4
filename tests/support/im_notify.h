#ifndef TESTS_SUPPORT_IM_NOTIFY_H_
#define TESTS_SUPPORT_IM_NOTIFY_H_

#include <cstdint>
#include <string>

#include "zarn_im.pb.h"
#include "zarn_im_api.pb.h"

namespace zarn_test {

// The body of an IM notification (command 3490) for `appid` and `uin` carrying the inner
// notice `inner` with `body`, as the server pushes it.
inline std::string ImNotify(const std::string& appid, std::uint64_t uin, unsigned int inner,
                            const std::string& body) {
  ZarnIMSDKUinNotifyBody inner_body;
  inner_body.set_cmdid(inner);
  inner_body.set_body(body);
  ZarnIMSDKUinNotify notify;
  notify.set_appid(appid);
  notify.set_uin(uin);
  notify.set_body(inner_body.SerializeAsString());
  return notify.SerializeAsString();
}

// The added-message command (sync message command 1) by which the server pushes an IoT message
// with `body` for `appid` and `uin`.
inline std::string ImIotPush(const std::string& appid, std::uint64_t uin, const std::string& body,
                             std::uint64_t id = 1) {
  zarn::MsgIotAppMsg iot;
  iot.set_appid(appid);
  iot.set_uin(uin);
  iot.set_appbody(body);
  zarn::AddMsgCmd command;
  command.set_id(id);
  command.set_msgtype(10004);
  command.set_createtime(1700000000);
  command.set_content(iot.SerializeAsString());
  return command.SerializeAsString();
}

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_IM_NOTIFY_H_
