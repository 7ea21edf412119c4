// Pushed notifications and sync messages reaching the device network adapter: every connected
// slot receives the command id and exactly the pushed bytes, once. The library may push no bytes
// as a null pointer.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/support/device_harness.h"
#include "zarndev/qorv/trackable.h"

namespace {

// Copies what the adapter's signals deliver; called on the fuzzing thread, which plays the
// network library's report thread.
class Listener : public qorv::trackable {
 public:
  using Push = std::pair<unsigned int, std::string>;

  void OnNotify(unsigned int cmdid, const char* data, unsigned int length) {
    notifies.emplace_back(cmdid, std::string(data == nullptr ? "" : data, length));
  }
  void OnSync(unsigned int cmdid, const char* data, unsigned int length) {
    syncs.emplace_back(cmdid, std::string(data == nullptr ? "" : data, length));
  }

  std::vector<Push> notifies;
  std::vector<Push> syncs;
};

Listener& ConnectedListener() {
  static Listener* const listener = [] {
    auto* made = new Listener;
    ZarnDevNetwork* network = zarn_fuzz::DeviceHarness::Instance().network();
    network->notify_signal_.connect(made, &Listener::OnNotify);
    network->sync_message_signal_.connect(made, &Listener::OnSync);
    return made;
  }();
  return *listener;
}

}  // namespace

std::vector<std::string> zarn_fuzz::Seeds() {
  return {zarn_fuzz::PushInput(3490, "notice"), zarn_fuzz::PushInput(0, ""),
          zarn_fuzz::PushInput(0xffffffffu, std::string("\0\xff\n", 3))};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Listener& listener = ConnectedListener();
  listener.notifies.clear();
  listener.syncs.clear();
  FuzzedDataProvider provider(data, size);
  const unsigned int cmdid = provider.ConsumeIntegral<unsigned int>();
  const std::string body = provider.ConsumeRemainingBytesAsString();
  const char* pushed = body.empty() ? nullptr : body.data();
  const auto length = static_cast<unsigned int>(body.size());
  ZarnDevNetwork* network = zarn_fuzz::DeviceHarness::Instance().network();
  network->OnReceiveNotify(cmdid, pushed, length);
  network->OnReceiveSyncMessage(cmdid, pushed, length);
  const std::vector<Listener::Push> once = {{cmdid, body}};
  ZARN_FUZZ_CHECK(listener.notifies == once, "the notification slot got other than the push");
  ZARN_FUZZ_CHECK(listener.syncs == once, "the sync-message slot got other than the push");
  return 0;
}
