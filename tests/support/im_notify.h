#ifndef TESTS_SUPPORT_IM_NOTIFY_H_
#define TESTS_SUPPORT_IM_NOTIFY_H_

#include <cstdint>
#include <string>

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

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_IM_NOTIFY_H_
