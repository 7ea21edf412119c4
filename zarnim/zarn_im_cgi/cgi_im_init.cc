/*
 * Builds one init page request from the caller's two sync keys and turns the reply into the API
 * page on the IM request executor. Even the early missing-account error goes through the promise,
 * since the check runs inside the executor body.
 */
#include "zarnim/zarn_im_cgi/cgi_im_init.h"

#include <tuple>
#include <utility>

#include "common/request_unit.h"
#include "common/zarn_result_codes.h"
#include "zarn_im.pb.h"
#include "zarndev/qorv/zarn_log.h"
#include "zarnim/zarn_im_cgi/cgi_im_sync.h"
#include "zarnim/zarn_im_cgi/im_cgi_base.h"
#include "zarnim/zarn_im_logic/im_manager.h"

qorv::promise ZarnImInitAsync(ImNetwork* network, ImAccount* account, const ImInitParams& params) {
  return qorv::make_promise(get_im_executor(), [network, account, params](qorv::deferred d) {
    // This check runs before anything is built, so nothing is sent. The empty page keeps the
    // resolved tuple the same shape as on success.
    if (account == nullptr || network == nullptr) {
      d.resolve(kZarnImErrNoAccount, ImApiInitResponse());
      return;
    }
    zarn::ImInitRequest request;
    request.set_currentsynckey(params.synckey());
    request.set_maxsynckey(params.maxsynckey());
    request.set_language("zh_CN");
    VEXO_LOG(1, "get cgi req: %_", params.synckey());
    zarn_common::answer_request<zarn::ImInitResponse>(
        d, ImSendRequestAsync(network, account, request),
        [](int code, zarn::ImInitResponse* response) {
          ImApiInitResponse page;
          // Fields are copied only on code 0, so a failed page never carries keys a caller could
          // continue from.
          if (code == 0 && response != nullptr) {
            page.set_currentsynckey(response->currentsynckey());
            page.set_maxsynckey(response->maxsynckey());
            page.set_continueflag(response->continueflag());
            page.set_ratio(response->ratio());
            // The command bodies are moved rather than copied, and the response is not read again
            // after this.
            AppendImCmdList(response->mutable_cmdlist(), page.mutable_cmdlist());
            if (page.continueflag() == 0) VEXO_LOG(1, "Sync: complete");
          }
          return std::make_tuple(code, std::move(page));
        });
  });
}
