// Messages, raw requests, ticket, QR code and voice-call rooms of the IM core object, through
// libzarn.so's exports against the network stand-in's fake service.

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/zarn_result_codes.h"
#include "tests/support/account_copy.h"
#include "tests/support/capture_appender.h"
#include "tests/support/event_log.h"
#include "tests/support/im_replies.h"
#include "tests/support/io_fault.h"
#include "tests/support/kept_objects.h"
#include "tests/support/one_way_gate.h"
#include "tests/support/random_fault.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_secrets.h"
#include "zarn_im.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;
using zarn_test::ImQrcodeReply;
using zarn_test::ImTicketReply;
using zarn_test::kImQrcodeCmdid;
using zarn_test::kImTicketCmdid;

// Appid used by `Start` by default and by most cases to route the fake service's answers and to
// find the requests that were sent.
constexpr char kApp[] = "app-calls";
constexpr char kDefaultVoipAppid[] = "kp3e71a09b6d2f58c4";
// Command ids that the fake service routes answers by and that `Sent` filters recorded requests
// on; each operation's requests are looked up under its own id.
constexpr unsigned int kTextCmdid = 3111;
constexpr unsigned int kIotCmdid = 3033;
constexpr unsigned int kCreateCmdid = 3258;
constexpr unsigned int kJoinCmdid = 3078;
constexpr unsigned int kHangupCmdid = 3255;
constexpr unsigned int kInviteCmdid = 3508;
// Command id of the raw requests, chosen by the test and set on each `ImAppRequest`, so the object
// sends it as given.
constexpr unsigned int kRawCmdid = 9001;

// Every report of the operations under test, as one line of text, in arrival order.
class CallRecorder : public ZarnImAppCallback, public zarn_test::EventLog<> {
 public:
  // A null response is logged as "<null>", so a report without a body still gives one line that
  // can be compared.
  void OnReceiveAppResponse(unsigned int taskid, int error,
                            const ImAppResponse* response) override {
    Add("app " + std::to_string(taskid) + " " + std::to_string(error) + " " +
        (response != nullptr ? response->body() : "<null>"));
  }
  void OnSendMsgResult(int error, const std::string& id) override {
    Add("msg " + std::to_string(error) + " " + id);
  }
  // Fields are joined with single spaces, so an empty ticket gives two spaces in a row: error 5
  // with no ticket and expiry 0 reads "ticket 5  0".
  void OnGetThingTicket(int error, const std::string& ticket, unsigned int expiry) override {
    Add("ticket " + std::to_string(error) + " " + ticket + " " + std::to_string(expiry));
  }
  void OnGetPublicAccountQrCode(int error, const std::string& path, unsigned int expiry) override {
    Add("qrcode " + std::to_string(error) + " " + path + " " + std::to_string(expiry));
  }
  // An empty group id leaves a trailing space, as in "create 0 2 ".
  void OnCreateImVoipRoom(int error, unsigned long roomid, const std::string& groupid) override {
    Add("create " + std::to_string(error) + " " + std::to_string(roomid) + " " + groupid);
  }
  // `std::to_string(bool)` writes 1 or 0, so a valid room ends in " 1".
  void OnReceiveZarnVoipNotify(unsigned long roomid, const std::string& groupid,
                               const std::string& from, bool valid) override {
    Add("join " + std::to_string(roomid) + " " + groupid + " " + from + " " +
        std::to_string(valid));
  }
  void OnHandupVoipComplete(int error, const std::string& binder) override {
    Add("hangup " + std::to_string(error) + " " + binder);
  }
  void OnInviteVoipComplete(int error, const std::string& groupid,
                            const std::string& callee) override {
    Add("invite " + std::to_string(error) + " " + groupid + " " + callee);
  }
  void OnAvatarUpdate(int error, const std::string& url) override {
    Add("avatar " + std::to_string(error) + " " + url);
  }
  void OnNicknameUpdate(int error, const std::string& nickname) override {
    Add("nickname " + std::to_string(error) + " " + nickname);
  }
};

using Events = std::vector<std::string>;

