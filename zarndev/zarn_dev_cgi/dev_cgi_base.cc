/*
 * Out-of-line entry points of the device request layer: cancelling a task and sending the
 * application's raw requests, with a callback or as a promise. Each forwards its arguments
 * unchanged to kZarnDevRequestLayer.
 */
#include "zarndev/zarn_dev_cgi/dev_cgi_base.h"

#include <utility>

void ZarnDevCancelRequest(ZarnDevNetwork* network, unsigned int taskid) {
  kZarnDevRequestLayer.cancel_request(network, taskid);
}

unsigned int ZarnDevSendAppRequest(ZarnDevNetwork* network, const ZarnDevRequest& request,
                                   qorv::response_function response) {
  return kZarnDevRequestLayer.send_app_request(network, request, std::move(response));
}

qorv::promise ZarnDevSendAppRequestAsync(ZarnDevNetwork* network, const ZarnDevRequest& request,
                                         unsigned int* taskid) {
  return kZarnDevRequestLayer.send_app_request_async(network, request, taskid);
}
