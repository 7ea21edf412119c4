// Uses the device half the way an application does, through the installed headers and exports
// alone: the interface object, an operation that takes an exported message, the teardown.
#include <cstdio>

#include "zarn_dev_api.pb.h"
#include "zarn_dev_interface/zarn_dev_interface.h"

int main() {
  ZarnDevInterface* dev = GetZarnDevInterface();
  if (dev == nullptr) {
    std::fprintf(stderr, "GetZarnDevInterface returned null\n");
    return 1;
  }
  ZarnDevRequest request;
  request.set_url("/consumer");
  // Not started: nothing is sent, and the task id says so.
  const unsigned int taskid = dev->SendDevRequest(request);
  DestroyZarnDevInterface(dev);
  if (taskid != 0) {
    std::fprintf(stderr, "SendDevRequest before Init returned %u\n", taskid);
    return 1;
  }
  return 0;
}
