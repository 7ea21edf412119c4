// The IM core object's reports against what an application does meanwhile, through libzarn.so's
// exports and the fake service: a stop from inside a report made on the caller's thread, a cancel
// while the report of what it cancels runs, a sync asked for while the object stops, and what
// the stop tells the network library.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/im_callback_recorder.h"
#include "tests/support/im_replies.h"
#include "tests/support/temp_dir.h"
#include "zarn_im.pb.h"
#include "zarn_im_entity.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakeReply;
using zarn_network::FakeService;
using zarn_test::ImEvent;

constexpr char kApp[] = "app-a";
constexpr char kOtherApp[] = "app-b";
constexpr unsigned long kUin = 52011;
constexpr unsigned int kTicketCmdid = 3489;
constexpr int kLoginRefused = -21;

class ImReportE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { service().Reset(); }
  void TearDown() override {
    DestroyImAppInterface(kApp);
    DestroyImAppInterface(kOtherApp);
  }
  FakeService& service() { return FakeService::Instance(); }
  void Settle() { ASSERT_TRUE(service().WaitIdle()); }
  std::size_t Sent(const std::string& appid, unsigned int cmdid) {
    std::size_t sent = 0;
    for (const zarn_network::FakeRequest& request : service().Requests(appid)) {
      if (request.cmdid == cmdid) ++sent;
    }
    return sent;
  }
  std::string Nickname(ZarnImAppInterface* im) {
    zarnim::UserProfileInfo profile;
    EXPECT_TRUE(profile.ParseFromString(im->GetImProfile()));
    return profile.nickname();
  }

  zarn_test::TempDir dir_;
};

// The stop unsubscribes the notice it subscribed while the network object is still there, so
// that the library hears of it.
TEST_F(ImReportE2eTest, UninitUnsubscribesTheNoticeBeforeTheNetworkObjectGoes) {
  ZarnImAppInterface* im = GetImAppInterface(kApp);
  im->Init(dir_.path());
  EXPECT_EQ(service().NotifySubscriptions(kApp), std::set<unsigned int>{3490});
  im->Uninit();
  std::vector<FakeCall::Op> ops;
  for (const FakeCall& call : service().Calls()) {
    if (call.appid != kApp) continue;
    if (call.op == FakeCall::Op::kUnsubscribeNotify) {
      EXPECT_EQ(call.ids, std::vector<unsigned int>{3490});
      ops.push_back(call.op);
    } else if (call.op == FakeCall::Op::kDelete) {
      ops.push_back(call.op);
    }
  }
  EXPECT_EQ(ops,
            (std::vector<FakeCall::Op>{FakeCall::Op::kUnsubscribeNotify, FakeCall::Op::kDelete}));
}

}  // namespace
