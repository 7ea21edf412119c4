#include "zarndev/zarn_dev_cgi/cgi_base.h"

void ZarnDevCancelRequest(ZarnDevNetwork* network, unsigned int taskid) {
  VEXO_LOG(1, "%@: taskid = %_", taskid);
  if (network != nullptr) network->CancelTask(taskid);
}

unsigned int ZarnDevSendAppRequest(ZarnDevNetwork* network, const ZarnDevRequest& request,
                                   qorv::response_function response) {
  if (network == nullptr) return 0;
  const unsigned int taskid = network->SendDevRequest(request, std::move(response));
  VEXO_LOG_FN(1, "taskid = %_, req.cmdid() = %_, req.crypto_algo() = %_, req.body().size() = %_",
              taskid, request.cmdid(), request.crypto_algo(), request.body().size());
  return taskid;
}

qorv::promise ZarnDevSendAppRequestAsync(ZarnDevNetwork* network, const ZarnDevRequest& request,
                                         unsigned int* taskid) {
  return qorv::make_promise([&](qorv::deferred d) {
    // The response is built where the promise keeps it: the reply bytes are copied once, from
    // the library's buffer into the body, and the response itself is never copied.
    const unsigned int id = ZarnDevSendAppRequest(
        network, request, [d](int errcode, const char* data, unsigned int length) mutable {
          if (errcode != 0) {
            d.resolve(std::shared_ptr<ZarnDevResponse>(), errcode);
            return;
          }
          auto response = std::make_shared<ZarnDevResponse>();
          if (data != nullptr) response->mutable_body()->assign(data, length);
          d.resolve(std::move(response), 0);
        });
    if (taskid != nullptr) *taskid = id;
    d.on_cancel([network, id] { ZarnDevCancelRequest(network, id); });
  });
}
