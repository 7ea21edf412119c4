#include "zarnim/zarn_im_cgi/cgi_base.h"

void ImCancelRequest(ImNetwork* network, unsigned int taskid) {
  VEXO_LOG(1, "%@: taskid = %_", taskid);
  if (network != nullptr) network->CancelTask(taskid);
}

unsigned int ImSendAppRequest(ImNetwork* network, const ImAppRequest& request,
                              qorv::response_function response) {
  if (network == nullptr) return 0;
  const unsigned int taskid = network->SendAppRequest(request, std::move(response));
  VEXO_LOG_FN(1, "taskid = %_, req.cmdid() = %_, req.crypto_algo() = %_, req.body().size() = %_",
              taskid, request.cmdid(), request.crypto_algo(), request.body().size());
  return taskid;
}

unsigned int ImSendAppRequest(ImNetwork* network, const ImAppRequest& request,
                              std::function<void(const ImAppResponse*, int)> reply) {
  return ImSendAppRequest(network, request, qorv::raw_reply<ImAppResponse>(std::move(reply)));
}

qorv::promise ImSendAppRequestAsync(ImNetwork* network, const ImAppRequest& request,
                                    unsigned int* taskid) {
  return qorv::send_raw_async<ImAppResponse>(
      [&](qorv::response_function response) {
        return ImSendAppRequest(network, request, std::move(response));
      },
      [network](unsigned int id) { ImCancelRequest(network, id); }, taskid, kZarnImErrNotSent);
}
