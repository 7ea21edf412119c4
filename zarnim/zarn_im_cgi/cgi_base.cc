/*
 * Forwards IM cancels and application-request sends to kImRequestLayer, returning whatever it
 * returns. It also defines kImRequestLayerSource as this file's path.
 */
#include <utility>

#include "zarnim/zarn_im_cgi/im_cgi_base.h"

const char kImRequestLayerSource[] = __FILE__;

void ImCancelRequest(ImNetwork* network, unsigned int taskid) {
  kImRequestLayer.CancelRequest(network, taskid);
}

unsigned int ImSendAppRequest(ImNetwork* network, const ImAppRequest& request,
                              zarn_common::ResponseFunction response) {
  return kImRequestLayer.SendAppRequest(network, request, std::move(response));
}

qorv::promise ImSendAppRequestAsync(ImNetwork* network, const ImAppRequest& request,
                                    unsigned int* taskid) {
  return kImRequestLayer.SendAppRequestAsync(network, request, taskid);
}
