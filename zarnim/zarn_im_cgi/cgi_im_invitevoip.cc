/*
 * Builds a VoIP invite from the call parameters and the account's VoIP application id, sends it on
 * the IM request executor, and reduces the reply to its code.
 */
#include "zarnim/zarn_im_cgi/cgi_im_invitevoip.h"

#include <tuple>

#include "common/request_unit.h"
#include "zarn_im.pb.h"
#include "zarnim/zarn_im_cgi/im_cgi_base.h"
#include "zarnim/zarn_im_logic/im_manager.h"

qorv::promise ZarnImInviteVoipAsync(ImNetwork* network, ImAccount* account,
                                    const ImApiInviteVoipParams& params) {
  return qorv::make_promise(get_im_executor(), [network, account, params](qorv::deferred d) {
    zarn::VoipInviteRequest request;
    request.mutable_baserequest()->set_sdkversion(params.sdkversion());
    // The id is read when the body runs, not when the call is made. Without an account the request
    // still goes out with an empty id.
    request.mutable_baserequest()->set_appid(account != nullptr ? account->Get(kImKeyVoipAppid)
                                                                : "");
    request.set_binderzarnid(params.tozarnimid());
    request.set_groupid(params.groupid());
    zarn_common::answer_request<zarn::VoipInviteResponse>(
        d, ImSendRequestAsync(network, request),
        [](int code, const zarn::VoipInviteResponse*) { return std::make_tuple(code); });
  });
}
