// The whole SDK in one process, stopped at random moments: the device half and two IM
// application ids run through libzarn.so's exports against the fake service, with pushes,
// requests in flight, retries waiting on the test clock and queued contact work, and each of
// them is stopped (`Uninit`) or destroyed at a random point, round after round. Nothing may be
// reported once a stop has returned, and the process's threads and live allocations stay flat.
//
// ZARN_SOAK_ROUNDS=N runs N rounds instead of the default (a few seconds under ASan);
// ZARN_SOAK_SEED=S starts from seed S instead of a fresh one. A failure prints the seed.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/zarn_result_codes.h"
#include "qorv/base64.h"
#include "tests/support/account_copy.h"
#include "tests/support/capture_appender.h"
#include "tests/support/dev_callback_recorder.h"
#include "tests/support/dev_login_replies.h"
#include "tests/support/env_number.h"
#include "tests/support/im_replies.h"
#include "tests/support/live_allocations.h"
#include "tests/support/log_dump.h"
#include "tests/support/random_reply.h"
#include "tests/support/raw_sqlite.h"
#include "tests/support/shared_random.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"
#include "tests/support/test_secrets.h"
#include "tests/support/thread_count.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_im.pb.h"
#include "zarn_im_entity.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"
#include "zarndev/qorv/block_pool.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;
using zarn_test::EnvNumber;
using zarn_test::SharedRandom;

constexpr char kAppA[] = "app-soak-a";
constexpr char kAppB[] = "app-soak-b";
using zarn_test::kImAcceptCmdid;
using zarn_test::kImAuthCmdid;
using zarn_test::kImInitCmdid;
using zarn_test::kImOplogCmdid;
using zarn_test::kImProfileCmdid;
using zarn_test::kImSyncCmdid;
using zarn_test::kImTicketCmdid;
constexpr unsigned int kRawCmdid = 4401;
constexpr unsigned int kDevEchoCmdid = 2001;
constexpr char kDevEchoCgi[] = "/device/echo";
constexpr int kDefaultRounds = 36;
constexpr int kWarmUpRounds = 4;

// Counts the reports one half gives, and those that come after its stop returned.
class StopWatch {
 public:
  // `not_started`: the half's code for a call made while it is not started.
  explicit StopWatch(int not_started) : not_started_(not_started) {}

  void Heard() {
    heard_.fetch_add(1);
    if (stopped_.load()) late_.fetch_add(1);
  }
  // A report with a code: a stopped half answers a call made while it is stopped with its
  // not-started code, on its looper after the call, and that answer is no late report of the
  // stopped start.
  void Heard(int code) {
    if (code != not_started_) return Heard();
    heard_.fetch_add(1);
  }
  void Started() { stopped_.store(false); }
  void Stopped() { stopped_.store(true); }
  int late() const { return late_.load(); }
  int heard() const { return heard_.load(); }

 private:
  const int not_started_;
  std::atomic<bool> stopped_{true};
  std::atomic<int> heard_{0};
  std::atomic<int> late_{0};
};

class DevWatch : public ZarnDevCallback, public StopWatch {
 public:
  DevWatch() : StopWatch(kZarnDevErrNotStarted) {}
  void OnLonglinkStateChanged(int) override { Heard(); }
  void OnReceiveDevResponse(unsigned int, int, const ZarnDevResponse*) override { Heard(); }
  void OnDevLoginComplete(int code) override { Heard(code); }
  void OnDevLogoutComplete(int code) override { Heard(code); }
};

