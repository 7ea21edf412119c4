// A request handed to the network stand-in when memory is short: every allocation of the send
// fails in turn. The send is refused whole (task id 0, nothing recorded, no report), or it is
// out and its task ends with a report, a response or a transport error: never a task that no
// report will end.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

#include "tests/platform/zarn_network/report_recorder.h"
#include "tests/support/sys_fault.h"
#include "tests/support/test_clock.h"
#include "vexo/logger.h"
#include "zarn_network/fake_service.h"
#include "zarn_network/zarn_network.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeService;
using zarn_test::LibraryCalls;
using zarn_test::SysCall;
using zarn_test::SysFault;

// A recording callback whose own records are the test's: it runs on the report thread, whose
// allocations the test fails.
class OwnRecordsCallback : public zarn_network_test::RecordingNetworkCallback {
 public:
  void OnReceiveResponse(unsigned int taskid, int errcode, const char* data,
                         unsigned int length) override {
    const zarn_test::FixtureCalls own;
    RecordingNetworkCallback::OnReceiveResponse(taskid, errcode, data, length);
  }
};

TEST(ZarnNetworkSendAllocTest, ASendWithoutMemoryIsRefusedWholeOrEndsWithAReport) {
  const zarn_test::FixtureCalls own;
  FakeService& service = FakeService::Instance();
  service.Reset();
  service.AnswerCmdid("", 701, FakeReply::Response(std::string(200, 'r')));
  OwnRecordsCallback callback;
  zarn_network_test::NetworkPtr network(CreateZarnNetwork(""));
  ASSERT_NE(network, nullptr);
  network->SetCallback(&callback);
  const std::string body(100, 'b');
  const ZarnRequestInfo info{
      701, "/send/alloc", body.data(), static_cast<unsigned int>(body.size()), 0, 2, 1};
  bool met = true;
  for (unsigned long k = 1; met; ++k) {
    SCOPED_TRACE(k);
    const std::size_t requests = service.Requests().size();
    const std::size_t reports = callback.reports().size();
    unsigned int taskid = 0;
    SysFault::Arm(SysCall::kAlloc, k, false);
    {
      const LibraryCalls library;
      EXPECT_NO_THROW(taskid = network->SendRequest(info));
    }
    SysFault::Disarm();
    met = SysFault::Met();
    ASSERT_TRUE(service.WaitIdle());
    if (taskid == 0) {
      EXPECT_EQ(service.Requests().size(), requests) << "a refused request was recorded";
      EXPECT_EQ(callback.reports().size(), reports) << "a refused request was answered";
      continue;
    }
    ASSERT_TRUE(callback.WaitFor(reports + 1)) << "task " << taskid << " never ended";
    EXPECT_EQ(callback.reports().back().id, taskid);
  }
  network.reset();
  service.Reset();
}

class Silent : public vexo::ILogAppender {
 public:
  void doWrite(vexo::LogEntry&) override {}
};

// An answer that comes while every allocation fails ends its task with a transport error, once:
// never a task that waits for ever, nor a process ended by the looper that delivers it. Once
// memory is back the next request is answered as usual.
TEST(ZarnNetworkSendAllocTest, AnAnswerInAWindowEndsItsTaskWithATransportError) {
  const zarn_test::FixtureCalls own;
  // Someone listens, so that a looper that meets an exception has a line to make.
  vexo::Logger::instance().addAppender(new Silent);
  vexo::Logger::instance().setLevel(0);
  FakeService& service = FakeService::Instance();
  const std::string body(100, 'b');
  const std::string answer(200, 'r');
  struct Case {
    const char* name;
    FakeReply reply;
    std::function<void(zarn_test::ScopedManualClock&, unsigned int taskid)> answer;
  };
  const Case cases[] = {
      {"a delayed answer", FakeReply::Response(answer).After(50),
       [](zarn_test::ScopedManualClock& clock, unsigned int) { clock.advance(50); }},
      {"a held answer released", FakeReply::Response(answer).Held(),
       [&service](zarn_test::ScopedManualClock&, unsigned int taskid) {
         const LibraryCalls library;
         EXPECT_TRUE(service.ReleaseHeld(taskid));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarn_test::ScopedManualClock clock;
    service.Reset();
    service.AnswerCmdid("", 701, c.reply);
    OwnRecordsCallback callback;
    zarn_network_test::NetworkPtr network(CreateZarnNetwork(""));
    ASSERT_NE(network, nullptr);
    network->SetCallback(&callback);
    const ZarnRequestInfo info{
        701, "/send/window", body.data(), static_cast<unsigned int>(body.size()), 0, 2, 1};
    const unsigned int taskid = network->SendRequest(info);
    ASSERT_NE(taskid, 0u);
    SysFault::Arm(SysCall::kAlloc, 1, /*persistent=*/true);
    c.answer(clock, taskid);
    ASSERT_TRUE(callback.WaitFor(1)) << "the task never ended";
    SysFault::Disarm();
    ASSERT_TRUE(service.WaitIdle());
    ASSERT_EQ(callback.reports().size(), 1u);
    EXPECT_EQ(callback.reports()[0].id, taskid);
    EXPECT_EQ(callback.reports()[0].errcode, zarn_network::kFakeTransportError);

    service.AnswerCmdid("", 701, FakeReply::Response(answer));
    const unsigned int next = network->SendRequest(info);
    ASSERT_TRUE(callback.WaitFor(2));
    EXPECT_EQ(callback.reports()[1].id, next);
    EXPECT_EQ(callback.reports()[1].errcode, 0);
    EXPECT_EQ(callback.reports()[1].data, answer);
    network.reset();
  }
  service.Reset();
  vexo::Logger::reset();
}

}  // namespace
