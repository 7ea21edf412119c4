#ifndef ZARNIM_ZARN_IM_CGI_IM_CGI_BASE_H_
#define ZARNIM_ZARN_IM_CGI_IM_CGI_BASE_H_

// The IM request layer: typed requests of the IM wire protocol, whose command id, CGI path and
// crypto algorithm the request type fixes, and the application's raw requests. Sends run on the
// caller's thread; replies on the network library's thread. A request that cannot be sent
// resolves at once with kZarnImErrNotSent.

#include <type_traits>
#include <utility>

#include "common/request_layer.h"
#include "common/task_table.h"
#include "common/zarn_result_codes.h"
#include "zarn_im.pb.h"
#include "zarn_im_api.pb.h"
#include "zarndev/qorv/promise"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_network.h"

// Per request type: its response type, command id, CGI path, crypto algorithm and name in the
// send log.
template <typename T>
struct im_cgi_traits;

template <>
struct im_cgi_traits<zarn::ImAcceptFriendRequestRequest> {
  using RespType = zarn::ImAcceptFriendRequestResponse;
  static constexpr unsigned int kCmdid = 3336;
  static constexpr const char* kCgi = "/zarn/zarnapp/im/zarnappimacceptfriendrequest";
  static constexpr unsigned int kCryptoAlgo = 1;
  static constexpr const char* kName = "zarn::ImAcceptFriendRequestRequest";
};

template <>
struct im_cgi_traits<zarn::ImAuthRequest> {
  using RespType = zarn::ImAuthResponse;
  static constexpr unsigned int kCmdid = 3160;
  static constexpr const char* kCgi = "/zarn/zarnapp/im/zarnappim_auth";
  static constexpr unsigned int kCryptoAlgo = 2;
  static constexpr const char* kName = "zarn::ImAuthRequest";
};

template <>
struct im_cgi_traits<zarn::CreateRoomRequest> {
  using RespType = zarn::CreateRoomResponse;
  static constexpr unsigned int kCmdid = 3258;
  static constexpr const char* kCgi = "/zarn/zarnapp/im/zarnappim_createvoiproom";
  static constexpr unsigned int kCryptoAlgo = 1;
  static constexpr const char* kName = "zarn::CreateRoomRequest";
};

template <>
struct im_cgi_traits<zarn::ImGetImTicketRequest> {
  using RespType = zarn::ImGetImTicketResponse;
  static constexpr unsigned int kCmdid = 3489;
  static constexpr const char* kCgi = "/zarn/zarnapp/im/zarnappim_getappimticket";
  static constexpr unsigned int kCryptoAlgo = 1;
  static constexpr const char* kName = "zarn::ImGetImTicketRequest";
};

template <>
struct im_cgi_traits<zarn::ImGetProfileRequest> {
  using RespType = zarn::ImGetProfileResponse;
  static constexpr unsigned int kCmdid = 3200;
  static constexpr const char* kCgi = "/zarn/zarnapp/im/zarnappim_getprofile";
  static constexpr unsigned int kCryptoAlgo = 1;
  static constexpr const char* kName = "zarn::ImGetProfileRequest";
};

template <>
struct im_cgi_traits<zarn::ImGetPublicAccountQrCodeRequest> {
  using RespType = zarn::ImGetPublicAccountQrCodeResponse;
  static constexpr unsigned int kCmdid = 3083;
  static constexpr const char* kCgi = "/zarn/zarnapp/im/zarnappim_getpublicaccountqrcode";
  static constexpr unsigned int kCryptoAlgo = 1;
  static constexpr const char* kName = "zarn::ImGetPublicAccountQrCodeRequest";
};

template <>
struct im_cgi_traits<zarn::ImInitRequest> {
  using RespType = zarn::ImInitResponse;
  static constexpr unsigned int kCmdid = 3172;
  static constexpr const char* kCgi = "/zarn/zarnapp/im/zarnappiminit";
  static constexpr unsigned int kCryptoAlgo = 1;
  static constexpr const char* kName = "zarn::ImInitRequest";
};

template <>
struct im_cgi_traits<zarn::VoipInviteRequest> {
  using RespType = zarn::VoipInviteResponse;
  static constexpr unsigned int kCmdid = 3508;
  static constexpr const char* kCgi = "/zarn/zarnapp/im/zarnappim_voipinvite";
  static constexpr unsigned int kCryptoAlgo = 1;
  static constexpr const char* kName = "zarn::VoipInviteRequest";
};

template <>
struct im_cgi_traits<zarn::JoinRoomRequest> {
  using RespType = zarn::JoinRoomRespesponse;
  static constexpr unsigned int kCmdid = 3078;
  static constexpr const char* kCgi = "/zarn/zarnapp/im/zarnappim_joinvoiproom";
  static constexpr unsigned int kCryptoAlgo = 1;
  static constexpr const char* kName = "zarn::JoinRoomRequest";
};

template <>
struct im_cgi_traits<zarn::ImOplogRequest> {
  using RespType = zarn::ImOplogResponse;
  static constexpr unsigned int kCmdid = 3005;
  static constexpr const char* kCgi = "/zarn/zarnapp/im/zarnappimoplog";
  static constexpr unsigned int kCryptoAlgo = 1;
  static constexpr const char* kName = "zarn::ImOplogRequest";
};

template <>
struct im_cgi_traits<zarn::ImRefreshHeadPicRequest> {
  using RespType = zarn::ImRefreshHeadPicResponse;
  static constexpr unsigned int kCmdid = 3478;
  static constexpr const char* kCgi = "/zarn/zarnapp/im/zarnappim_refreshheadpic";
  static constexpr unsigned int kCryptoAlgo = 1;
  static constexpr const char* kName = "zarn::ImRefreshHeadPicRequest";
};