class ImWatch : public ZarnImAppCallback, public StopWatch {
 public:
  ImWatch() : StopWatch(kZarnImErrNotStarted) {}
  void OnReceiveAppResponse(unsigned int, int, const ImAppResponse*) override { Heard(); }
  void OnReceiveAppMessage(unsigned int, const ImAppMessage&) override { Heard(); }
  void OnReceiveCertainMessage(unsigned int, const ParsedImAppMessage&) override { Heard(); }
  void OnAppSessionTimeout() override { Heard(); }
  void OnImLoginComplete(int error) override { Heard(error); }
  void OnLogoutComplete(int error) override { Heard(error); }
  void OnGetThingTicket(int error, const std::string&, unsigned int) override { Heard(error); }
  void OnGetPublicAccountQrCode(int error, const std::string&, unsigned int) override {
    Heard(error);
  }
  void OnThingTicketAndQrCodeTimeout() override { Heard(); }
  void OnCreateImVoipRoom(int error, unsigned long, const std::string&) override { Heard(error); }
  // A join has no code: room id 0 is its answer while not started.
  void OnReceiveZarnVoipNotify(unsigned long roomid, const std::string&, const std::string&,
                               bool) override {
    Heard(roomid == 0 ? kZarnImErrNotStarted : 0);
  }
  void OnReceiveZarnThirdNotify(unsigned int, const std::string&) override { Heard(); }
  void OnHandupVoipComplete(int error, const std::string&) override { Heard(error); }
  void OnSendMsgResult(int, const std::string&) override { Heard(); }
  void OnAvatarUpdate(int error, const std::string&) override { Heard(error); }
  void OnNicknameUpdate(int error, const std::string&) override { Heard(error); }
  void OnUpdateContactAlias(int error, const std::string&, const std::string&) override {
    Heard(error);
  }
  void OnContactVerifyRequestUpdate(const std::string&, const std::string&) override { Heard(); }
  void OnHandleContactVerifyRequestComplete(const std::string&, int error) override {
    Heard(error);
  }
  void OnInitContactsComplete(int error) override { Heard(error); }
  void OnContactUpdate(int, const std::string&, const std::string&) override { Heard(); }
  void OnContactsCleared() override { Heard(); }
  void OnInviteVoipComplete(int error, const std::string&, const std::string&) override {
    Heard(error);
  }
  void OnVoipHanguped(const std::string&, const std::string&, const std::string&, int) override {
    Heard();
  }
};

std::string ImInitReply() {
  return zarn_test::ImInitPage(
      {zarn_test::ImContactCmd("c1", "nick-c1"), zarn_test::ImContactCmd("c2", "nick-c2")},
      "soak-cur", "soak-max");
}

std::string ImSyncReply() {
  return zarn_test::ImSyncPage({zarn_test::ImContactCmd("c3", "nick-c3")}, "soak-sync-key");
}

// Notification 3490 for `appid` carrying a third-party notice, and a pushed IoT message.
std::string Notify(const std::string& appid) {
  ZarnIMSDKUinNotifyBody inner;
  inner.set_cmdid(4800);
  inner.set_body("third-body");
  ZarnIMSDKUinNotify notify;
  notify.set_appid(appid);
  notify.set_body(inner.SerializeAsString());
  return notify.SerializeAsString();
}

std::string IotMessage(const std::string& appid) {
  zarn::MsgIotAppMsg iot;
  iot.set_appid(appid);
  iot.set_appbody("payload");
  zarn::AddMsgCmd command;
  command.set_id(42);
  command.set_msgtype(10004);
  command.set_content(iot.SerializeAsString());
  return command.SerializeAsString();
}

// What a half is in between rounds.
enum class Life { kRunning, kUninited, kDestroyed };

// One IM application id: its object, the callback that watches it and the lock that keeps its
// destruction apart from calls into it (any other call may overlap `Uninit`).
struct ImHalf {
  explicit ImHalf(const char* id) : appid(id) {}
  const char* appid;
  ZarnImAppInterface* im = nullptr;
  std::atomic<Life> life{Life::kDestroyed};
  ImWatch watch;
  std::shared_mutex lock;
};

// The device half: one application thread at a time, so every call takes `lock`.
struct DevHalf {
  ZarnDevInterface* dev = nullptr;
  Life life = Life::kDestroyed;
  DevWatch watch;
  std::mutex lock;
};

class SdkShutdownSoakTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (ImHalf* half : {&a_, &b_}) DestroyImAppInterface(half->appid);
    DestroyZarnDevInterface(GetZarnDevInterface());
    service().SetTeardownWaits(true);
    service().Reset();
  }
  static FakeService& service() { return FakeService::Instance(); }

  // A reply of a random kind and timing; a held one waits for the end of the round.
  static FakeReply RandomReply(SharedRandom& random, const std::string& body) {
    return zarn_test::RandomReplyTiming(random, zarn_test::RandomReplyKind(random, body), 5);
  }

  void Answer(SharedRandom& random, const std::string& appid, unsigned int cmdid,
              std::string body) {
    service().AnswerCmdid(
        appid, cmdid, [&random, body](const FakeRequest&) { return RandomReply(random, body); });
  }

  void ArrangeAnswers(SharedRandom& random) {
    for (const char* appid : {kAppA, kAppB}) {
      Answer(random, appid, kImAuthCmdid, zarn_test::ImAuthReply(4294967301UL, "soak-im-id"));
      Answer(random, appid, kImProfileCmdid, zarn_test::ImProfileReply("Soak"));
      Answer(random, appid, kImInitCmdid, ImInitReply());
      Answer(random, appid, kImSyncCmdid, ImSyncReply());
      Answer(random, appid, kImOplogCmdid, zarn_test::ImOplogReply());
      Answer(random, appid, kImAcceptCmdid, zarn_test::ImOplogReply());
      Answer(random, appid, kImTicketCmdid, zarn_test::ImTicketReply());
      Answer(random, appid, kRawCmdid, "raw-answer");
    }
    const zarn_test::LoginReplyParts parts = zarn_test::SampleLoginParts();
    for (unsigned int cmdid :
         {zarn_test::kBindIotCmdid, zarn_test::kAutoAuthCmdid, zarn_test::kManualAuthCmdid}) {
      Answer(random, "", cmdid, zarn_test::LoginReply(cmdid, 0, &parts));
    }
    Answer(random, "", zarn_test::kLogoutCmdid, zarn_test::LogoutReply(0));
    Answer(random, "", kDevEchoCmdid, "echo");
  }

  void StartDev() {
    std::lock_guard<std::mutex> lock(dev_.lock);
    dev_.dev = GetZarnDevInterface();
    dev_.dev->SetCallback(&dev_.watch);
    dev_.watch.Started();
    dev_.dev->Init(zarn_test::MakeDevInitParameter(dir_.path()));
    dev_.life = Life::kRunning;
    dev_.dev->StartDevLogin();
  }

  void StartIm(ImHalf& half) {
    std::unique_lock<std::shared_mutex> lock(half.lock);
    half.im = GetImAppInterface(half.appid);
    half.watch.Started();
    half.im->Init(dir_.path());
    half.im->SetCallback(&half.watch);
    half.life = Life::kRunning;
    half.im->StartImLogin();
  }

  // Stops a running half by `Uninit` or by destroying it; the watch hears of it once the call
  // has returned, so a report after that is late.
  void StopDev(bool destroy) {
    std::lock_guard<std::mutex> lock(dev_.lock);
    if (dev_.life != Life::kRunning) return;
    if (destroy) {
      DestroyZarnDevInterface(dev_.dev);
      dev_.dev = nullptr;
      dev_.life = Life::kDestroyed;
    } else {
      dev_.dev->Uninit();
      dev_.life = Life::kUninited;
    }
    dev_.watch.Stopped();
  }

  void StopIm(ImHalf& half, bool destroy) {
    if (destroy) {
      std::unique_lock<std::shared_mutex> lock(half.lock);
      if (half.life != Life::kRunning) return;
      DestroyImAppInterface(half.appid);
      half.im = nullptr;
      half.life = Life::kDestroyed;
    } else {
      std::shared_lock<std::shared_mutex> lock(half.lock);
      if (half.life != Life::kRunning) return;
      half.im->Uninit();
      // Calls that overlap this one see the object stopped as well; only this thread stops.
      half.life = Life::kUninited;
    }
    half.watch.Stopped();
  }

  // The device ids the halves made at their first start, for the log scan: read from copies,
  // since opening an account file clears the temporaries beside it.
  void NoteDeviceIds() {
    const std::string dev_id = zarn_test::AccountValue(
        dir_.path() + "/zarn_cache/sn-0001/dev_account.ini", "kZarnDevKeyDeviceId");
    EXPECT_FALSE(dev_id.empty());
    zarn_test::LogDump::NoteSecret(dev_id);
    for (const char* appid : {kAppA, kAppB}) {
      const std::string im_id = zarn_test::AccountValue(
          dir_.path() + "/zarnim_cache/" + appid + "/im_account.ini", "kImKeyDeviceid");
      EXPECT_FALSE(im_id.empty());
      zarn_test::LogDump::NoteSecret(im_id);
      zarn_test::LogDump::NoteSecret(qorv::base64_decode(im_id));
    }
  }

  // A friend request as the sync would have stored it, so that accepting it queues work.
  void StoreVerifyRequest(const char* appid, const std::string& id) {
    zarnim::VerifyUserRequestData request;
    request.set_zarnimid(id);
    request.set_verifyuserticket(zarn_test::kImVerifyTicket);
    zarn_test::RawSqlite db(dir_.path() + "/zarnim_cache/" + appid + "/main.sqlite");
    db.Exec("INSERT OR REPLACE INTO verfiycontactInfoDB (zarnimid, content, ext1, ext2) VALUES ('" +
            id + "', '" + qorv::base64_encode(request.SerializeAsString()) + "', '', '')");
  }

  // One random operation on a half that has an object (a stopped one answers "Not init", and
  // with the not-started code where the operation has a report).
  void RandomOperation(SharedRandom& random) {
    if (random.Chance(30)) {
      std::lock_guard<std::mutex> lock(dev_.lock);
      if (dev_.life == Life::kDestroyed) return;
      switch (random.Below(4)) {
        case 0:
          dev_.dev->StartDevLogin();
          break;
        case 1:
          dev_.dev->Logout();
          break;
        default: {
          ZarnDevRequest request;
          request.set_cmdid(kDevEchoCmdid);
          request.set_url(kDevEchoCgi);
          request.set_body("ping");
          dev_.dev->SendDevRequest(request);
        }
      }
      return;
    }
    ImHalf& half = random.Chance(50) ? a_ : b_;
    std::shared_lock<std::shared_mutex> lock(half.lock);
    if (half.life == Life::kDestroyed) return;
    ZarnImAppInterface* im = half.im;
    const std::string id = "c" + std::to_string(1 + random.Below(3));
    switch (random.Below(10)) {
      case 0:
        im->StartImLogin();
        break;
      case 1:
        im->InitImContact();
        break;
      case 2:
        im->StartImSync(3, 7);
        break;
      case 3:
        im->DeleteContactByZarnimId(id);
        break;
      case 4:
        im->UpdateContactAlias(id, "alias-" + id);
        break;
      case 5:
        if (half.life == Life::kRunning) StoreVerifyRequest(half.appid, "asker");
        im->AcceptImFriendRequest("asker", true);
        break;
      case 6:
        im->GetImTicket();
        break;
      case 7:
        im->Cancel(ImCancelType(0));
        break;
      default: {
        ImAppRequest request;
        request.set_cmdid(kRawCmdid);
        request.set_url("/soak/raw");
        request.set_body("raw-body");
        im->SendAppRequest(request, &half.watch);
      }
    }
  }

  // Pushes, session events, held replies and time, until `done`.
  void Disturb(SharedRandom& random, const std::atomic<bool>& done) {
    constexpr auto kAll = zarn_network::FakePushFilter::kAll;
    while (!done.load()) {
      const char* appid = random.Chance(50) ? kAppA : kAppB;
      switch (random.Below(7)) {
        case 0:
          service().PushNotify(appid, 3490, Notify(appid));
          break;
        case 1:
          service().PushSyncMessage(appid, 1, IotMessage(appid), kAll);
          break;
        case 2:
          service().AppSessionTimeout(appid);
          break;
        case 3:
          random.Chance(50) ? service().LonglinkConnected() : service().LonglinkDisconnected();
          break;
        case 4:
          service().ReleaseAllHeld();
          break;
        default:
          clock_.advance(random.Below(3000));
      }
      std::this_thread::yield();
    }
  }

  // Starts what is not running, lets operations, events and stops overlap, and checks that
  // nothing is reported after a stop returned.
  void Round(unsigned int seed) {
    SharedRandom random(seed);
    capture_.emplace(0);
    service().Reset();
    service().SetRecordBodies(false);
    service().SetTeardownWaits(random.Chance(50));
    ArrangeAnswers(random);
    StartDev();
    StartIm(a_);
    StartIm(b_);

    std::atomic<bool> done{false};
    std::thread disturber([&] { Disturb(random, done); });
    // The stops come from a thread of their own, each after a random number of operations.
    std::atomic<int> operations{0};
    const int operation_count = static_cast<int>(random.Below(40));
    std::thread stopper([&] {
      std::vector<int> order = {0, 1, 2};
      std::shuffle(order.begin(), order.end(), std::mt19937(seed));
      for (int which : order) {
        const int after = static_cast<int>(random.Below(operation_count + 1));
        service().WaitUntil([&] { return operations.load() >= after; });
        const bool destroy = random.Chance(40);
        if (which == 0) StopDev(destroy);
        if (which == 1) StopIm(a_, destroy);
        if (which == 2) StopIm(b_, destroy);
      }
    });
    for (int i = 0; i < operation_count; ++i) {
      RandomOperation(random);
      operations.fetch_add(1);
    }
    stopper.join();
    done.store(true);
    disturber.join();

    // Whatever was held, delayed or pushed now finds every half stopped.
    service().ReleaseAllHeld();
    clock_.advance(120000);
    for (const char* appid : {kAppA, kAppB}) {
      service().PushNotify(appid, 3490, Notify(appid), zarn_network::FakePushFilter::kAll);
      service().AppSessionTimeout(appid);
    }
    service().LonglinkConnected();
    ASSERT_TRUE(service().WaitIdle());
    EXPECT_EQ(dev_.watch.late(), 0) << "device half reported after its stop";
    EXPECT_EQ(a_.watch.late(), 0) << kAppA << " reported after its stop";
    EXPECT_EQ(b_.watch.late(), 0) << kAppB << " reported after its stop";
    EXPECT_EQ(service().NetworkCount(""), 0u);
    EXPECT_EQ(service().NetworkCount(kAppA), 0u);
    EXPECT_EQ(service().NetworkCount(kAppB), 0u);
  }

  zarn_test::ScopedManualClock clock_;
  zarn_test::TempDir dir_;
  // Every line of both halves, for the suite's log scan; made anew each round, since the
  // device half's stop removes every appender.
  std::optional<zarn_test::CaptureAppender> capture_;
  DevHalf dev_;
  ImHalf a_{kAppA};
  ImHalf b_{kAppB};
};

