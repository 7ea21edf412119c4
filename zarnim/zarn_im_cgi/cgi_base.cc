#include "zarnim/zarn_im_cgi/cgi_base.h"

void ImCancelRequest(ImNetwork* network, unsigned int taskid) {
  VEXO_LOG(1, "%@: taskid = %_", taskid);
  if (network != nullptr) network->CancelTask(taskid);
}

unsigned int ImSendAppRequest(ImNetwork* network, const ImAppRequest& request,
                              std::function<void(const ImAppResponse*, int)> reply) {
  if (network == nullptr) return 0;
  const unsigned int taskid =
      network->SendAppRequest(request, qorv::raw_reply<ImAppResponse>(std::move(reply)));
  VEXO_LOG_FN(1, "taskid = %_, req.cmdid() = %_, req.crypto_algo() = %_, req.body().size() = %_",
              taskid, request.cmdid(), request.crypto_algo(), request.body().size());
  return taskid;
}

qorv::promise ImSendAppRequestAsync(ImNetwork* network, const ImAppRequest& request,
                                    unsigned int* taskid) {
  return qorv::send_async<ImAppResponse>(
      [&](std::function<void(const ImAppResponse*, int)> reply) {
        return ImSendAppRequest(network, request, std::move(reply));
      },
      [network](unsigned int id) { ImCancelRequest(network, id); }, taskid, kZarnImErrNotSent);
}