// "zarnclid", the seconds in decimal, then 16 lower-case hex digits.
bool IsClientMsgId(const std::string& id) {
  const std::string prefix = "zarnclid";
  // `rfind(prefix, 0)` only matches at position 0, so it checks for a leading prefix. The size
  // test needs at least one seconds digit: "zarnclid" plus "5" plus 16 hex digits is 25
  // characters, and that gives seconds "5".
  if (id.rfind(prefix, 0) != 0 || id.size() <= prefix.size() + 16) return false;
  // What lies between the prefix and the last 16 characters must be 1 to 10 decimal digits, and
  // the last 16 must be lower-case hex only.
  const std::string seconds = id.substr(prefix.size(), id.size() - prefix.size() - 16);
  const std::string hex = id.substr(id.size() - 16);
  return seconds.size() <= 10 && seconds.find_first_not_of("0123456789") == std::string::npos &&
         hex.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Builds a reply body of the given response type with `baseresponse.ret` set to `ret`, so one
// helper can give a success (0) or a server error code for any message.
template <typename Response>
std::string Reply(int ret, Response response) {
  response.mutable_baseresponse()->set_ret(ret);
  return response.SerializeAsString();
}

// A body that fails to parse counts as a test failure, but the partly filled request is still
// returned so the later checks run and report too.
template <typename Request>
Request Parse(const FakeRequest& sent) {
  Request request;
  EXPECT_TRUE(request.ParseFromString(sent.body));
  return request;
}

class ImCallsE2eTest : public ::testing::Test {
 protected:
  // The service is a process-wide singleton, so answers and recorded requests left by an earlier
  // test are cleared first.
  void SetUp() override { service().Reset(); }
  // The object stops before what the cases registered with it or with the service goes (`kept_`
  // and the recorder are members): a case that fails a wait returns with reports on their way.
  void TearDown() override {
    // `im_` stays null unless a case started or fetched the object, while the destroy call always
    // runs for `appid_`, which defaults to `kApp`.
    if (im_ != nullptr) im_->Uninit();
    DestroyImAppInterface(appid_);
  }
  FakeService& service() { return FakeService::Instance(); }
  // The order is fixed: fetch the object for the appid, initialise it on the temporary directory,
  // then register `recorder_` as its callback.
  void Start(const std::string& appid = kApp) {
    appid_ = appid;
    im_ = GetImAppInterface(appid_);
    im_->Init(dir_.path());
    im_->SetCallback(&recorder_);
  }
  // Per-appid cache folder under the temporary directory, where the account file and QR code files
  // are expected.
  std::string CacheDir() const { return dir_.path() + "/zarnim_cache/" + appid_; }
  // Keeps the service's recorded order, so index 0 is the first request sent with that command id.
  std::vector<FakeRequest> Sent(unsigned int cmdid) {
    std::vector<FakeRequest> sent;
    for (const FakeRequest& request : service().Requests(appid_)) {
      if (request.cmdid == cmdid) sent.push_back(request);
    }
    return sent;
  }
  bool WaitForSent(unsigned int cmdid, std::size_t count) {
    // Returns false if the service's wait ends before `count` requests with that id have been
    // recorded.
    return service().WaitUntil([&] { return Sent(cmdid).size() >= count; });
  }
  // Waits for the service to go idle, so later checks see every request and report that was going
  // to happen.
  void Settle() { ASSERT_TRUE(service().WaitIdle()); }
  // The names in the cache directory that begin like the QR code file's, in order.
  std::vector<std::string> QrFiles() const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(CacheDir().c_str());
    // A cache folder that does not exist yet counts as holding no QR code files.
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
      if (std::string(entry->d_name).rfind("public-account_", 0) == 0) {
        names.push_back(entry->d_name);
      }
    }
    ::closedir(dir);
    // Sorted so the comparison does not depend on the order `readdir` gives.
    std::sort(names.begin(), names.end());
    return names;
  }

  zarn_test::TempDir dir_;
  std::string appid_ = kApp;
  // Null until `Start`, or until a case fetches the object itself.
  ZarnImAppInterface* im_ = nullptr;
  CallRecorder recorder_;
  // Holds objects that registered callbacks and answer lambdas refer to, for the whole test, so
  // they outlive any report still on its way.
  zarn_test::KeptObjects kept_;
};

TEST_F(ImCallsE2eTest, TextMessageReportsItsClientIdWithTheServersCode) {
  Start();
  // The counter lives in `kept_` because the answer lambda holds a reference to it and may run
  // after the test body has returned.
  int& sends = kept_.Make<int>(0);
  service().AnswerCmdid(kApp, kTextCmdid, [&sends](const FakeRequest&) {
    zarn::SendTextResponse response;
    response.set_msgid(77);
    // The first send is answered with ret 0 and every later one with ret 5; the test waits between
    // sends, so the codes pair with "hello" and "" in that order.
    return FakeReply::Response(Reply(++sends == 1 ? 0 : 5, response));
  });
  const std::string first = im_->SendImTextMsg("peer", "hello");
  ASSERT_TRUE(recorder_.WaitForSize(1));
  const std::string second = im_->SendImTextMsg("peer", "");
  ASSERT_TRUE(recorder_.WaitForSize(2));
  Settle();
  EXPECT_TRUE(IsClientMsgId(first)) << first;
  EXPECT_TRUE(IsClientMsgId(second)) << second;
  // The random 16-hex-digit tails differ even though both ids may share the same seconds.
  EXPECT_NE(first.substr(first.size() - 16), second.substr(second.size() - 16));
  EXPECT_EQ(recorder_.Events(), (Events{"msg 0 " + first, "msg 5 " + second}));
  const auto sent = Sent(kTextCmdid);
  ASSERT_EQ(sent.size(), 2u);
  const auto text = Parse<zarn::SendTextRequest>(sent[0]);
  EXPECT_EQ(text.baserequest().tozarnimid(), "peer");
  EXPECT_EQ(text.baserequest().clientmsgid(), first);
  EXPECT_EQ(text.content(), "hello");
  // An empty text still sets the content field, so presence is checked rather than the value.
  EXPECT_TRUE(Parse<zarn::SendTextRequest>(sent[1]).has_content());
}

TEST_F(ImCallsE2eTest, IotCommandSendsTypeAndContentToThePeer) {
  Start();
  // Transport failure -7 with no reply body: the call's result is that code itself.
  service().AnswerCmdid(kApp, kIotCmdid, FakeReply::Error(-7));
  zarn_test::CaptureAppender capture(1);
  const std::string id = im_->SendImIotCmd("device-peer", "switch", "on");
  ASSERT_TRUE(recorder_.WaitForSize(1));
  Settle();
  EXPECT_EQ(recorder_.Events(), Events{"msg -7 " + id});
  // The log line names the same client id that the call returned.
  EXPECT_TRUE(capture.contains("imSendIotCmd cli_msgid=" + id));
  const auto sent = Sent(kIotCmdid);
  ASSERT_EQ(sent.size(), 1u);
  const auto command = Parse<zarn::SendIotCmdRequest>(sent[0]);
  EXPECT_EQ(command.baserequest().tozarnimid(), "device-peer");
  EXPECT_EQ(command.baserequest().clientmsgid(), id);
  EXPECT_EQ(command.type(), "switch");
  EXPECT_EQ(command.content(), "on");
}