// An application thread cancels everything while another stops the object, with a request in
// flight whose cancel reaches the network adapter: the stop must not delete the adapter under
// the cancel (ThreadSanitizer and AddressSanitizer see it when it does).
TEST_F(SdkShutdownSoakTest, CancelRacingUninitLeavesTheAdapterBeforeItGoes) {
  service().AnswerCmdid(
      kAppA, kImAuthCmdid,
      FakeReply::Response(zarn_test::ImAuthReply(4294967301UL, "soak-im-id")).Held());
  ZarnImAppInterface* im = GetImAppInterface(kAppA);
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    im->Init(dir_.path());
    im->SetCallback(&a_.watch);
    a_.watch.Started();
    im->StartImLogin();
    ASSERT_TRUE(service().WaitUntil([&] { return !service().HeldTasks().empty(); }));
    std::atomic<int> ready{0};
    auto together = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread canceller([&] {
      together();
      im->Cancel(IM_CANCEL_TYPE_ALL);
    });
    together();
    im->Uninit();
    a_.watch.Stopped();
    canceller.join();
    service().ReleaseAllHeld();
    ASSERT_TRUE(service().WaitIdle());
    EXPECT_EQ(a_.watch.late(), 0);
    EXPECT_EQ(service().NetworkCount(kAppA), 0u);
  }
}

