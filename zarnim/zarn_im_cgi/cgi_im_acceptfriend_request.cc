/*
 * Accepts a friend request on the IM executor. It builds the request from the user id and
 * verification ticket, sends it with the account, and resolves the promise with the reply's code
 * alone.
 */
#include "zarnim/zarn_im_cgi/cgi_im_acceptfriend_request.h"

#include <tuple>

#include "common/request_unit.h"
#include "zarn_im.pb.h"
#include "zarndev/qorv/zarn_log.h"
#include "zarnim/zarn_im_cgi/im_cgi_base.h"
#include "zarnim/zarn_im_logic/im_manager.h"

qorv::promise ZarnImAcceptFriendRequestAsync(ImNetwork* network, ImAccount* account,
                                             const std::string& zarnimid,
                                             const std::string& ticket) {
  // The strings are captured by value because the work runs later on the executor; the pointers
  // are captured as they are.
  return qorv::make_promise(get_im_executor(), [network, account, zarnimid,
                                                ticket](qorv::deferred d) {
    zarn::ImAcceptFriendRequestRequest request;
    request.set_zarnimid(zarnimid);
    request.set_verifyticket(ticket);
    // Only the ticket's length is logged, so the ticket itself never reaches the log.
    VEXO_LOG_PREFIXED(1, "get req: ", "zarnimid = %_, ticket.size() = %_", zarnimid, ticket.size());
    zarn_common::answer_request<zarn::ImAcceptFriendRequestResponse>(
        d, ImSendRequestAsync(network, account, request),
        [](int code, const zarn::ImAcceptFriendRequestResponse*) { return std::make_tuple(code); });
  });
}