TEST_F(ImCallsE2eTest, ClientIdsStayUniqueWithoutTheRandomSource) {
  Start();
  std::set<std::string> ids;
  {
    // Makes the random source fail for this scope, so the 50 ids must still be distinct (the set
    // keeps all 50) and well formed.
    zarn_test::ScopedRandomFailure no_random;
    for (int i = 0; i < 50; ++i) ids.insert(im_->SendImTextMsg("peer", "x"));
  }
  EXPECT_EQ(ids.size(), 50u);
  for (const std::string& id : ids) {
    EXPECT_TRUE(IsClientMsgId(id)) << id;
  }
}

TEST_F(ImCallsE2eTest, RawRequestGoesOnlyToItsRegisteredCallback) {
  Start();
  service().AnswerCmdid(kApp, kRawCmdid, FakeReply::Response("raw-answer"));
  // `other` becomes the object's callback in place of `recorder_`, and `unregistered` is never
  // registered.
  CallRecorder& other = kept_.Make<CallRecorder>();
  CallRecorder& unregistered = kept_.Make<CallRecorder>();
  im_->SetCallback(&other);
  ImAppRequest request;
  request.set_cmdid(kRawCmdid);
  request.set_url("/own/path");
  request.set_crypto_algo(1);
  request.set_body("raw-body");
  request.set_timeout(5);
  // The answer goes to the callback passed with the request, not to the object's current callback,
  // and only if that callback is registered: `recorder_` was registered by `Start`.
  const unsigned int taskid = im_->SendAppRequest(request, &recorder_);
  EXPECT_NE(taskid, 0u);
  // A request naming a callback that was never registered still gets a task id and still goes out
  // (two requests are sent), but its answer is reported to nobody.
  EXPECT_NE(im_->SendAppRequest(request, &unregistered), 0u);
  ASSERT_TRUE(recorder_.WaitForSize(1));
  Settle();
  EXPECT_EQ(recorder_.Events(), Events{"app " + std::to_string(taskid) + " 0 raw-answer"});
  EXPECT_TRUE(other.Events().empty());
  EXPECT_TRUE(unregistered.Events().empty());
  const auto sent = Sent(kRawCmdid);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].cgi, "/own/path");
  EXPECT_EQ(sent[0].body, "raw-body");
  EXPECT_EQ(sent[0].timeout, 5u);
  // Callbacks are removed by their address given as an unsigned long.
  im_->RemoveCallback(reinterpret_cast<unsigned long>(&other));
}

TEST_F(ImCallsE2eTest, CancelledRawRequestIsNeverReported) {
  Start();
  // The answer is held until the test releases it, so the cancel finds the task still open.
  service().AnswerCmdid(kApp, kRawCmdid, FakeReply::Response("late").Held());
  ImAppRequest request;
  request.set_cmdid(kRawCmdid);
  const unsigned int taskid = im_->SendAppRequest(request, &recorder_);
  // Cancelling only after the request was sent means the cancel must reach the service as a task
  // cancel.
  ASSERT_TRUE(WaitForSent(kRawCmdid, 1));
  zarn_test::CaptureAppender capture(1);
  im_->CancelAppRequest(taskid);
  EXPECT_TRUE(capture.contains("taskid = " + std::to_string(taskid)));
  EXPECT_EQ(service().Calls(FakeCall::Op::kCancelTask).size(), 1u);
  // Releasing the held answer after the cancel must still produce no report.
  service().ReleaseHeld(taskid);
  Settle();
  EXPECT_TRUE(recorder_.Events().empty());
}

// The answer is on its way (or already being reported) when the cancel comes: whatever was
// heard when the cancel returned is all that is ever heard.
TEST_F(ImCallsE2eTest, RawReplyRacingTheCancelIsNotReportedAfterTheCancelReturned) {
  Start();
  ImAppRequest request;
  request.set_cmdid(kRawCmdid);
  // Two kinds of answer, an immediate one and one marked `Early`, each tried for 100 rounds to hit
  // the race in different places.
  for (FakeReply reply : {FakeReply::Response("now"), FakeReply::Response("early").Early()}) {
    service().AnswerCmdid(kApp, kRawCmdid, reply);
    for (int round = 0; round < 100; ++round) {
      SCOPED_TRACE(round);
      // A fresh recorder each round, registered and then removed before it goes out of scope at
      // the end of the round.
      CallRecorder recorder;
      im_->SetCallback(&recorder);
      const unsigned int taskid = im_->SendAppRequest(request, &recorder);
      im_->CancelAppRequest(taskid);
      // Whatever had arrived by the time the cancel returned is the baseline; settling must add
      // nothing to it.
      const std::size_t heard = recorder.Events().size();
      Settle();
      EXPECT_EQ(recorder.Events().size(), heard);
      im_->RemoveCallback(reinterpret_cast<unsigned long>(&recorder));
    }
  }
}

