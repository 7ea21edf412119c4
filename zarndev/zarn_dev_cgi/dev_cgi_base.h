#ifndef ZARNDEV_ZARN_DEV_CGI_DEV_CGI_BASE_H_
#define ZARNDEV_ZARN_DEV_CGI_DEV_CGI_BASE_H_

// The device request layer: typed requests of the device wire protocol, whose command id and
// crypto algorithm the request type fixes, and the application's raw requests. Sends run on the
// caller's thread; replies on the network library's thread.

#include <cstdint>
#include <optional>
#include <utility>

#include "common/request_layer.h"
#include "common/task_table.h"
#include "common/zarn_result_codes.h"
#include "zarn_dev.pb.h"
#include "zarn_dev_api.pb.h"
#include "zarndev/qorv/promise"
#include "zarndev/zarn_dev_logic/zarn_dev_account.h"
#include "zarndev/zarn_dev_logic/zarn_dev_network.h"

// Per request type: its response type, command id, crypto algorithm and name in the send log.
template <typename T>
struct dev_cgi_traits;

template <>
struct dev_cgi_traits<zarndev::ZarnDevAutoAuthRequest> {
  using RespType = zarndev::ZarnDevAutoAuthResponse;
  static constexpr unsigned int kCmdid = 3022;
  static constexpr unsigned int kCryptoAlgo = 3;
  static constexpr const char* kName = "zarndev::ZarnDevAutoAuthRequest";
};

template <>
struct dev_cgi_traits<zarndev::ZarnDevBindIotDeviceRequest> {
  using RespType = zarndev::ZarnDevBindIotDeviceResponse;
  static constexpr unsigned int kCmdid = 3081;
  static constexpr unsigned int kCryptoAlgo = 2;
  static constexpr const char* kName = "zarndev::ZarnDevBindIotDeviceRequest";
};

template <>
struct dev_cgi_traits<zarndev::ZarnDevLogoutRequest> {
  using RespType = zarndev::ZarnDevLogoutResponse;
  static constexpr unsigned int kCmdid = 3454;
  static constexpr unsigned int kCryptoAlgo = 1;
  static constexpr const char* kName = "zarndev::ZarnDevLogoutRequest";
};

template <>
struct dev_cgi_traits<zarndev::ZarnDevManualAuthRequest> {
  using RespType = zarndev::ZarnDevManualAuthResponse;
  static constexpr unsigned int kCmdid = 3474;
  static constexpr unsigned int kCryptoAlgo = 2;
  static constexpr const char* kName = "zarndev::ZarnDevManualAuthRequest";
};

// Cancels one network task; its reply is never called.
void ZarnDevCancelRequest(ZarnDevNetwork* network, unsigned int taskid);

// What is this half's own in the shared request layer. An application's raw request that could
// not be sent is not answered: `SendDevRequest` gives the application task id 0 and reports
// nothing for it.
inline constexpr zarn_common::RequestLayer<ZarnDevNetwork, ZarnDevRequest, ZarnDevResponse,
                                           ZarnDevCancelRequest>
    kZarnDevRequestLayer{&ZarnDevNetwork::SendRequest, &ZarnDevNetwork::SendDevRequest,
                         kZarnDevErrNotSent,           std::nullopt,
                         "ZarnDevSendRequest",         "ZarnDevSendAppRequest",
                         "ZarnDevCancelRequest"};

// The source file the typed sends below log as (with the line of this header): the system's log
// texts name the layer's source, cgi_base.cc, which this header's own name differs from.
extern const char kZarnDevRequestLayerSource[];

// Sends `request`; `reply` is called once on the network library's thread with the parsed
// response and 0, with null and the transport error, or with null and 1 when the reply does
// not parse. Returns the task id (0 when nothing could be sent).
template <typename T, typename Reply>
unsigned int ZarnDevSendRequest(ZarnDevNetwork* network, const T& request, Reply&& reply) {
  return kZarnDevRequestLayer.SendRequest<dev_cgi_traits<T>>(
      network, request, std::forward<Reply>(reply), kZarnDevRequestLayerSource, __LINE__);
}

// Completes the request's header from the account (uin, client version, device id), sends it
// and returns a promise made without executor, resolved once with
// (std::shared_ptr<RespType> or null, int code). Cancelling it cancels the network task. A
// request that could not be sent resolves at once with (null, kZarnDevErrNotSent): its login or
// logout would otherwise wait for ever for a reply, and the application never hear of it.
template <typename T>
qorv::promise ZarnDevSendRequestAsync(ZarnDevNetwork* network, ZarnDevAccount* account,
                                      T& request) {
  if (account != nullptr) {
    zarndev::BaseRequest* base = request.mutable_baserequest();
    base->set_uin(account->template Get<kZarnDevIndexZarnUin>());
    base->set_clientversion(static_cast<std::int32_t>(
        ZarnReadNumber<std::uint32_t>(account->Get(kZarnDevKeyZarnClientVer))));
    base->set_deviceid(account->Get(kZarnDevKeyDeviceId));
  }
  return kZarnDevRequestLayer.SendRequestAsync<dev_cgi_traits<T>>(
      network, request, kZarnDevRequestLayerSource, __LINE__);
}

// Sends the application's own request unchanged; `response` gets the library's error and the
// reply bytes. Returns the task id.
unsigned int ZarnDevSendAppRequest(ZarnDevNetwork* network, const ZarnDevRequest& request,
                                   zarn_common::ResponseFunction response);

// Sends as `ZarnDevSendAppRequest`, resolving a promise made without executor with
// (std::shared_ptr<ZarnDevResponse> whose body is the reply bytes, or null, int code); the task
// id is written through `taskid` (when not null) before the call returns. Cancelling the promise
// cancels the network task.
qorv::promise ZarnDevSendAppRequestAsync(ZarnDevNetwork* network, const ZarnDevRequest& request,
                                         unsigned int* taskid);

#endif  // ZARNDEV_ZARN_DEV_CGI_DEV_CGI_BASE_H_
