/*
 * Out-of-line wrappers that forward cancels and raw application requests to the shared IM request
 * layer constant.
 */
#include "zarnim/zarn_im_cgi/im_cgi_base.h"

#include <utility>

void ImCancelRequest(ImNetwork* network, unsigned int taskid) {
  kImRequestLayer.cancel_request(network, taskid);
}

unsigned int ImSendAppRequest(ImNetwork* network, const ImAppRequest& request,
                              qorv::response_function response) {
  // The response function is moved into the layer, so the caller's object is left moved-from.
  return kImRequestLayer.send_app_request(network, request, std::move(response));
}

qorv::promise ImSendAppRequestAsync(ImNetwork* network, const ImAppRequest& request,
                                    unsigned int* taskid) {
  return kImRequestLayer.send_app_request_async(network, request, taskid);
}