// Two cancels of a request whose answer is being reported, on two threads: neither returns
// before the report has ended, whichever took the request first.
TEST_F(ImCallsE2eTest, EveryCancelOfARawRequestWaitsForItsAnswerBeingReported) {
  Start();
  service().AnswerCmdid(kApp, kRawCmdid, FakeReply::Response("now"));
  // A callback that blocks inside the report until `release` opens, with `inside` telling the test
  // that the report has begun.
  struct HeldAnswer : ZarnImAppCallback {
    void OnReceiveAppResponse(unsigned int, int, const ImAppResponse*) override {
      inside.Open();
      EXPECT_TRUE(release.Wait());
      // Noted only after the gate opens, so "report ended" marks the true end of the report.
      Note("report ended");
    }
    void Note(const char* what) {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(what);
    }
    std::vector<std::string> Order() {
      std::lock_guard<std::mutex> lock(mutex);
      return order;
    }
    std::mutex mutex;
    std::vector<std::string> order;
    zarn_test::OneWayGate inside;
    zarn_test::OneWayGate release;
  };
  HeldAnswer& held = kept_.Make<HeldAnswer>();
  im_->SetCallback(&held);
  ImAppRequest request;
  request.set_cmdid(kRawCmdid);
  const unsigned int taskid = im_->SendAppRequest(request, &held);
  // The report is now running and blocked, so both cancels start while it is in progress.
  ASSERT_TRUE(held.inside.Wait());
  std::vector<std::thread> cancels;
  for (int i = 0; i < 2; ++i) {
    cancels.emplace_back([&] {
      im_->CancelAppRequest(taskid);
      held.Note("cancel returned");
    });
  }
  // Long enough for a cancel that does not wait to return.
  service().WaitUntil([&] { return !held.Order().empty(); }, std::chrono::milliseconds(200));
  // Up to 200 ms may pass first; a cancel that did not wait would note "cancel returned" before
  // this point.
  held.release.Open();
  for (std::thread& cancel : cancels) cancel.join();
  // Both cancels must note after the report ends, whichever thread took the request first.
  EXPECT_EQ(held.Order(),
            (std::vector<std::string>{"report ended", "cancel returned", "cancel returned"}));
  // Cast to the callback base first, so the address matches the pointer given to `SetCallback`.
  im_->RemoveCallback(reinterpret_cast<unsigned long>(static_cast<ZarnImAppCallback*>(&held)));
}

TEST_F(ImCallsE2eTest, TwoTicketRequestsReportOnlyTheNewest) {
  Start();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Reset each round clears the counter's old answer rule and the recorded requests, so
    // `WaitForSent` counts from zero.
    service().Reset();
    // Recorder and counter go in `kept_` because a held answer or a lambda from this round may
    // still reach them later.
    CallRecorder& recorder = kept_.Make<CallRecorder>();
    im_->SetCallback(&recorder);
    int& sends = kept_.Make<int>(0);
    service().AnswerCmdid(kApp, kImTicketCmdid, [&sends](const FakeRequest&) {
      return ++sends == 1 ? FakeReply::Response(ImTicketReply(0, "first")).Held()
                          : FakeReply::Response(ImTicketReply(0, "second"));
    });
    // The first ticket request is answered but held; the second is sent only after the first is
    // out, so the second one replaces a request already in flight.
    im_->GetImTicket();
    ASSERT_TRUE(WaitForSent(kImTicketCmdid, 1));
    im_->GetImTicket();
    // The first answer lands before, while or after the second request replaces it.
    service().ReleaseAllHeld();
    ASSERT_TRUE(recorder.WaitForSize(1));
    Settle();
    // Only the second answer is reported, with expiry 600 as given by the reply helper.
    EXPECT_EQ(recorder.Events(), Events{"ticket 0 second 600"});
    im_->RemoveCallback(reinterpret_cast<unsigned long>(&recorder));
  }
}

TEST_F(ImCallsE2eTest, TicketFailureAndCancelAndTheTicketStaysOutOfTheLog) {
  Start();
  // Captures for the whole case, so any log line that carries the ticket text is seen.
  zarn_test::CaptureAppender capture(0);
  // Server code 5 with an empty ticket is reported as the error with empty text and expiry 0.
  service().AnswerCmdid(kApp, kImTicketCmdid, FakeReply::Response(ImTicketReply(5, "")));
  im_->GetImTicket();
  ASSERT_TRUE(recorder_.WaitForSize(1));
  service().AnswerCmdid(kApp, kImTicketCmdid,
                        FakeReply::Response(ImTicketReply(0, zarn_test::kImTicket)));
  im_->GetImTicket();
  ASSERT_TRUE(recorder_.WaitForSize(2));
  // The third request's answer is held so it can be cancelled while in flight.
  service().AnswerCmdid(kApp, kImTicketCmdid, FakeReply::Response(ImTicketReply(0, "x")).Held());
  im_->GetImTicket();
  ASSERT_TRUE(WaitForSent(kImTicketCmdid, 3));
  // The request is registered by the posted task once it has sent it: cancel until it is.
  ASSERT_TRUE(service().WaitUntil([&] {
    // Cancel is repeated until exactly one task cancel has reached the service, because an early
    // cancel finds nothing registered yet.
    im_->Cancel(IM_CANCEL_TYPE_GET_IM_TICKET);
    return service().Calls(FakeCall::Op::kCancelTask).size() == 1;
  }));
  service().ReleaseAllHeld();
  Settle();
  EXPECT_EQ(recorder_.Events(),
            (Events{"ticket 5  0", "ticket 0 " + std::string(zarn_test::kImTicket) + " 600"}));
  // The real ticket was reported to the callback but written to no log line.
  EXPECT_FALSE(capture.contains(zarn_test::kImTicket));
}

// Holds the dispatch looper, on which the calls' requests go out, inside its session time-out
// report until `Release`.
class DispatchHolder : public ZarnImAppCallback {
 public:
  // Blocks whichever thread delivers the session time-out report, here the dispatch looper, until
  // `Release`.
  void OnAppSessionTimeout() override {
    inside_.Open();
    release_.Wait();
  }
  // Bounded: false when the report did not begin.
  bool WaitInside() { return inside_.Wait(); }
  // Also lets the looper go on to the requests queued behind the report.
  void Release() { release_.Open(); }

