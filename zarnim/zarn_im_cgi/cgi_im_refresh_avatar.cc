/*
 * Asks the server to make the picture at a URL the account's avatar, sent on the IM request
 * executor. Only the reply's code comes back.
 */
#include "zarnim/zarn_im_cgi/cgi_im_refresh_avatar.h"

#include <tuple>

#include "common/request_unit.h"
#include "zarn_im.pb.h"
#include "zarndev/qorv/zarn_log.h"
#include "zarnim/zarn_im_cgi/im_cgi_base.h"
#include "zarnim/zarn_im_logic/im_manager.h"

qorv::promise ZarnImRefreshAvatarAsync(ImNetwork* network, ImAccount* account,
                                       const std::string& url) {
  return qorv::make_promise(get_im_executor(), [network, account, url](qorv::deferred d) {
    VEXO_LOG(1, "url=%_", url);
    zarn::ImRefreshHeadPicRequest request;
    request.set_picurl(url);
    // The uin is read from the account when the body runs. Without an account it is 0, and the
    // request is still sent.
    zarn_common::answer_request<zarn::ImRefreshHeadPicResponse>(
        d, ImSendRequestAsync(network, account, request),
        [](int code, const zarn::ImRefreshHeadPicResponse*) { return std::make_tuple(code); });
  });
}