template <>
struct im_cgi_traits<zarn::SendIotCmdRequest> {
  using RespType = zarn::SendIotCmdResponse;
  static constexpr unsigned int kCmdid = 3033;
  static constexpr const char* kCgi = "/zarn/zarnapp/im/zarnappimsendiotcmd";
  static constexpr unsigned int kCryptoAlgo = 1;
  static constexpr const char* kName = "zarn::SendIotCmdRequest";
};

template <>
struct im_cgi_traits<zarn::SendTextRequest> {
  using RespType = zarn::SendTextResponse;
  static constexpr unsigned int kCmdid = 3111;
  static constexpr const char* kCgi = "/zarn/zarnapp/im/zarnappimsendtext";
  static constexpr unsigned int kCryptoAlgo = 1;
  static constexpr const char* kName = "zarn::SendTextRequest";
};

template <>
struct im_cgi_traits<zarn::ImSyncRequest> {
  using RespType = zarn::ImSyncResponse;
  static constexpr unsigned int kCmdid = 3135;
  static constexpr const char* kCgi = "/zarn/zarnapp/im/zarnappimsync";
  static constexpr unsigned int kCryptoAlgo = 1;
  static constexpr const char* kName = "zarn::ImSyncRequest";
};

template <>
struct im_cgi_traits<zarn::ImUploadFileRequest> {
  using RespType = zarn::ImUploadFileResponse;
  static constexpr unsigned int kCmdid = 3131;
  static constexpr const char* kCgi = "/zarn/zarnapp/im/zarnappim_uploadfile";
  static constexpr unsigned int kCryptoAlgo = 1;
  static constexpr const char* kName = "zarn::ImUploadFileRequest";
};

template <>
struct im_cgi_traits<zarn::VoipHangUpRequest> {
  using RespType = zarn::VoipHangUpResponse;
  static constexpr unsigned int kCmdid = 3255;
  static constexpr const char* kCgi = "/zarn/zarnapp/im/zarnappim_voiphangup";
  static constexpr unsigned int kCryptoAlgo = 1;
  static constexpr const char* kName = "zarn::VoipHangUpRequest";
};

// Cancels one network task; its response function is never called.
void ImCancelRequest(ImNetwork* network, unsigned int taskid);

// What is this half's own in the shared request layer.
inline constexpr zarn_common::RequestLayer<ImNetwork, ImAppRequest, ImAppResponse, ImCancelRequest>
    kImRequestLayer{&ImNetwork::SendAppRequestBase,
                    &ImNetwork::SendAppRequest,
                    kZarnImErrNotSent,
                    kZarnImErrNotSent,
                    "ImSendRequest",
                    "ImSendAppRequest",
                    "ImCancelRequest"};

// The source file the typed sends below log as (with the line of this header): the system's log
// texts name the layer's source, cgi_base.cc, which this header's own name differs from.
extern const char kImRequestLayerSource[];

// Sends `request`; `reply` is called once on the network library's thread with the parsed
// response and 0, with null and the transport error, or with null and 1 when the reply does
// not parse. Returns the task id (0 when nothing was sent; `reply` is then dropped unrun).
template <typename T, typename Reply>
unsigned int ImSendRequest(ImNetwork* network, const T& request, Reply&& reply) {
  return kImRequestLayer.SendRequest<im_cgi_traits<T>>(network, request, std::forward<Reply>(reply),
                                                       kImRequestLayerSource, __LINE__);
}

// Sends `request` and returns a promise made without executor, resolved once with
// (std::shared_ptr<RespType> or null, int code); kZarnImErrNotSent at once when nothing was
// sent. Cancelling it cancels the network task. `request` is used only during the call.
template <typename T>
qorv::promise ImSendRequestAsync(ImNetwork* network, const T& request) {
  return kImRequestLayer.SendRequestAsync<im_cgi_traits<T>>(network, request, kImRequestLayerSource,
                                                            __LINE__);
}

// Fills the uin of a request whose header carries one, as every such unit sends it: the
// account's uin, 0 without an account or a readable one (the request still goes out), in place
// of one the unit set.
template <typename T>
void ImSetRequestUin(ImAccount* account, T& request) {
  static_assert(
      std::is_same_v<std::decay_t<decltype(*request.mutable_baserequest())>, zarn::BaseRequest>,
      "only a request with the uin header takes the account");
  request.mutable_baserequest()->set_uin(account != nullptr ? account->Get<kImIndexZarnImUin>()
                                                            : 0);
}

// The same send for a request whose header carries the uin, which this fills
// (`ImSetRequestUin`).
template <typename T>
qorv::promise ImSendRequestAsync(ImNetwork* network, ImAccount* account, T& request) {
  ImSetRequestUin(account, request);
  return ImSendRequestAsync(network, request);
}

// Sends the application's own request; `response` gets the library's error and the reply bytes,
// unparsed. Returns the task id (0 when nothing was sent).
unsigned int ImSendAppRequest(ImNetwork* network, const ImAppRequest& request,
                              zarn_common::ResponseFunction response);

// As `ImSendAppRequest`, resolving a promise made without executor with
// (std::shared_ptr<ImAppResponse> or null, int code); kZarnImErrNotSent at once when nothing was
// sent. The task id (0 then) is written through `taskid` (when not null) before the call
// returns.
qorv::promise ImSendAppRequestAsync(ImNetwork* network, const ImAppRequest& request,
                                    unsigned int* taskid);

#endif  // ZARNIM_ZARN_IM_CGI_IM_CGI_BASE_H_
