// Pushed notifications and sync messages of the device network object reaching the device
// interface through the network library: each is logged on the device looper with its command
// id and size, and goes no further (no callback, no request).

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/support/zarn_fuzz.h"
#include "qorv/executor.h"
#include "tests/support/dev_callback_recorder.h"
#include "vexo/logger.h"
#include "zarn_dev_api.pb.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_network/fake_service.h"
#include "zarndev/zarn_dev_transport/zarn_dev_manager.h"

namespace {

using zarn_network::FakePushFilter;
using zarn_network::FakeService;

// Keeps the lines of the interface's two push work items; called on the device looper.
class PushLines : public vexo::ILogAppender {
 public:
  void doWrite(vexo::LogEntry& entry) override {
    const std::string function = entry.function;
    if (function != "__DoReceiveDevNotify" && function != "__DoReceiveDevMessage") return;
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(entry.message.str());
  }

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The started interface, made once and never stopped: the loopers and the network library's
// report threads outlive static destruction.
struct Device {
  PushLines* lines = new PushLines;  // owned by the logger
  zarn_test::DevCallbackRecorder recorder;
  ZarnDevInterface* dev = GetZarnDevInterface();
};

Device& StartedDevice() {
  static Device* const device = [] {
    auto* made = new Device;
    vexo::Logger::instance().addAppender(made->lines);
    StartConfig config;
    config.set_filedir(zarn_fuzz::ScratchDir());
    ZarnDevInitParameter param;
    param.set_start_conf(config.SerializeAsString());
    param.set_zarn_sn("sn-fuzz");
    made->dev->SetCallback(&made->recorder);
    made->dev->Init(param);
    return made;
  }();
  return *device;
}

}  // namespace

std::vector<std::string> zarn_fuzz::Seeds() {
  return {zarn_fuzz::PushInput(3490, "notice"), zarn_fuzz::PushInput(0, ""),
          zarn_fuzz::PushInput(0xffffffffu, std::string("\0\xff%_%@\n", 7))};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Device& device = StartedDevice();
  FuzzedDataProvider provider(data, size);
  const unsigned int cmdid = provider.ConsumeIntegral<unsigned int>();
  const std::string body = provider.ConsumeRemainingBytesAsString();
  FakeService& service = FakeService::Instance();
  ZARN_FUZZ_CHECK(service.PushNotify("", cmdid, body, FakePushFilter::kAll) == 1,
                  "the notification reached no device network object");
  ZARN_FUZZ_CHECK(service.PushSyncMessage("", cmdid, body, FakePushFilter::kAll) == 1,
                  "the sync message reached no device network object");
  ZARN_FUZZ_CHECK(service.WaitIdle(), "the service did not settle");
  ZarnDevManager::Instance()->executor()->get_looper()->wait_idle();

  const std::string ids = "cmdid = " + std::to_string(cmdid) + ", ";
  const std::string length = std::to_string(body.size());
  const std::vector<std::string> expected = {
      "__DoReceiveDevNotify enter " + ids + "notify_data.size() = " + length,
      "__DoReceiveDevNotify leave",
      "__DoReceiveDevMessage enter " + ids + "msg_data.size() = " + length,
      "__DoReceiveDevMessage leave",
  };
  ZARN_FUZZ_CHECK(device.lines->Take() == expected, "the pushes were not logged as they came");
  ZARN_FUZZ_CHECK(device.recorder.Events().empty(), "a push reached the application");
  ZARN_FUZZ_CHECK(service.Requests().empty(), "a push made a request");
  service.Reset();
  return 0;
}
