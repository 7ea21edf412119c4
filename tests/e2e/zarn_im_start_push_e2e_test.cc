// Pushes that the network library delivers while an IM application id starts, through
// libzarn.so's exports and the fake service: each is heard once the start is complete, in the
// order it came and ahead of the pushes that come after, however long the start takes.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/event_log.h"
#include "tests/support/im_notify.h"
#include "tests/support/im_replies.h"
#include "tests/support/raw_sqlite.h"
#include "tests/support/temp_dir.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakePushFilter;
using zarn_network::FakeService;

constexpr char kApp[] = "app-start-push";
// The inner notice for the application, which its subscribed callbacks hear.
constexpr unsigned int kNoticeForApplication = 4800;
// The inner notice of a new message, which starts a sync.
constexpr unsigned int kNoticeNewMessage = 3092;

// The pushes that the application hears, each as one line, in order.
class Recorder : public ZarnImAppCallback, public zarn_test::EventLog<> {
 public:
  void OnReceiveAppMessage(unsigned int, const ImAppMessage& message) override {
    Add("iot " + message.body());
  }
  void OnReceiveZarnThirdNotify(unsigned int, const std::string& body) override {
    Add("notice " + body);
  }
  void OnAppSessionTimeout() override { Add("session-timeout"); }
};

// Pushes `count` pushes of the three kinds the application hears, in turn, and returns what it
// should hear of them.
std::vector<std::string> PushEachKind(int count, const std::string& tag) {
  FakeService& service = FakeService::Instance();
  std::vector<std::string> heard;
  for (int i = 0; i < count; ++i) {
    const std::string name = tag + std::to_string(i);
    switch (i % 3) {
      case 0:
        service.PushSyncMessage(kApp, 1, zarn_test::ImIotPush(kApp, 0, name), FakePushFilter::kAll);
        heard.push_back("iot " + name);
        break;
      case 1:
        service.PushNotify(kApp, 3490, zarn_test::ImNotify(kApp, 0, kNoticeForApplication, name),
                           FakePushFilter::kAll);
        heard.push_back("notice " + name);
        break;
      default:
        service.AppSessionTimeout(kApp);
        heard.push_back("session-timeout");
        break;
    }
  }
  return heard;
}

class ImStartPushE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service().Reset();
    im_ = GetImAppInterface(kApp);
  }
  void TearDown() override {
    service().SetNetworkHook(nullptr);
    DestroyImAppInterface(kApp);
  }
  FakeService& service() { return FakeService::Instance(); }
  std::string CacheDir() { return dir_.path() + "/zarnim_cache/" + kApp; }
  void Listen() {
    im_->SetCallback(&recorder_);
    im_->SubscribeNotifyCmdids(reinterpret_cast<unsigned long>(&recorder_),
                               {kNoticeForApplication});
  }
  // The moment the network object of the id is attached, `push` runs on the starting thread.
  void WhenAttached(std::function<void()> push) {
    service().SetNetworkHook([push](const FakeCall& call) {
      if (call.op == FakeCall::Op::kSetCallback && call.has_callback && call.appid == kApp) push();
    });
  }

  zarn_test::TempDir dir_;
  ZarnImAppInterface* im_ = nullptr;
  Recorder recorder_;
};

// Pushes sent as soon as the network object is attached, in a start of each kind, are all heard
// once the start is complete, in the order sent, and before a push sent after `Init`.
TEST_F(ImStartPushE2eTest, EveryPushFromTheAttachOnIsHeardInOrder) {
  enum class Start { kFirst, kAgainAfterUninit, kWhileMainSqliteIsLocked };
  struct Case {
    const char* name;
    Start start;
  };
  const Case kCases[] = {
      {"first start", Start::kFirst},
      {"start again after Uninit", Start::kAgainAfterUninit},
      {"start while another connection holds main.sqlite", Start::kWhileMainSqliteIsLocked},
  };
  constexpr int kPushes = 40;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    service().Reset();
    recorder_.Clear();
    if (c.start == Start::kAgainAfterUninit) {
      im_->Init(dir_.path());
      im_->Uninit();
    }
    Listen();
    auto expected = std::make_shared<std::vector<std::string>>();
    WhenAttached([expected] { *expected = PushEachKind(kPushes, "during-"); });

    if (c.start == Start::kWhileMainSqliteIsLocked) {
      std::filesystem::create_directories(CacheDir());
      zarn_test::RawSqlite other(CacheDir() + "/main.sqlite");
      other.Exec("BEGIN EXCLUSIVE");
      std::thread start([this] { im_->Init(dir_.path()); });
      // The pushes reach the adapter while the start waits for the database.
      const bool delivered =
          service().WaitForCalls(FakeCall::Op::kSubscribeNotify, 1) && service().WaitIdle();
      other.Exec("COMMIT");
      start.join();
      ASSERT_TRUE(delivered);
    } else {
      im_->Init(dir_.path());
    }
    service().SetNetworkHook(nullptr);
    ASSERT_EQ(expected->size(), static_cast<std::size_t>(kPushes));

    const std::vector<std::string> after = PushEachKind(1, "after-");
    expected->insert(expected->end(), after.begin(), after.end());
    ASSERT_TRUE(recorder_.WaitForSize(expected->size()));
    ASSERT_TRUE(service().WaitIdle());
    EXPECT_EQ(recorder_.Events(), *expected);
    im_->Uninit();
  }
}

// A new-message notice sent the moment the network object is attached starts its sync once the
// start is complete.
TEST_F(ImStartPushE2eTest, ANewMessageNoticeDuringTheStartStartsASync) {
  Listen();
  WhenAttached([] {
    FakeService::Instance().PushNotify(
        kApp, 3490, zarn_test::ImNotify(kApp, 0, kNoticeNewMessage, ""), FakePushFilter::kAll);
  });
  im_->Init(dir_.path());
  ASSERT_TRUE(service().WaitUntil([this] {
    for (const auto& request : service().Requests(kApp)) {
      if (request.cmdid == zarn_test::kImSyncCmdid) return true;
    }
    return false;
  }));
  im_->Uninit();
}

}  // namespace
