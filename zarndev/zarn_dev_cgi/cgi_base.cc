#include "zarndev/zarn_dev_cgi/cgi_base.h"

#include <utility>

#include "qorv/request_unit.h"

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
  return qorv::send_raw_async<ZarnDevResponse>(
      [&](qorv::response_function response) {
        return ZarnDevSendAppRequest(network, request, std::move(response));
      },
      [network](unsigned int id) { ZarnDevCancelRequest(network, id); }, taskid);
}
