// A request handed to the network stand-in when memory is short: every allocation of the send
// fails in turn. The send is refused whole (task id 0, nothing recorded, no report), or it is
// out and its task ends with a report, a response or a transport error: never a task that no
// report will end.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "tests/platform/zarn_network/report_recorder.h"
#include "tests/support/sys_fault.h"
#include "zarn_network/fake_service.h"
#include "zarn_network/zarn_network.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeService;
using zarn_test::LibraryCalls;
using zarn_test::SysCall;
using zarn_test::SysFault;

TEST(ZarnNetworkSendAllocTest, ASendWithoutMemoryIsRefusedWholeOrEndsWithAReport) {
  const zarn_test::FixtureCalls own;
  if (!zarn_test::SysFaultAvailable(SysCall::kAlloc)) {
    GTEST_SKIP() << "the sanitizer owns the allocator";
  }
  FakeService& service = FakeService::Instance();
  service.Reset();
  service.AnswerCmdid("", 701, FakeReply::Response(std::string(200, 'r')));
  zarn_network_test::RecordingNetworkCallback callback;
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

}  // namespace
