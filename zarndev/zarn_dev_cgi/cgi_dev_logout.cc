#include "zarndev/zarn_dev_cgi/cgi_dev_logout.h"

#include <memory>

#include "zarndev/zarn_dev_cgi/cgi_base.h"
#include "zarndev/zarn_dev_cgi/zarn_dev_reply_guard.h"
#include "zarndev/zarn_dev_logic/zarn_dev_manager.h"

qorv::promise ZarnDevLogoutAsync(ZarnDevNetwork* network, ZarnDevAccount* account) {
  return qorv::make_promise(get_dev_executor(), [network, account](qorv::deferred d) {
    zarndev::ZarnDevLogoutRequest request;
    request.mutable_baserequest()->set_uin(account != nullptr ? account->Get<kZarnDevIndexZarnUin>()
                                                              : 0);
    auto guard = std::make_shared<ZarnDevReplyGuard>();
    qorv::promise inner = ZarnDevSendRequestAsync(network, account, request);
    inner.then([d, guard](std::shared_ptr<zarndev::ZarnDevLogoutResponse> resp, int error) mutable {
      int code = error;
      const bool answered = guard->Answer([&] {
        VEXO_LOG_PREFIXED(1, "get resp: ", "error = %_", error);
        if (resp != nullptr) {
          VEXO_LOG(1, "ret = %_, errmsg = %_", resp->baseresponse().ret(),
                   resp->baseresponse().errmsg());
          if (error == 0) code = resp->baseresponse().ret();
        }
      });
      if (answered) d.resolve(code);
    });
    ZarnDevCancelInnerOnCancel(d, guard, inner);
  });
}
