/*
 * Sends a hang-up for a group's VoIP call on the IM request executor, built from the SDK version,
 * application id, bound user name and hang-up type in the parameters. Only the reply's code is
 * returned.
 */
#include "zarnim/zarn_im_cgi/cgi_im_voiphangup.h"

#include <tuple>

#include "common/request_unit.h"
#include "zarn_im.pb.h"
#include "zarnim/zarn_im_cgi/im_cgi_base.h"
#include "zarnim/zarn_im_logic/im_manager.h"

qorv::promise ZarnImVoipHangupAsync(ImNetwork* network, ImAccount*,
                                    const ImApiVoipHangupParams& params) {
  return qorv::make_promise(get_im_executor(), [network, params](qorv::deferred d) {
    zarn::VoipHangUpRequest request;
    request.mutable_baserequest()->set_sdkversion(params.sdkversion());
    request.mutable_baserequest()->set_appid(params.appid());
    request.set_binderzarnid(params.binderusername());
    request.set_hanguptype(params.hanguptype());
    request.set_groupid(params.groupid());
    // The account is never captured, and the two-argument send puts no uin in.
    zarn_common::answer_request<zarn::VoipHangUpResponse>(
        d, ImSendRequestAsync(network, request),
        [](int code, const zarn::VoipHangUpResponse*) { return std::make_tuple(code); });
  });
}
