#include "zarndev/zarn_dev_cgi/cgi_base.h"

void ZarnDevCancelRequest(ZarnDevNetwork* network, unsigned int taskid) {
  VEXO_LOG(1, "%@: taskid = %_", taskid);
  if (network != nullptr) network->CancelTask(taskid);
}

unsigned int ZarnDevSendAppRequest(ZarnDevNetwork* network, const ZarnDevRequest& request,
                                   std::function<void(const ZarnDevResponse*, int)> reply) {
  if (network == nullptr) return 0;
  const unsigned int taskid = network->SendDevRequest(
      request, [reply = std::move(reply)](int errcode, const char* data, unsigned int length) {
        if (errcode != 0) {
          reply(nullptr, errcode);
          return;
        }
        ZarnDevResponse response;
        response.set_body(data, length);
        reply(&response, 0);
      });
  VEXO_LOG_FN(1, "taskid = %_, req.cmdid() = %_, req.crypto_algo() = %_, req.body().size() = %_",
              taskid, request.cmdid(), request.crypto_algo(), request.body().size());
  return taskid;
}

qorv::promise ZarnDevSendAppRequestAsync(ZarnDevNetwork* network, const ZarnDevRequest& request,
                                         unsigned int* taskid) {
  return qorv::make_promise([&](qorv::deferred d) {
    const unsigned int id = ZarnDevSendAppRequest(
        network, request, [d](const ZarnDevResponse* response, int code) mutable {
          d.resolve(response != nullptr ? std::make_shared<ZarnDevResponse>(*response)
                                        : std::shared_ptr<ZarnDevResponse>(),
                    code);
        });
    if (taskid != nullptr) *taskid = id;
    d.on_cancel([network, id] { ZarnDevCancelRequest(network, id); });
  });
}