// The live allocations after a round depend on which objects it left stopped but alive, so a
// leak shows as a trend: the fewest of the last third of the rounds exceed the most of the first
// third after the warm-up. Over the default rounds that catches a handful of blocks kept per
// round; a longer soak (ZARN_SOAK_ROUNDS) catches less.
TEST_F(SdkShutdownSoakTest, NoReportAfterAStopAndThreadsAndHeapStayFlat) {
  const int rounds =
      std::max<int>(kWarmUpRounds + 3, EnvNumber("ZARN_SOAK_ROUNDS", kDefaultRounds));
  const auto first_seed =
      static_cast<unsigned int>(EnvNumber("ZARN_SOAK_SEED", std::random_device()()));
  std::size_t threads_after_warm_up = 0;
  std::size_t most_threads = 0;
  std::vector<long> allocations;
  for (int round = 0; round < rounds; ++round) {
    const unsigned int seed = first_seed + static_cast<unsigned int>(round);
    SCOPED_TRACE("ZARN_SOAK_SEED=" + std::to_string(seed) + " (round " + std::to_string(round) +
                 ")");
    Round(seed);
    if (round == 0) NoteDeviceIds();
    // Every line went to the dump for the log scan; the test needs none of them kept.
    capture_.reset();
    if (HasFatalFailure() || dev_.watch.late() + a_.watch.late() + b_.watch.late() > 0) return;
    // A thread of the round that has been joined may still be listed for a moment.
    if (round >= kWarmUpRounds) {
      service().WaitUntil([&] { return zarn_test::ThreadCount() <= threads_after_warm_up; });
    }
    const std::size_t threads = zarn_test::ThreadCount();
    if (round == kWarmUpRounds - 1) threads_after_warm_up = threads;
    if (round >= kWarmUpRounds) {
      most_threads = std::max(most_threads, threads);
      // Blocks the promise states' pool keeps for reuse are not in use: how many it keeps
      // depends on which threads freed the last states, not on what was left behind.
      allocations.push_back(zarn_test::LiveAllocations() -
                            static_cast<long>(qorv::pooled_blocks()));
    }
  }
  const int reports = dev_.watch.heard() + a_.watch.heard() + b_.watch.heard();
  // The rounds did something: reports came while the halves ran.
  EXPECT_GT(reports, 0);
  EXPECT_LE(most_threads, threads_after_warm_up) << "threads grew; first seed " << first_seed;
  const std::size_t third = allocations.size() / 3;
  const long most_early = *std::max_element(allocations.begin(), allocations.begin() + third);
  const long fewest_late = *std::min_element(allocations.end() - third, allocations.end());
  EXPECT_LE(fewest_late, most_early)
      << "live allocations grew from at most " << most_early << " to at least " << fewest_late
      << "; first seed " << first_seed;
}

}  // namespace
