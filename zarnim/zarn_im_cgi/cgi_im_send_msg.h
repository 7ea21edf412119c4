#ifndef ZARNIM_ZARN_IM_CGI_CGI_IM_SEND_MSG_H_
#define ZARNIM_ZARN_IM_CGI_CGI_IM_SEND_MSG_H_

// What the two message units share: the message header built from the send parameters and the
// reply that becomes (code, server message id).

#include <cstdint>
#include <ctime>
#include <tuple>
#include <utility>

#include "common/request_unit.h"
#include "zarn_im.pb.h"
#include "zarn_im_api.pb.h"
#include "zarndev/qorv/promise"
#include "zarndev/qorv/zarn_log.h"
#include "zarnim/zarn_im_cgi/im_cgi_base.h"
#include "zarnim/zarn_im_logic/im_manager.h"
#include "zarnim/zarn_im_logic/im_network.h"

// Sends a message request of type `Req` on the request executor: the header from `params`, the
// creation time taken when the body runs, then `fill(params, &request)` for the unit's own
// fields. Resolves once with std::tuple<int, unsigned long>: the code and, when it is 0, the
// server's message id (else 0). Cancelling it cancels the network task. The reply lines read as
// written by the unit that calls it.
template <typename Req, typename Fill>
qorv::promise ImSendMsgAsync(ImNetwork* network, const ImApiSendMsgParams& params, Fill fill,
                             const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  auto body = [network, params, fill, file, line](qorv::deferred d) {
    Req request;
    zarn::SendMsgBaseRequest* header = request.mutable_baserequest();
    header->set_tozarnimid(params.tozarnimid());
    header->set_clientmsgid(params.climsgid());
    header->set_createtime(static_cast<std::uint64_t>(time(nullptr)));
    // Always on the wire, even empty.
    header->set_ctrlinfo("");
    fill(params, &request);
    using Resp = typename im_cgi_traits<Req>::RespType;
    zarn_common::answer_request<Resp>(
        d, ImSendRequestAsync(network, request),
        [file, line](int code, const Resp* response) {
          unsigned long msgid = 0;
          if (code == 0 && response != nullptr) {
            msgid = response->msgid();
            VEXO_LOG_AT(1, file, line, "server msgid=%_", msgid);
          }
          return std::make_tuple(code, msgid);
        },
        file, line);
  };
  return qorv::make_promise(get_im_executor(), std::move(body));
}

#endif  // ZARNIM_ZARN_IM_CGI_CGI_IM_SEND_MSG_H_