 private:
  zarn_test::OneWayGate inside_;
  zarn_test::OneWayGate release_;
};

// A cancel that comes while a call still waits to send its request: the request never goes
// out and nothing is reported; the next call of the kind goes out and reports as usual.
TEST_F(ImCallsE2eTest, ACallCancelledBeforeItsRequestWentOutSendsNothing) {
  struct Case {
    const char* name;
    ImCancelType type;
    std::function<void(ZarnImAppInterface*)> call;
  };
  // Each call that can be cancelled, with its own cancel type; every call is also tried with the
  // cancel-all type.
  const Case cases[] = {
      {"ticket", IM_CANCEL_TYPE_GET_IM_TICKET, [](ZarnImAppInterface* im) { im->GetImTicket(); }},
      {"QR code", IM_CANCEL_TYPE_GET_PUBLIC_ACCOUNT_QRCODE,
       [](ZarnImAppInterface* im) { im->GetImPublicAccountQrcode(1); }},
      {"avatar refresh", IM_CANCEL_TYPE_REFRESH_AVATAR,
       [](ZarnImAppInterface* im) { im->RefreshImAvatar("http://pic.example/new"); }},
      {"nickname", IM_CANCEL_TYPE_UPDATE_NICKNAME,
       [](ZarnImAppInterface* im) { im->UpdateImNickname("Lamp"); }},
      {"room creation", IM_CANCEL_TYPE_CREATE_VOIP_ROOM,
       [](ZarnImAppInterface* im) { im->CreateImVoipRoom("binder"); }},
      {"hang-up", IM_CANCEL_TYPE_HANGUP_VOIP,
       [](ZarnImAppInterface* im) { im->HangupImVoip("binder", 1, "group"); }},
      {"invitation", IM_CANCEL_TYPE_INVITE_VOIP,
       [](ZarnImAppInterface* im) { im->InviteImVoip("group", "callee"); }},
  };
  Start();
  // Every request fails in transport, which each call reports without a reply to parse.
  service().AnswerOthers(kApp, [](const FakeRequest&) { return FakeReply::Error(-5); });
  for (const Case& c : cases) {
    for (ImCancelType cancel : {c.type, IM_CANCEL_TYPE_ALL}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(cancel);
      // A new holder each time, kept for the test's life because the looper thread uses it until
      // it is released.
      DispatchHolder& holder = kept_.Make<DispatchHolder>();
      im_->SetCallback(&holder);
      // The service reports one time-out notification for this app, and the holder then occupies
      // the dispatch looper.
      ASSERT_EQ(service().AppSessionTimeout(kApp), 1u);
      ASSERT_TRUE(holder.WaitInside());
      // Baselines taken while the looper is blocked, so neither count can move until `Release`.
      const std::size_t requests = service().Requests(kApp).size();
      const std::size_t reports = recorder_.Events().size();
      // The first call queues behind the blocked report; the cancel comes before it can send.
      c.call(im_);
      im_->Cancel(cancel);
      holder.Release();
      // Queued behind the cancelled one on the dispatch looper, so it shows that one's end.
      c.call(im_);
      ASSERT_TRUE(recorder_.WaitForSize(reports + 1));
      Settle();
      // Exactly one new request and one new report, both from the second call: the cancelled call
      // added neither.
      EXPECT_EQ(service().Requests(kApp).size(), requests + 1);
      EXPECT_EQ(recorder_.Events().size(), reports + 1);
      im_->RemoveCallback(reinterpret_cast<unsigned long>(&holder));
    }
  }
}

TEST_F(ImCallsE2eTest, QrcodeIsWrittenToItsFileAndThePathReported) {
  struct Case {
    std::string appid;
    std::string file;
    std::string image;
  };
  // "app-a-" and then "q" up to `size` bytes, and the Base64 form of such an id of 174 or 180.
  const auto long_id = [](std::size_t size) { return "app-a-" + std::string(size - 6, 'q'); };
  // Length check: the 15-character prefix plus 8 characters plus 4 per group gives 15+8+56×4 = 247
  // and 15+8+58×4 = 255.
  const auto long_name = [](int triples) {
    std::string name = "public-account_YXBwLWEt";
    for (int i = 0; i < triples; ++i) name += "cXFx";
    return name;
  };
  const Case cases[] = {
      {kApp, "public-account_YXBwLWNhbGxz", std::string("\x89PNG\0image", 10)},
      // Base64 "YXBwLT8/": the "/" would name a subdirectory.
      {"app-??", "public-account_YXBwLT8_", "slash"},
      {"app-empty", "public-account_YXBwLWVtcHR5", ""},
      // Names of 247 and 255 bytes, the longest a file name can have: the file keeps its name,
      // also where a temporary file named after it would be too long.
      {long_id(174), long_name(56), "long"},
      {long_id(180), long_name(58), "longer"},
      // A name of 259 bytes could not exist: the file is named by a digest of the id instead.
      {long_id(181), "public-account_md5-df8fe542e717339db367ee3d2ee7bf74", "longest"},
  };
  // Each case uses its own appid, so the object, cache folder and answers are per appid and torn
  // down at the end of the iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Start(c.appid);
    zarn_test::CaptureAppender capture(1);
    service().AnswerCmdid(c.appid, kImQrcodeCmdid, FakeReply::Response(ImQrcodeReply(c.image)));
    // Scene 7 is passed as a plain number.
    im_->GetImPublicAccountQrcode(7);
    ASSERT_TRUE(recorder_.WaitForSize(1));
    Settle();
    const std::string path = CacheDir() + "/" + c.file;
    EXPECT_EQ(recorder_.Events(), Events{"qrcode 0 " + path + " 900"});
    EXPECT_EQ(zarn_test::ReadFile(path), c.image);
    // The file is readable and writable by its owner only.
    EXPECT_EQ(zarn_test::FileMode(path), 0600);
    // The log gives the image's size in bytes but never its contents; an empty image gives "<0
    // bytes>" and has no contents to look for.
    EXPECT_TRUE(capture.contains("<" + std::to_string(c.image.size()) + " bytes>"));
    if (!c.image.empty()) {
      EXPECT_FALSE(capture.contains(c.image));
    }
    // The scene outside the enum goes out as given.
    const auto sent = Sent(kImQrcodeCmdid);
    ASSERT_EQ(sent.size(), 1u);
    // Looked for in the raw serialized body rather than in a parsed field.
    EXPECT_NE(sent[0].body.find(std::string("\x10\x07", 2)), std::string::npos);
    // The temporary file is gone.
    EXPECT_EQ(QrFiles(), std::vector<std::string>{c.file});
    im_->Uninit();
    DestroyImAppInterface(c.appid);
    // Cleared so `TearDown` does not call `Uninit` a second time on an object already destroyed
    // here.
    im_ = nullptr;
    recorder_.Clear();
    service().Reset();
  }
}

