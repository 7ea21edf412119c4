/*
 * Sends a create-room request carrying the SDK version, application id and binder user from
 * params. It resolves with the code and a room result.
 */
#include "zarnim/zarn_im_cgi/cgi_im_createroom.h"

#include <tuple>

#include "common/request_unit.h"
#include "zarn_im.pb.h"
#include "zarnim/zarn_im_cgi/im_cgi_base.h"
#include "zarnim/zarn_im_logic/im_manager.h"

qorv::promise ZarnImCreateRoomAsync(ImNetwork* network, ImAccount*,
                                    const ImApiCreateRoomParams& params) {
  // The account is left out of the capture, and the request goes through the send overload that
  // takes no account.
  return qorv::make_promise(get_im_executor(), [network, params](qorv::deferred d) {
    zarn::CreateRoomRequest request;
    request.mutable_baserequest()->set_sdkversion(params.sdkversion());
    request.mutable_baserequest()->set_appid(params.appid());
    request.set_binderzarnimid(params.binderusername());
    zarn_common::answer_request<zarn::CreateRoomResponse>(
        d, ImSendRequestAsync(network, request),
        [](int code, const zarn::CreateRoomResponse* response) {
          ImApiCreateRoomResp room;
          // A failed or missing reply leaves the room result at its defaults, so the ids mean
          // something only when the code is 0.
          if (code == 0 && response != nullptr) {
            room.set_roomid(response->roomid());
            room.set_groupid(response->groupid());
          }
          return std::make_tuple(code, room);
        });
  });
}
