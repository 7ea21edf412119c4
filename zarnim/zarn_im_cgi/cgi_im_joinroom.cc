/*
 * Asks to join the voice-call room of a group and returns the room id and the server's validity
 * flag, both read from the reply on the IM request executor.
 */
#include "zarnim/zarn_im_cgi/cgi_im_joinroom.h"

#include <tuple>

#include "common/request_unit.h"
#include "zarn_im.pb.h"
#include "zarnim/zarn_im_cgi/im_cgi_base.h"
#include "zarnim/zarn_im_logic/im_manager.h"

qorv::promise ZarnImJoinRoomAsync(ImNetwork* network, ImAccount*,
                                  const ImApiJoinRoomParams& params) {
  return qorv::make_promise(get_im_executor(), [network, params](qorv::deferred d) {
    zarn::JoinRoomRequest request;
    request.mutable_baserequest()->set_sdkversion(params.sdkversion());
    request.mutable_baserequest()->set_appid(params.appid());
    request.set_groupid(params.groupid());
    zarn_common::answer_request<zarn::JoinRoomRespesponse>(
        d, ImSendRequestAsync(network, request),
        [](int code, const zarn::JoinRoomRespesponse* response) {
          // The id is kept only on code 0. For example, a server return code of 5 with a reply
          // still yields room id 0.
          const unsigned long roomid = code == 0 && response != nullptr ? response->roomid() : 0;
          // Unlike the id, validity is read from any reply that arrived, whatever the code.
          const bool valid = response != nullptr && response->roomvalid();
          return std::make_tuple(code, roomid, valid);
        });
  });
}
