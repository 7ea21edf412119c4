#include "fuzz/support/device_harness.h"

#include "qorv/executor.h"
#include "zarn_network/fake_service.h"
#include "zarndev/zarn_dev_transport/zarn_dev_manager.h"

namespace zarn_fuzz {

using zarn_network::FakeReply;
using zarn_network::FakeService;

DeviceHarness& DeviceHarness::Instance() {
  static DeviceHarness* const harness = new DeviceHarness;
  return *harness;
}

DeviceHarness::DeviceHarness() {
  // With what a login adds to the account, requests carry a full header.
  ZarnDevAccount::Commiter commiter(account_.get());
  account_->Set(kZarnDevKeyZarnUin, "4242");
}

void DeviceHarness::Serve(const std::string& response, const std::function<void()>& send) {
  FakeService& service = FakeService::Instance();
  service.Reset();
  service.SetDefaultReply(FakeReply::Response(response));
  send();
}

void DeviceHarness::Finish() {
  FakeService& service = FakeService::Instance();
  ZARN_FUZZ_CHECK(service.WaitIdle(), "the service did not settle");
  qorv::get_default_executor()->get_looper()->wait_idle();
  if (qorv::executor* dev = ZarnDevManager::Instance()->executor()) {
    dev->get_looper()->wait_idle();
  }
  requests_ = service.Requests("");
  calls_ = service.Calls();
  ZARN_FUZZ_CHECK(requests_.size() == 1, std::to_string(requests_.size()) + " requests sent");
  service.Reset();
}

}  // namespace zarn_fuzz
