// Reports and registrations made while memory is short: each of their allocations fails in turn,
// once. A report still reaches every callback, once, with its values: nothing would make it
// again, and the application would wait for it for ever.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/zarn_work_gate.h"
#include "tests/support/sys_fault.h"
#include "zarnim/zarn_im_interface/im_callback_registry.h"

namespace {

using zarn_test::FixtureCalls;
using zarn_test::LibraryCalls;
using zarn_test::SysCall;
using zarn_test::SysFault;

// Long enough that no copy of it fits in a string's own room.
const std::string kMsgId = "client-msg-" + std::string(40, '7');
const std::string kBody = "third-notify-" + std::string(40, 'b');
constexpr unsigned int kCmdId = 9001;

class Heard : public ZarnImAppCallback {
 public:
  void OnSendMsgResult(int error, const std::string& client_msgid) override {
    const FixtureCalls own;
    heard.push_back("sent " + std::to_string(error) + " " + client_msgid);
  }
  void OnReceiveZarnThirdNotify(unsigned int cmdid, const std::string& body) override {
    const FixtureCalls own;
    heard.push_back("notify " + std::to_string(cmdid) + " " + body);
  }
  std::vector<std::string> heard;
};

struct ReportCase {
  const char* name;
  std::function<void(ImCallbackRegistry&, ZarnWorkGate&, unsigned long id)> report;
  std::string expected;
  // False where only the callback the report names hears it.
  bool to_both = true;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ReportWithoutMemoryTest : public ::testing::TestWithParam<ReportCase> {
 protected:
  void SetUp() override {
    if (!zarn_test::SysFaultAvailable(SysCall::kAlloc)) {
      GTEST_SKIP() << "the sanitizer owns the allocator";
    }
  }
  void TearDown() override { SysFault::Disarm(); }

  const FixtureCalls own_;
};

TEST_P(ReportWithoutMemoryTest, EveryCallbackHearsItOnceWhicheverAllocationFails) {
  const ReportCase& c = GetParam();
  bool met = true;
  for (unsigned long k = 1; met; ++k) {
    SCOPED_TRACE(k);
    Heard first;
    Heard second;
    ImCallbackRegistry registry;
    registry.Add(&first, nullptr);
    registry.Add(&second, nullptr);
    registry.Subscribe(reinterpret_cast<unsigned long>(&first), {kCmdId});
    registry.Subscribe(reinterpret_cast<unsigned long>(&second), {kCmdId});
    const auto gate = std::make_shared<ZarnWorkGate>();
    SysFault::Arm(SysCall::kAlloc, k, /*persistent=*/false);
    {
      const LibraryCalls library;
      // The callback that `ReportTo` names is the second: it hears it, the first does not.
      c.report(registry, *gate, reinterpret_cast<unsigned long>(&second));
    }
    SysFault::Disarm();
    met = SysFault::Met();
    const std::vector<std::string> once{c.expected};
    EXPECT_EQ(first.heard, c.to_both ? once : std::vector<std::string>{});
    EXPECT_EQ(second.heard, once);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ReportWithoutMemoryTest,
    ::testing::Values(
        ReportCase{"ReportToAll",
                   [](ImCallbackRegistry& registry, ZarnWorkGate& gate, unsigned long) {
                     registry.ReportToAll(gate,
                                          calling(&ZarnImAppCallback::OnSendMsgResult, 0, kMsgId));
                   },
                   "sent 0 " + kMsgId},
        ReportCase{"ReportTo",
                   [](ImCallbackRegistry& registry, ZarnWorkGate& gate, unsigned long id) {
                     registry.ReportTo(gate, id,
                                       calling(&ZarnImAppCallback::OnSendMsgResult, -1, kMsgId));
                   },
                   "sent -1 " + kMsgId, false},
        ReportCase{"ReportToSubscribers",
                   [](ImCallbackRegistry& registry, ZarnWorkGate& gate, unsigned long) {
                     registry.ReportToSubscribers(
                         gate, kCmdId,
                         calling(&ZarnImAppCallback::OnReceiveZarnThirdNotify, kCmdId, kBody));
                   },
                   "notify " + std::to_string(kCmdId) + " " + kBody}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

// A registration returns nothing, so the application cannot tell one that failed: whichever of
// its allocations fails, the callback is registered, hears reports, and is gone once the
// registration is removed.
TEST(RegistrationWithoutMemoryTest, ARegistrationIsMadeWholeWhicheverAllocationFails) {
  if (!zarn_test::SysFaultAvailable(SysCall::kAlloc)) {
    GTEST_SKIP() << "the sanitizer owns the allocator";
  }
  const FixtureCalls own;
  const int facade = 0;
  bool met = true;
  for (unsigned long k = 1; met; ++k) {
    SCOPED_TRACE(k);
    Heard heard;
    ImCallbackRegistry registry;
    met = false;
    // Known to the registry already through another registrant, or new to it.
    for (const bool known : {false, true}) {
      if (known) registry.Add(&heard, &facade);
      SysFault::Arm(SysCall::kAlloc, k, /*persistent=*/false);
      {
        const LibraryCalls library;
        registry.Add(&heard, nullptr);
      }
      SysFault::Disarm();
      met = met || SysFault::Met();
      const auto gate = std::make_shared<ZarnWorkGate>();
      registry.RemoveAll(&facade);
      registry.ReportToAll(*gate, calling(&ZarnImAppCallback::OnSendMsgResult, 0, kMsgId));
      EXPECT_EQ(heard.heard, std::vector<std::string>{"sent 0 " + kMsgId});
      registry.Remove(reinterpret_cast<unsigned long>(&heard), nullptr);
      registry.ReportToAll(*gate, calling(&ZarnImAppCallback::OnSendMsgResult, 1, kMsgId));
      EXPECT_EQ(heard.heard.size(), 1u);
      heard.heard.clear();
    }
  }
}

// The registrations and removals of a usual application (its own callback, a few facades') fit
// in the room made with the registry: made while every allocation fails, none is attempted, and
// reports reach the callbacks that stay registered, once.
TEST(RegistrationWithoutMemoryTest, AUsualApplicationsRegistrationsNeedNoMemory) {
  if (!zarn_test::SysFaultAvailable(SysCall::kAlloc)) {
    GTEST_SKIP() << "the sanitizer owns the allocator";
  }
  const FixtureCalls own;
  const int facade_a = 0;
  const int facade_b = 0;
  std::vector<Heard> heard(6);
  const struct {
    std::size_t callback;
    const void* registrant;
  } registrations[] = {{0, nullptr},   {1, nullptr},   {0, &facade_a}, {2, &facade_a},
                       {3, &facade_a}, {0, &facade_b}, {4, &facade_b}, {5, &facade_b}};
  static_assert(std::size(registrations) == ImCallbackRegistry::kReservedRegistrations);
  ImCallbackRegistry registry;
  SysFault::Arm(SysCall::kAlloc, 1, /*persistent=*/true);
  {
    const LibraryCalls library;
    for (const auto& registration : registrations) {
      registry.Add(&heard[registration.callback], registration.registrant);
    }
    registry.Remove(reinterpret_cast<unsigned long>(&heard[1]), nullptr);
    registry.RemoveAll(&facade_b);
  }
  SysFault::Disarm();
  EXPECT_EQ(SysFault::Counts()[static_cast<int>(SysCall::kAlloc)], 0u);
  const auto gate = std::make_shared<ZarnWorkGate>();
  registry.ReportToAll(*gate, calling(&ZarnImAppCallback::OnSendMsgResult, 0, kMsgId));
  const std::vector<std::string> once{"sent 0 " + kMsgId};
  for (std::size_t i = 0; i < heard.size(); ++i) {
    EXPECT_EQ(heard[i].heard, i == 0 || i == 2 || i == 3 ? once : std::vector<std::string>{}) << i;
  }
}

}  // namespace
