/*
 * Forwards the device's cancel, callback send and promise send to the request layer object
 * `kZarnDevRequestLayer` without change, so every device request goes through that one object; the
 * response function is moved in, not copied.
 */
#include <utility>

#include "zarndev/zarn_dev_cgi/dev_cgi_base.h"

// The path of this source file, fixed when it is compiled.
const char kZarnDevRequestLayerSource[] = __FILE__;

void ZarnDevCancelRequest(ZarnDevNetwork* network, unsigned int taskid) {
  kZarnDevRequestLayer.CancelRequest(network, taskid);
}

unsigned int ZarnDevSendAppRequest(ZarnDevNetwork* network, const ZarnDevRequest& request,
                                   zarn_common::ResponseFunction response) {
  return kZarnDevRequestLayer.SendAppRequest(network, request, std::move(response));
}

qorv::promise ZarnDevSendAppRequestAsync(ZarnDevNetwork* network, const ZarnDevRequest& request,
                                         unsigned int* taskid) {
  // `taskid` is passed on as given; the request layer decides what it writes there.
  return kZarnDevRequestLayer.SendAppRequestAsync(network, request, taskid);
}
