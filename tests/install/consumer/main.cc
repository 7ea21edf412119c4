// Uses both halves the way an application does, through the installed headers and exports
// alone: the interface objects, an operation that takes an exported message, the teardown.
#include <cstdio>

#include "zarn_dev_api.pb.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_im_interface/zarn_im_brief_interface.h"
#include "zarn_im_interface/zarn_im_interface.h"
#include "zarn_im_interface/zarn_im_voip_interface.h"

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

  ZarnImInterface* im = CreateZarnImInterface("consumer", kZarnImInterfaceVersion);
  ZarnImBriefInterface* brief = CreateZarnImBriefInterface("consumer", 0);
  ZarnImVoipInterface* voip = CreateZarnImVoipInterface("consumer", kZarnImVoipInterfaceVersion);
  const bool made = im != nullptr && brief == nullptr && voip != nullptr;
  // Not initialised: no uin yet.
  const unsigned long uin = im != nullptr ? im->GetRealUin() : 1;
  DestroyZarnImVoipInterface(voip);
  DestroyZarnImBriefInterface(brief);
  DestroyZarnImInterface(im);
  if (!made || uin != 0) {
    std::fprintf(stderr, "IM facades: made %d, uin %lu\n", made, uin);
    return 1;
  }
  return 0;
}
