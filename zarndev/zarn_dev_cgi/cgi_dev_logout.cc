/*
 * Sends the device's logout request from the device executor and settles the returned promise with
 * the request's result code only.
 */
#include "zarndev/zarn_dev_cgi/cgi_dev_logout.h"

#include <tuple>

#include "common/request_unit.h"
#include "zarndev/zarn_dev_cgi/dev_cgi_base.h"
#include "zarndev/zarn_dev_logic/zarn_dev_manager.h"

qorv::promise ZarnDevLogoutAsync(ZarnDevNetwork* network, ZarnDevAccount* account) {
  return qorv::make_promise(get_dev_executor(), [network, account](qorv::deferred d) {
    zarndev::ZarnDevLogoutRequest request;
    // A null account gives uin 0, and the send then fills no other header field either.
    request.mutable_baserequest()->set_uin(account != nullptr ? account->Get<kZarnDevIndexZarnUin>()
                                                              : 0);
    // The response body is dropped: the tuple carries only the code.
    zarn_common::answer_request<zarndev::ZarnDevLogoutResponse>(
        d, ZarnDevSendRequestAsync(network, account, request),
        [](int code, const zarndev::ZarnDevLogoutResponse*) { return std::make_tuple(code); });
  });
}
