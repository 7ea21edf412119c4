#ifndef ZARNIM_ZARN_IM_CGI_CGI_IM_CREATEROOM_H_
#define ZARNIM_ZARN_IM_CGI_CGI_IM_CREATEROOM_H_

#include <type_traits>

#include "common/request_unit.h"
#include "zarn_im.pb.h"
#include "zarn_im_api.pb.h"
#include "zarndev/qorv/promise"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_network.h"

namespace zarn_common {
// The create reply's log shows only the server's message.
template <>
struct LogsReturnCode<zarn::CreateRoomResponse> : std::false_type {};
}  // namespace zarn_common

// Creates a voice-call room for `BinderUsername` under the SDK version and application id of
// `params`. Returns a promise made on the request executor, resolved once with
// std::tuple<int, ImApiCreateRoomResp>: the code (0, the transport error, 1 for an unreadable
// reply or the server's return code) and, on success, the room id and group id, else an empty
// result. Cancelling it cancels the network task. The account is not read.
qorv::promise ZarnImCreateRoomAsync(ImNetwork* network, ImAccount* account,
                                    const ImApiCreateRoomParams& params);

#endif  // ZARNIM_ZARN_IM_CGI_CGI_IM_CREATEROOM_H_
