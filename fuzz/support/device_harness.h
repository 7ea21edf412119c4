#ifndef FUZZ_SUPPORT_DEVICE_HARNESS_H_
#define FUZZ_SUPPORT_DEVICE_HARNESS_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/support/zarn_fuzz.h"
#include "tests/support/promise_result.h"
#include "tests/support/scratch_dev_account.h"
#include "zarn_network/fake_service.h"
#include "zarndev/qorv/promise"
#include "zarndev/zarn_dev_logic/zarn_dev_account.h"
#include "zarndev/zarn_dev_logic/zarn_dev_network.h"

namespace zarn_fuzz {

// Drives a device request unit through the real network adapter against the fake service, which
// answers the unit's one request with the fuzz input on the network library's report thread,
// as the library would. The unit's promise must resolve exactly once. Used from the fuzzing
// thread only; the continuations run on the looper threads and hand their values back through
// `zarn_test::PromiseResult`.
class DeviceHarness {
 public:
  // Made once per process and never destroyed: the loopers and the network library's report
  // thread outlive static destruction.
  static DeviceHarness& Instance();

  ZarnDevNetwork* network() { return &network_; }
  ZarnDevAccount* account() { return account_.get(); }
  // What the service recorded for the last input: its one request, and every other call into
  // the library (the session hand-overs among them).
  const std::vector<zarn_network::FakeRequest>& requests() const { return requests_; }
  const std::vector<zarn_network::FakeCall>& calls() const { return calls_; }

  // Starts the unit with `send` (which returns its promise), lets the service answer its
  // request with `response` and returns the values the promise resolved with. Fails the input
  // when the unit sends other than one request, or its promise does not resolve in time or
  // resolves more than once.
  template <typename... Args>
  std::tuple<Args...> Answer(const std::function<qorv::promise()>& send,
                             const std::string& response) {
    zarn_test::PromiseResult<Args...> result;
    Serve(response, [&] { result.Watch(send()); });
    const std::optional<std::tuple<Args...>> values = result.Wait(kResolveBound);
    ZARN_FUZZ_CHECK(values.has_value(), "the promise did not resolve");
    Finish();
    ZARN_FUZZ_CHECK(result.runs() == 1, "the promise resolved more than once");
    return *values;
  }

 private:
  static constexpr std::chrono::seconds kResolveBound{10};

  DeviceHarness();

  // Makes the service answer every request with `response`, then runs `send`.
  static void Serve(const std::string& response, const std::function<void()>& send);
  // Waits until the service and the loopers have nothing left to deliver or run, checks that
  // one request was sent, keeps the service's records of this input and has the service forget
  // them, so that each input frees what the previous one allocated.
  void Finish();

  zarn_test::ScratchDevAccount account_;
  ZarnDevNetwork network_;
  std::vector<zarn_network::FakeRequest> requests_;
  std::vector<zarn_network::FakeCall> calls_;
};

}  // namespace zarn_fuzz

#endif  // FUZZ_SUPPORT_DEVICE_HARNESS_H_