TEST_F(ImCallsE2eTest, QrcodeThatCannotBeWrittenIsReportedAsAnError) {
  Start();
  const std::string path = CacheDir() + "/public-account_YXBwLWNhbGxz";
  // A first answer writes "old" to the file, so each failure case can show whether the file was
  // replaced.
  service().AnswerCmdid(kApp, kImQrcodeCmdid, FakeReply::Response(ImQrcodeReply("old")));
  im_->GetImPublicAccountQrcode(1);
  ASSERT_TRUE(recorder_.WaitForSize(1));
  service().AnswerCmdid(kApp, kImQrcodeCmdid, FakeReply::Response(ImQrcodeReply("new")));
  const std::string folder = "/zarnim_cache/" + std::string(kApp);
  struct Case {
    const char* name;
    zarn_test::IoStep step;
    int error;
    // `path` limits the fault to paths ending in that text; the folder cases fail only on the
    // cache folder itself.
    std::string path;  // the end of the paths whose step fails; "" for every path
    const char* file;  // what the file holds after the failure
  };
  const Case cases[] = {
      {"an unwritable directory", zarn_test::IoStep::kMkstemp, EACCES, "", "old"},
      {"a full disk", zarn_test::IoStep::kWrite, ENOSPC, "", "old"},
      {"the file's sync", zarn_test::IoStep::kFsync, EIO, "", "old"},
      {"a rename refused", zarn_test::IoStep::kRename, EACCES, "", "old"},
      // Renamed into place, but a power loss may still take it: no path is reported.
      {"the folder's open", zarn_test::IoStep::kOpen, EIO, folder, "new"},
      {"the folder's sync", zarn_test::IoStep::kFsync, EIO, folder, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = recorder_.Events().size();
    {
      // The fault lasts only while the request runs and is reported, so `Settle` and the file
      // reads afterwards work normally.
      zarn_test::ScopedIoFailure failure(c.step, c.error, c.path);
      im_->GetImPublicAccountQrcode(1);
      ASSERT_TRUE(recorder_.WaitForSize(before + 1));
    }
    // Every case reports -411 with an empty path and expiry 0, even those where "new" already
    // replaced the file.
    EXPECT_EQ(recorder_.Events().back(), "qrcode -411  0");
    Settle();
    EXPECT_EQ(zarn_test::ReadFile(path), c.file);
    // No temporary file is left behind.
    EXPECT_EQ(QrFiles(), std::vector<std::string>{"public-account_YXBwLWNhbGxz"});
  }
}

TEST_F(ImCallsE2eTest, RoomsCarryTheVoipAppidAndReportTheirResults) {
  Start();
  zarn::CreateRoomResponse created;
  created.set_roomid(4242);
  created.set_groupid("group-1");
  // Create and hang-up succeed with ret 0; invite is answered with server code 9, which must reach
  // the invite report unchanged.
  service().AnswerCmdid(kApp, kCreateCmdid, FakeReply::Response(Reply(0, created)));
  zarn::JoinRoomRespesponse joined;
  joined.set_roomid(4243);
  joined.set_roomvalid(true);
  service().AnswerCmdid(kApp, kJoinCmdid, FakeReply::Response(Reply(0, joined)));
  service().AnswerCmdid(kApp, kInviteCmdid,
                        FakeReply::Response(Reply(9, zarn::VoipInviteResponse())));
  service().AnswerCmdid(kApp, kHangupCmdid,
                        FakeReply::Response(Reply(0, zarn::VoipHangUpResponse())));

  // Created before any `SetVoipAppid`, so this request carries the default VoIP appid.
  im_->CreateImVoipRoom("binder");
  ASSERT_TRUE(recorder_.WaitForSize(1));
  // Calls from here on carry "voip-own".
  im_->SetVoipAppid("voip-own");
  // A join reports through the notify callback: room 4243, the group, the caller, and valid shown
  // as 1.
  im_->JoinImVoipRoom("group-1", "caller");
  ASSERT_TRUE(recorder_.WaitForSize(2));
  im_->InviteImVoip("group-1", "callee");
  ASSERT_TRUE(recorder_.WaitForSize(3));
  // A hang-up type of -1 arrives in the unsigned request field as 2^32 − 1, which is the
  // 4294967295 checked below.
  im_->HangupImVoip("binder", -1, "group-1");
  ASSERT_TRUE(recorder_.WaitForSize(4));
  Settle();
  EXPECT_EQ(recorder_.Events(), (Events{"create 0 4242 group-1", "join 4243 group-1 caller 1",
                                        "invite 9 group-1 callee", "hangup 0 binder"}));

  const auto create = Parse<zarn::CreateRoomRequest>(Sent(kCreateCmdid).at(0));
  EXPECT_EQ(create.baserequest().appid(), kDefaultVoipAppid);
  EXPECT_EQ(create.binderzarnimid(), "binder");
  const auto join = Parse<zarn::JoinRoomRequest>(Sent(kJoinCmdid).at(0));
  EXPECT_EQ(join.baserequest().appid(), "voip-own");
  EXPECT_EQ(join.groupid(), "group-1");
  const auto invite = Parse<zarn::VoipInviteRequest>(Sent(kInviteCmdid).at(0));
  EXPECT_EQ(invite.baserequest().appid(), "voip-own");
  EXPECT_EQ(invite.groupid(), "group-1");
  EXPECT_EQ(invite.binderzarnid(), "callee");
  const auto hangup = Parse<zarn::VoipHangUpRequest>(Sent(kHangupCmdid).at(0));
  EXPECT_EQ(hangup.baserequest().appid(), "voip-own");
  EXPECT_EQ(hangup.binderzarnid(), "binder");
  EXPECT_EQ(hangup.hanguptype(), 4294967295u);
  EXPECT_EQ(hangup.groupid(), "group-1");
  EXPECT_EQ(hangup.baserequest().sdkversion(), 0u);

  // The VoIP application id lives in memory only and is the default again after a restart.
  EXPECT_EQ(zarn_test::AccountValue(CacheDir() + "/im_account.ini", "kImKeyVoipAppid"), "");
  im_->Uninit();
  // The same object is started again on the same folder, and its callback has to be set again.
  im_->Init(dir_.path());
  im_->SetCallback(&recorder_);
  im_->CreateImVoipRoom("binder");
  // The fifth report is the create made after the restart, and `Sent` index 1 is its request.
  ASSERT_TRUE(recorder_.WaitForSize(5));
  EXPECT_EQ(Parse<zarn::CreateRoomRequest>(Sent(kCreateCmdid).at(1)).baserequest().appid(),
            kDefaultVoipAppid);
}

TEST_F(ImCallsE2eTest, ANewerRoomCallReplacesThePendingOneAndCancelStopsAJoin) {
  Start();
  int& sends = kept_.Make<int>(0);
  service().AnswerCmdid(kApp, kCreateCmdid, [&sends](const FakeRequest&) {
    zarn::CreateRoomResponse created;
    // The room id is read before the counter is incremented: the first create answers room 1
    // (held), and the second answers room 2.
    created.set_roomid(sends + 1);
    const FakeReply reply = FakeReply::Response(Reply(0, created));
    return ++sends == 1 ? reply.Held() : reply;
  });
  service().AnswerCmdid(kApp, kJoinCmdid, FakeReply::Error(-3).Held());
  im_->CreateImVoipRoom("b");
  ASSERT_TRUE(WaitForSent(kCreateCmdid, 1));
  // The second create replaces the first, which is still held, so only room 2 is reported.
  im_->CreateImVoipRoom("b");
  ASSERT_TRUE(recorder_.WaitForSize(1));
  im_->JoinImVoipRoom("g", "f");
  // The join is held, so the cancel finds it in flight.
  im_->Cancel(IM_CANCEL_TYPE_JOIN_VOIP_ROOM);
  // The first create and the join.
  EXPECT_EQ(service().Calls(FakeCall::Op::kCancelTask).size(), 2u);
  service().ReleaseAllHeld();
  Settle();
  // The empty group id leaves the trailing space; neither released answer adds a report.
  EXPECT_EQ(recorder_.Events(), Events{"create 0 2 "});

  // A join that fails at the transport reports an invalid room 0.
  service().AnswerCmdid(kApp, kJoinCmdid, FakeReply::Error(-3));
  im_->JoinImVoipRoom("g", "f");
  ASSERT_TRUE(recorder_.WaitForSize(2));
  EXPECT_EQ(recorder_.Events().back(), "join 0 g f 0");
}

// Each call says so; those whose result comes through a callback also report it, at once: a
// failed room operation or ticket with the not-started code, a join with an invalid room 0.
TEST_F(ImCallsE2eTest, BeforeInitNothingIsSentAndEachCallSaysNotInit) {
  // Set by hand because `Start` would call Init: the object is fetched but never started, and
  // `TearDown` still calls its `Uninit` and destroys it.
  appid_ = kApp;
  im_ = GetImAppInterface(kApp);
  im_->SetCallback(&recorder_);
  zarn_test::CaptureAppender capture(1);
  struct Call {
    const char* name;
    std::function<void()> run;
  };
  const Call calls[] = {
      {"text", [&] { EXPECT_EQ(im_->SendImTextMsg("p", "c"), ""); }},
      // No line names a client message id that is not returned.
      {"iot",
       [&] {
         EXPECT_EQ(im_->SendImIotCmd("p", "t", "c"), "");
         // The failed call must not log a client message id at all.
         EXPECT_FALSE(capture.contains("cli_msgid="))
             << ::testing::PrintToString(capture.messages());
       }},
      {"raw", [&] { EXPECT_EQ(im_->SendAppRequest(ImAppRequest(), &recorder_), 0u); }},
      {"cancel raw", [&] { im_->CancelAppRequest(5); }},
      {"ticket", [&] { im_->GetImTicket(); }},
      {"qrcode", [&] { im_->GetImPublicAccountQrcode(0); }},
      {"voip appid", [&] { im_->SetVoipAppid("v"); }},
      {"create", [&] { im_->CreateImVoipRoom("b"); }},
      {"join", [&] { im_->JoinImVoipRoom("g", "f"); }},
      {"hangup", [&] { im_->HangupImVoip("b", 1, "g"); }},
      {"invite", [&] { im_->InviteImVoip("g", "c"); }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    capture.clear();
    call.run();
    // Cancelling a raw request before init is the one call not expected to log the not-init line.
    if (std::string(call.name) != "cancel raw") {
      EXPECT_TRUE(capture.contains("Not init, please init first!!!"));
    }
  }
  // Text, IOT, raw, cancel and VoIP appid calls report nothing; the six others report at once, in
  // the order they were called.
  const std::string no = std::to_string(kZarnImErrNotStarted);
  const Events told = {"ticket " + no + "  0", "qrcode " + no + "  0", "create " + no + " 0 ",
                       "join 0 g f 0",         "hangup " + no + " b",  "invite " + no + " g c"};
  ASSERT_TRUE(recorder_.WaitForSize(told.size()));
  EXPECT_EQ(recorder_.Events(), told);
  Settle();
  // Nothing was sent, and settling added no later report.
  EXPECT_TRUE(service().Requests(kApp).empty());
  EXPECT_EQ(recorder_.Events(), told);
}

// A result line that a continuation writes names the continuation, a lambda: its function is
// "operator()", and its tag the core object's.
TEST_F(ImCallsE2eTest, ResultLinesOfContinuationsNameTheLambda) {
  Start();
  // Every request without its own answer fails with -1, so each call reports once and writes its
  // result line.
  service().SetDefaultReply(FakeReply::Error(-1));
  struct Call {
    const char* text;
    std::function<void()> run;
  };
  const Call calls[] = {
      {"imSendTextMsg errCode=", [&] { im_->SendImTextMsg("p", "c"); }},
      {"imSendIotCmd errCode=", [&] { im_->SendImIotCmd("p", "t", "c"); }},
      {"imGetImTicket errCode=", [&] { im_->GetImTicket(); }},
      {"GetImPublicAccountQrcode errCode=", [&] { im_->GetImPublicAccountQrcode(1); }},
      {"ImApiCreateRoom errCode=", [&] { im_->CreateImVoipRoom("b"); }},
      {"ImApiJoinRoom errCode=", [&] { im_->JoinImVoipRoom("g", "f"); }},
      {"HangupImVoip errCode=", [&] { im_->HangupImVoip("b", 1, "g"); }},
      {"InviteImVoip errCode=", [&] { im_->InviteImVoip("g", "c"); }},
      {"RefreshAvatar errCode=", [&] { im_->RefreshImAvatar("https://avatar.example/a1"); }},
      {"UpdateImNickname errCode=", [&] { im_->UpdateImNickname("nick"); }},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.text);
    // A new capture for each call, so lines from earlier calls are not counted.
    zarn_test::CaptureAppender capture(1);
    recorder_.Clear();
    call.run();
    ASSERT_TRUE(recorder_.WaitForSize(1));
    std::vector<std::string> writers;
    for (const zarn_test::CapturedLine& line : capture.linesContaining(call.text)) {
      writers.push_back(line.tag + " " + line.function);
    }
    // Exactly one result line per call, written with the core object's tag and the function name
    // "operator()".
    EXPECT_EQ(writers, std::vector<std::string>{"ImAppInterfaceImpl operator()"});
  }
}

// Every operation in flight, queued or held, when the object stops: nothing is reported and
// nothing sent once Uninit has returned.
TEST_F(ImCallsE2eTest, UninitWithEverythingInFlightReportsNothingAfterwards) {
  // Held replies test a stop with every request sent and waiting; unheld ones test a stop that
  // races their answers and queued sends, 20 rounds each.
  for (bool held : {true, false}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(::testing::Message() << "held " << held << " round " << round);
      service().Reset();
      service().SetDefaultReply(held ? FakeReply::Error(-1).Held() : FakeReply::Error(-1));
      // Each round makes a new recorder in `kept_`, because a late report could reach it after the
      // round.
      CallRecorder& recorder = kept_.Make<CallRecorder>();
      ZarnImAppInterface* im = GetImAppInterface(kApp);
      im->Init(dir_.path());
      im->SetCallback(&recorder);
      im->SendImTextMsg("p", "c");
      im->SendImIotCmd("p", "t", "c");
      ImAppRequest raw;
      raw.set_cmdid(kRawCmdid);
      im->SendAppRequest(raw, &recorder);
      im->GetImTicket();
      im->GetImPublicAccountQrcode(1);
      im->CreateImVoipRoom("b");
      im->JoinImVoipRoom("g", "f");
      im->HangupImVoip("b", 1, "g");
      im->InviteImVoip("g", "c");
      if (held) {
        // Nine calls each send one request; all nine must be out, and held, before the stop.
        ASSERT_TRUE(service().WaitForRequests(kApp, 9));
      }
      im->Uninit();
      // Snapshots taken right after `Uninit` returns; releasing held answers and settling must
      // change neither.
      const std::size_t heard = recorder.Events().size();
      const std::size_t sent = service().Requests(kApp).size();
      service().ReleaseAllHeld();
      Settle();
      EXPECT_EQ(recorder.Events().size(), heard);
      EXPECT_EQ(service().Requests(kApp).size(), sent);
      if (held) {
        // With every reply held, nothing could be reported before the stop.
        EXPECT_EQ(heard, 0u);
      }
      // Destroyed each round, so the next round fetches and initialises a new object for the same
      // appid.
      DestroyImAppInterface(kApp);
    }
  }
}

}  // namespace
