// Reports and registrations made while memory is short: each of their allocations fails in turn,
// once, or every one fails for as long as the report runs. A report still reaches every callback,
// once, with its values: nothing would make it again, and the application would wait for it for
// ever.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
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
// Reports made before memory runs short, as the calls that owe them make them.
const ImCallbackRegistry::Report kThirdNotify =
    calling(&ZarnImAppCallback::OnReceiveZarnThirdNotify, kCmdId, kBody);
const ImCallbackRegistry::Report kMadeBefore =
    calling(&ZarnImAppCallback::OnSendMsgResult, -421, kMsgId);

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

// Cases of `Case` whose allocations the test fails; the test's own are kept apart.
template <typename Case>
class WithoutMemoryTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {}
  void TearDown() override { SysFault::Disarm(); }

  const FixtureCalls own_;
};

class ReportWithoutMemoryTest : public WithoutMemoryTest<ReportCase> {};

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
                     registry.ReportToAll(gate, &ZarnImAppCallback::OnSendMsgResult, 0, kMsgId);
                   },
                   "sent 0 " + kMsgId},
        ReportCase{"ReportTo",
                   [](ImCallbackRegistry& registry, ZarnWorkGate& gate, unsigned long id) {
                     registry.ReportTo(gate, id, &ZarnImAppCallback::OnSendMsgResult, -1, kMsgId);
                   },
                   "sent -1 " + kMsgId, false},
        ReportCase{"ReportToSubscribers",
                   [](ImCallbackRegistry& registry, ZarnWorkGate& gate, unsigned long) {
                     registry.ReportToSubscribers(gate, kCmdId, kThirdNotify);
                   },
                   "notify " + std::to_string(kCmdId) + " " + kBody}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

// Notes in the journal it shares with the others which callback heard what, in the order heard;
// `hook` runs inside its report.
class Journaled : public ZarnImAppCallback {
 public:
  void OnSendMsgResult(int error, const std::string& client_msgid) override {
    const FixtureCalls own;
    journal->push_back(name + ": sent " + std::to_string(error) + " " + client_msgid);
    if (hook) hook();
  }
  void OnContactUpdate(int type, const std::string& zarnimid, const std::string&) override {
    const FixtureCalls own;
    journal->push_back(name + ": contact " + std::to_string(type) + " " + zarnimid);
    if (hook) hook();
  }
  std::string name;
  std::vector<std::string>* journal = nullptr;
  std::function<void()> hook;
};

struct ShortageCase {
  const char* name;
  // Reports while every allocation fails.
  std::function<void(ImCallbackRegistry&, ZarnWorkGate&, unsigned long high)> report;
  // The journal it leaves, of callbacks "low", "mid" and "high" in ascending order of id, where
  // "low"'s report removes "mid".
  std::vector<std::string> expected;
};

void PrintTo(const ShortageCase& c, std::ostream* os) { *os << c.name; }

class ReportInLastingShortageTest : public WithoutMemoryTest<ShortageCase> {};

// Memory stays short for the whole report, so that no list of the callbacks can be made: each
// callback still hears each report once, in ascending order of id, and one removed by an earlier
// callback's report is not called once its removal has returned.
TEST_P(ReportInLastingShortageTest, EveryCallbackStillHearsItOnceInOrder) {
  const ShortageCase& c = GetParam();
  std::vector<std::string> journal;
  // An array's elements lie in ascending order of address, and so of callback id.
  Journaled callbacks[3];
  const char* names[] = {"low", "mid", "high"};
  ImCallbackRegistry registry;
  for (int i = 0; i < 3; ++i) {
    callbacks[i].name = names[i];
    callbacks[i].journal = &journal;
    registry.Add(&callbacks[i], nullptr);
  }
  bool removed = false;
  callbacks[0].hook = [&] {
    if (std::exchange(removed, true)) return;
    const LibraryCalls library;
    registry.Remove(reinterpret_cast<unsigned long>(&callbacks[1]), nullptr);
  };
  const auto gate = std::make_shared<ZarnWorkGate>();
  SysFault::Arm(SysCall::kAlloc, 1, /*persistent=*/true);
  {
    const LibraryCalls library;
    c.report(registry, *gate, reinterpret_cast<unsigned long>(&callbacks[2]));
  }
  SysFault::Disarm();
  EXPECT_EQ(journal, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ReportInLastingShortageTest,
    ::testing::Values(
        ShortageCase{"MadeBefore",
                     [](ImCallbackRegistry& registry, ZarnWorkGate& gate, unsigned long) {
                       registry.ReportToAll(gate, kMadeBefore);
                     },
                     {"low: sent -421 " + kMsgId, "high: sent -421 " + kMsgId}},
        ShortageCase{"ValuesAtHand",
                     [](ImCallbackRegistry& registry, ZarnWorkGate& gate, unsigned long) {
                       registry.ReportToAll(gate, &ZarnImAppCallback::OnSendMsgResult, 0, kMsgId);
                     },
                     {"low: sent 0 " + kMsgId, "high: sent 0 " + kMsgId}},
        ShortageCase{"ToOne",
                     [](ImCallbackRegistry& registry, ZarnWorkGate& gate, unsigned long high) {
                       registry.ReportTo(gate, high, &ZarnImAppCallback::OnSendMsgResult, 1,
                                         kMsgId);
                     },
                     {"high: sent 1 " + kMsgId}},
        ShortageCase{"Series",
                     [](ImCallbackRegistry& registry, ZarnWorkGate& gate, unsigned long) {
                       registry.ReportSeriesToAll(
                           gate, "OnContactUpdate", 2,
                           [](ZarnImAppCallback* callback, std::size_t index) {
                             callback->OnContactUpdate(static_cast<int>(index), kMsgId, "");
                           });
                     },
                     {"low: contact 0 " + kMsgId, "high: contact 0 " + kMsgId,
                      "low: contact 1 " + kMsgId, "high: contact 1 " + kMsgId}}),
    [](const ::testing::TestParamInfo<ShortageCase>& info) { return info.param.name; });

// A registration returns nothing, so the application cannot tell one that failed: whichever of
// its allocations fails, the callback is registered, hears reports, and is gone once the
// registration is removed.
TEST(RegistrationWithoutMemoryTest, ARegistrationIsMadeWholeWhicheverAllocationFails) {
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
