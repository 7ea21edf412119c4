/*
 * Sends one operation-log entry with the account's uin on the IM request executor and resolves
 * with the reply's code only.
 */
#include "zarnim/zarn_im_cgi/cgi_im_oplog.h"

#include <tuple>

#include "common/request_unit.h"
#include "zarn_im.pb.h"
#include "zarnim/zarn_im_cgi/im_cgi_base.h"
#include "zarnim/zarn_im_logic/im_manager.h"

qorv::promise ZarnImOplogsAsync(ImNetwork* network, ImAccount* account,
                                const ImOplogParams& params) {
  return qorv::make_promise(get_im_executor(), [network, account, params](qorv::deferred d) {
    zarn::ImOplogRequest request;
    request.set_type(params.type());
    request.set_buf(params.buf());
    // The account overload writes the uin into the request before sending. The reply body is
    // ignored.
    zarn_common::answer_request<zarn::ImOplogResponse>(
        d, ImSendRequestAsync(network, account, request),
        [](int code, const zarn::ImOplogResponse*) { return std::make_tuple(code); });
  });
}
