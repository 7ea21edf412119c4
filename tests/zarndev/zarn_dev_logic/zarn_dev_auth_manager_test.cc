#include "zarndev/zarn_dev_logic/zarn_dev_auth_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qorv/base64.h"
#include "tests/support/capture_appender.h"
#include "tests/support/dev_login_replies.h"
#include "tests/support/event_log.h"
#include "tests/support/held_executor.h"
#include "tests/support/one_way_gate.h"
#include "tests/support/random_fault.h"
#include "tests/support/scratch_dev_account.h"
#include "tests/support/test_clock.h"
#include "tests/support/thread_sleep.h"
#include "zarn_network/fake_service.h"
#include "zarndev/qorv/singleton.h"
#include "zarndev/zarn_dev_cgi/cgi_dev_login.h"
#include "zarndev/zarn_dev_logic/zarn_dev_manager.h"
#include "zarndev/zarn_dev_logic/zarn_dev_task_manager.h"

namespace zarn_test {
namespace {

using zarn_network::FakeCall;
using zarn_network::FakeReply;
using zarn_network::FakeService;

constexpr char kSavedZarnId[] = "zid_saved";
constexpr char kSavedKey[] = "saved-auto-auth-key-\x01\x02";
constexpr char kSavedServerId[] = "saved-server-id-\x03\x04";
constexpr char kSavedToken[] = "saved-token";
constexpr char kSignature[] = "device-signature-\x05\x06";

// What the manager's three signals delivered, as text ("start 1", "ok", "failed -1").
class Listener {
 public:
  void OnStart(int value) { log_.Add("start " + std::to_string(value)); }
  void OnOk() { log_.Add("ok"); }
  void OnFailed(int code) { log_.Add("failed " + std::to_string(code)); }

  std::vector<std::string> events() const { return log_.Events(); }

 private:
  zarn_test::EventLog<> log_;
};

// How the fake service answers one login request.
struct Answer {
  enum Kind { kOk, kRet, kTransport } kind;
  int code;
  bool held;
};
Answer Ok() { return {Answer::kOk, 0, false}; }
Answer HeldOk() { return {Answer::kOk, 0, true}; }
Answer Ret(int ret) { return {Answer::kRet, ret, false}; }
Answer Transport(int error) { return {Answer::kTransport, error, false}; }

// One thing a row does, and the events it expects from it: "send <cmdid>" per request sent,
// "fail <code>" per failure the manager took, "logging out" when a time-out found a logout in
// progress, then the signals in the order emitted ("start 1" as each login request goes out), all
// joined by ", ".
struct Step {
  enum Op {
    kStart,          // StartAuth
    kAdvance,        // move the looper clock by `ms`
    kTimeout,        // a session time-out
    kLogoutTimeout,  // a session time-out while the interface says a logout is in progress
    kCancel,         // the application cancels the login
    kRelease,        // the held replies are delivered
  } op;
  std::uint32_t ms;
  const char* events;
};

// The device's saved state before a row.
struct Saved {
  const char* zarn_id;
  const char* key;  // raw automatic-login key; stored Base64
  const char* uin;
};
const Saved kSavedAll{kSavedZarnId, kSavedKey, "77"};
const Saved kSavedKeyOnly{"", kSavedKey, "77"};
const Saved kSavedIdOnly{kSavedZarnId, "", "77"};
const Saved kSavedNothing{"", "", ""};

// What the account holds after a row.
struct Keys {
  const char* zarn_id;
  const char* logged_in;
  bool new_session_keys;  // the keys of the sample reply, else the saved ones
  const char* zarn_sn;    // memory store; the result handler writes it on success
};

struct Row {
  const char* name;
  Saved saved;
  std::string signature;  // Base64 text in the start parameters
  bool random_fails;
  std::vector<Answer> answers;  // the requests' answers, in order
  std::vector<Step> steps;
  const char* sessions;  // the kinds of the sessions handed over, in order
  Keys keys;
};

class ZarnDevAuthManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Begin(kSavedAll, qorv::base64_encode(kSignature)); }
  void TearDown() override { End(); }

  // A fresh service, account, adapter and manager start, with `saved` in the account file.
  void Begin(const Saved& saved, const std::string& signature) {
    service().Reset();
    answers_.clear();
    next_answer_ = 0;
    service().AnswerOthers("", [this](const zarn_network::FakeRequest& r) { return Next(r); });
    account_.Reset("dev_account_" + std::to_string(++accounts_) + ".ini");
    account_->Set(kZarnDevKeyZarnToken, kSavedToken);
    account_->Set(kZarnDevKeyZarnServerId, qorv::base64_encode(kSavedServerId));
    account_->Set(kZarnDevKeyZarnId, saved.zarn_id);
    account_->Set(kZarnDevKeyAutoauthKey, qorv::base64_encode(saved.key));
    account_->Set(kZarnDevKeyZarnUin, saved.uin);
    account_->Commit();
    network_ = std::make_unique<ZarnDevNetwork>();
    param_.set_zarn_product_id(1234);
    param_.set_zarn_sn("SN-0001");
    param_.set_device_auth_type(2);
    param_.set_device_signature_version(7);
    param_.set_device_signature(signature);
    account_state_ = 2;
    listener_ = std::make_unique<Listener>();
    ZarnDevManager::Instance()->Init();
    manager()->Init();
    manager()->SetAccountStateReader([this] { return account_state_.load(); });
    manager()->auth_ok_signal_.connect(listener_.get(), &Listener::OnOk);
    manager()->auth_failed_signal_.connect(listener_.get(), &Listener::OnFailed);
    manager()->auth_start_signal_.connect(listener_.get(), &Listener::OnStart);
  }

  // Leaves the singleton clean: nothing of the row runs after this.
  void End() {
    manager()->Uninit();
    manager()->auth_ok_signal_.disconnect(listener_.get());
    manager()->auth_failed_signal_.disconnect(listener_.get());
    manager()->auth_start_signal_.disconnect(listener_.get());
    Settle();
    network_.reset();
    account_.Close();
  }

  static ZarnDevAuthManager* manager() { return qorv::singleton<ZarnDevAuthManager>::instance(); }
  static FakeService& service() { return FakeService::Instance(); }
  void StartAuth() {
    manager()->StartAuth(GetZarnAppInterface(), network_.get(), account_.get(), param_);
  }

  // Returns when nothing the login started is left to run: replies delivered, reply handlers
  // (default executor) and steps and result handlers (device looper) done. Every stage logs, so
  // a pass in which no line was logged and no call was made found everything idle.
  void Settle() {
    for (;;) {
      const std::size_t before = capture_.lines().size() + service().Calls().size();
      ASSERT_TRUE(service().WaitIdle());
      qorv::get_default_executor()->get_looper()->wait_idle();
      get_dev_executor()->get_looper()->wait_idle();
      if (capture_.lines().size() + service().Calls().size() == before) return;
    }
  }

  // The events since the last call, in the form of `Step::events`.
  std::string NewEvents() {
    std::vector<std::string> parts;
    const auto requests = service().Requests("");
    for (std::size_t i = seen_requests_; i < requests.size(); ++i) {
      parts.push_back("send " + std::to_string(requests[i].cmdid));
    }
    seen_requests_ = requests.size();
    const auto lines = capture_.lines();
    for (std::size_t i = seen_lines_; i < lines.size(); ++i) {
      const std::string& m = lines[i].message;
      const std::string fail = "ZarnDevAuthManager::__onAuthFail(";
      if (m.rfind(fail, 0) == 0) {
        parts.push_back("fail " + m.substr(fail.size(), m.find(')') - fail.size()));
      }
      if (m == "manual logout do not do manual auth") parts.push_back("logging out");
    }
    seen_lines_ = lines.size();
    const auto signals = listener_->events();
    for (std::size_t i = seen_signals_; i < signals.size(); ++i) parts.push_back(signals[i]);
    seen_signals_ = signals.size();
    std::string joined;
    for (const auto& p : parts) joined += (joined.empty() ? "" : ", ") + p;
    return joined;
  }

  void ForgetEvents() {
    seen_requests_ = 0;
    seen_lines_ = capture_.lines().size();
    seen_signals_ = 0;
  }

  FakeReply Next(const zarn_network::FakeRequest& request) {
    std::lock_guard<std::mutex> lock(answers_mutex_);
    if (next_answer_ >= answers_.size()) return FakeReply::Silence();
    const Answer a = answers_[next_answer_++];
    const LoginReplyParts parts = SampleLoginParts();
    FakeReply reply = a.kind == Answer::kTransport
                          ? FakeReply::Error(a.code)
                          : FakeReply::Response(LoginReply(request.cmdid, a.code, &parts));
    return a.held ? reply.Held() : reply;
  }

  void SetAnswers(const std::vector<Answer>& answers) {
    std::lock_guard<std::mutex> lock(answers_mutex_);
    answers_ = answers;
    next_answer_ = 0;
  }

  ScopedManualClock clock_;
  CaptureAppender capture_{0};
  int accounts_ = 0;
  ScratchDevAccount account_;
  std::unique_ptr<ZarnDevNetwork> network_;
  ZarnDevInitParameter param_;
  std::atomic<unsigned short> account_state_{2};
  std::unique_ptr<Listener> listener_;
  std::mutex answers_mutex_;
  std::vector<Answer> answers_;
  std::size_t next_answer_ = 0;
  std::size_t seen_requests_ = 0;
  std::size_t seen_lines_ = 0;
  std::size_t seen_signals_ = 0;
};

// The kind of a handed-over session: "init" (saved server id and uin), "reset" (every field
// present and empty), or the login that made it: "auto" (16-byte client key), "manual" (32
// bytes), "bind" (with the export id).
std::string SessionKind(const SessionInfo& s) {
  if (!s.has_genskeyclirdmkey() && s.has_serverid() && s.has_uin() && !s.has_cookie()) {
    return "init";
  }
  const bool all = s.has_genskeyclirdmkey() && s.has_genskeysvrrdmkey() &&
                   s.has_autoauthclienckey() && s.has_serverid() && s.has_cookie() && s.has_uin();
  if (all && s.has_exportid() && s.ByteSizeLong() == 14) return "reset";
  if (all && s.has_exportid()) return "bind";
  if (all && s.genskeyclirdmkey().size() == 16) return "auto";
  if (all && s.genskeyclirdmkey().size() == 32) return "manual";
  return "?";
}

std::string SessionKinds() {
  std::string kinds;
  for (const auto& s : HandedOverSessions()) kinds += (kinds.empty() ? "" : " ") + SessionKind(s);
  return kinds;
}

const Keys kFailedKeys{kSavedZarnId, "0", false, ""};

const Row kRows[] = {
    {"automatic login",
     kSavedAll,
     qorv::base64_encode(kSignature),
     false,
     {Ok()},
     {{Step::kStart, 0, "send 3022, start 1, ok"}},
     "init auto",
     {"zid_lamp_01", "1", true, ""}},
    {"manual login without a saved Zarn id",
     kSavedKeyOnly,
     qorv::base64_encode(kSignature),
     false,
     {Ok()},
     {{Step::kStart, 0, "send 3474, start 1, ok"}},
     "init reset manual",
     {"zid_lamp_01", "1", true, "SN-0001"}},
    {"binding without a saved key",
     kSavedNothing,
     qorv::base64_encode(kSignature),
     false,
     {Ok()},
     {{Step::kStart, 0, "send 3081, start 1, ok"}},
     "init reset bind",
     {"zid_lamp_01", "1", true, "SN-0001"}},
    {"binding when the uin is 0",
     {kSavedZarnId, kSavedKey, "0"},
     qorv::base64_encode(kSignature),
     false,
     {Ok()},
     {{Step::kStart, 0, "send 3081, start 1, ok"}},
     "init reset bind",
     {"zid_lamp_01", "1", true, "SN-0001"}},
    {"retries after 1, 2 and 3 seconds, then reports",
     kSavedAll,
     qorv::base64_encode(kSignature),
     false,
     {Ret(-1), Ret(-1), Ret(-1), Ret(-1)},
     {{Step::kStart, 0, "send 3022, fail -1, start 1"},
      {Step::kAdvance, 999, ""},
      {Step::kAdvance, 1, "send 3022, fail -1, start 1"},
      {Step::kAdvance, 1999, ""},
      {Step::kAdvance, 1, "send 3022, fail -1, start 1"},
      {Step::kAdvance, 2999, ""},
      {Step::kAdvance, 1, "send 3022, fail -1, start 1, failed -1"},
      {Step::kAdvance, 10000, ""}},
     "init",
     {kSavedZarnId, "0", false, ""}},
    {"a retry that succeeds",
     kSavedAll,
     qorv::base64_encode(kSignature),
     false,
     {Transport(-8), Ok()},
     {{Step::kStart, 0, "send 3022, fail -8, start 1"},
      {Step::kAdvance, 1000, "send 3022, start 1, ok"}},
     "init auto",
     {"zid_lamp_01", "1", true, ""}},
    {"-2 rebinds every second without using up the retries",
     kSavedNothing,
     qorv::base64_encode(kSignature),
     false,
     {Ret(-2), Ret(-2), Ret(-2), Ret(-2), Ret(-2), Ret(-1), Ret(-1), Ret(-1), Ret(-1)},
     {{Step::kStart, 0, "send 3081, fail -2, start 1"},
      {Step::kAdvance, 999, ""},
      {Step::kAdvance, 1, "send 3081, fail -2, start 1"},
      {Step::kAdvance, 1000, "send 3081, fail -2, start 1"},
      {Step::kAdvance, 1000, "send 3081, fail -2, start 1"},
      {Step::kAdvance, 1000, "send 3081, fail -2, start 1"},
      {Step::kAdvance, 1000, "send 3081, fail -1, start 1"},
      {Step::kAdvance, 1000, "send 3081, fail -1, start 1"},
      {Step::kAdvance, 2000, "send 3081, fail -1, start 1"},
      {Step::kAdvance, 3000, "send 3081, fail -1, start 1, failed -1"}},
     "init reset reset reset reset reset reset reset reset reset",
     {"", "0", false, ""}},
    {"-13 and -10 switch to the manual login",
     kSavedAll,
     qorv::base64_encode(kSignature),
     false,
     {Ret(-13), Ret(-10), Ret(-13), Ret(-13)},
     {{Step::kStart, 0, "send 3022, fail -13, start 1"},
      {Step::kAdvance, 1000, "send 3474, fail -10, start 1"},
      {Step::kAdvance, 2000, "send 3474, fail -13, start 1"},
      {Step::kAdvance, 3000, "send 3474, fail -13, start 1, failed -13"}},
     "init reset reset reset",
     kFailedKeys},
    {"-301 without a signature retries the kind sent last",
     kSavedIdOnly,
     "",
     false,
     {},
     {{Step::kStart, 0, "fail -301"},
      {Step::kAdvance, 1000, "fail -301"},
      {Step::kAdvance, 2000, "fail -301"},
      {Step::kAdvance, 2999, ""},
      {Step::kAdvance, 1, "fail -301, failed -301"}},
     "init",
     {kSavedZarnId, "", false, ""}},
    {"-302 with a signature that decodes to nothing",
     kSavedNothing,
     "!!!!",
     false,
     {},
     {{Step::kStart, 0, "fail -302"},
      {Step::kAdvance, 1000, "fail -302"},
      {Step::kAdvance, 2000, "fail -302"},
      {Step::kAdvance, 3000, "fail -302, failed -302"}},
     "init",
     {"", "", false, ""}},
    // The attempt is announced as it begins, though its request cannot be made and nothing goes
    // out.
    {"-303 when the random source fails",
     kSavedAll,
     qorv::base64_encode(kSignature),
     true,
     {},
     {{Step::kStart, 0, "fail -303, start 1"},
      {Step::kAdvance, 1000, "fail -303, start 1"},
      {Step::kAdvance, 2000, "fail -303, start 1"},
      {Step::kAdvance, 3000, "fail -303, start 1, failed -303"}},
     "init",
     kFailedKeys},
    {"a time-out while a request is in flight only resets the session",
     kSavedAll,
     qorv::base64_encode(kSignature),
     false,
     {HeldOk()},
     {{Step::kStart, 0, "send 3022, start 1"}, {Step::kTimeout, 0, ""}, {Step::kRelease, 0, "ok"}},
     "init reset auto",
     {"zid_lamp_01", "1", true, ""}},
    {"a time-out when logged in starts a manual login",
     kSavedAll,
     qorv::base64_encode(kSignature),
     false,
     {Ok(), Ok()},
     {{Step::kStart, 0, "send 3022, start 1, ok"}, {Step::kTimeout, 0, "send 3474, start 1, ok"}},
     "init auto reset reset manual",
     {"zid_lamp_01", "1", true, "SN-0001"}},
    {"a time-out during a logout starts no login",
     kSavedAll,
     qorv::base64_encode(kSignature),
     false,
     {Ok()},
     {{Step::kStart, 0, "send 3022, start 1, ok"},
      {Step::kLogoutTimeout, 0, "logging out"},
      {Step::kAdvance, 10000, ""}},
     "init auto reset",
     {"zid_lamp_01", "1", true, ""}},
    {"a time-out replaces the waiting retry of the same step",
     kSavedKeyOnly,
     qorv::base64_encode(kSignature),
     false,
     {Ret(-13), Ret(-13), Ok()},
     {{Step::kStart, 0, "send 3474, fail -13, start 1"},
      {Step::kTimeout, 0, "send 3474, fail -13, start 1"},
      {Step::kAdvance, 1999, ""},
      {Step::kAdvance, 1, "send 3474, start 1, ok"}},
     "init reset reset reset reset manual",
     {"zid_lamp_01", "1", true, "SN-0001"}},
    {"a time-out during the retry wait supersedes the retry",
     kSavedAll,
     qorv::base64_encode(kSignature),
     false,
     {Ret(-1), Ok()},
     {{Step::kStart, 0, "send 3022, fail -1, start 1"},
      {Step::kTimeout, 0, "send 3474, start 1, ok"},
      {Step::kAdvance, 10000, ""}},
     "init reset reset manual",
     {"zid_lamp_01", "1", true, "SN-0001"}},
    {"a failing time-out login goes on with the one retry schedule",
     kSavedAll,
     qorv::base64_encode(kSignature),
     false,
     {Ret(-1), Ret(-1), Ret(-1), Ret(-1)},
     {{Step::kStart, 0, "send 3022, fail -1, start 1"},
      {Step::kTimeout, 0, "send 3474, fail -1, start 1"},
      {Step::kAdvance, 1999, ""},
      {Step::kAdvance, 1, "send 3474, fail -1, start 1"},
      {Step::kAdvance, 3000, "send 3474, fail -1, start 1, failed -1"},
      {Step::kAdvance, 10000, ""}},
     "init reset reset reset reset",
     kFailedKeys},
    {"a cancelled login neither retries nor reports",
     kSavedAll,
     qorv::base64_encode(kSignature),
     false,
     {HeldOk()},
     {{Step::kStart, 0, "send 3022, start 1"},
      {Step::kCancel, 0, ""},
      {Step::kRelease, 0, ""},
      {Step::kAdvance, 10000, ""}},
     "init",
     {kSavedZarnId, "", false, ""}},
    {"a cancel in the retry wait drops the retry, and a new start logs in",
     kSavedAll,
     qorv::base64_encode(kSignature),
     false,
     {Transport(-8), Ok()},
     {{Step::kStart, 0, "send 3022, fail -8, start 1"},
      {Step::kAdvance, 300, ""},
      {Step::kCancel, 0, ""},
      {Step::kAdvance, 10000, ""},
      {Step::kStart, 0, "send 3022, start 1, ok"}},
     "init init auto",
     {"zid_lamp_01", "1", true, ""}},
    {"a cancel drops the rebinding that -2 asked for",
     kSavedNothing,
     qorv::base64_encode(kSignature),
     false,
     {Ret(-2), Ret(-2)},
     {{Step::kStart, 0, "send 3081, fail -2, start 1"},
      {Step::kCancel, 0, ""},
      {Step::kAdvance, 10000, ""}},
     "init reset",
     {"", "0", false, ""}},
    {"a time-out after a cancel logs in manually",
     kSavedAll,
     qorv::base64_encode(kSignature),
     false,
     {Ret(-1), Ok()},
     {{Step::kStart, 0, "send 3022, fail -1, start 1"},
      {Step::kCancel, 0, ""},
      {Step::kTimeout, 0, "send 3474, start 1, ok"},
      {Step::kAdvance, 10000, ""}},
     "init reset reset manual",
     {"zid_lamp_01", "1", true, "SN-0001"}},
};

TEST_F(ZarnDevAuthManagerTest, LoginRunsAsTheTableSays) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    End();
    Begin(row.saved, row.signature);
    SetAnswers(row.answers);
    ForgetEvents();
    std::optional<ScopedRandomFailure> random_failure;
    if (row.random_fails) random_failure.emplace();
    for (const Step& step : row.steps) {
      switch (step.op) {
        case Step::kStart:
          StartAuth();
          break;
        case Step::kAdvance:
          clock_.advance(step.ms);
          break;
        case Step::kTimeout:
          manager()->OnSessionTimeout();
          break;
        case Step::kLogoutTimeout:
          account_state_ = 4;
          manager()->OnSessionTimeout();
          break;
        case Step::kCancel:
          ZarnDevTaskManager::Instance()->CancelRun(ZarnDevCancelType_Login);
          break;
        case Step::kRelease:
          service().ReleaseAllHeld();
          break;
      }
      Settle();
      EXPECT_EQ(NewEvents(), step.events) << "after step " << (&step - row.steps.data());
    }
    random_failure.reset();
    EXPECT_EQ(SessionKinds(), row.sessions);

    ZarnDevAccount saved(account_.path());
    const LoginReplyParts parts = SampleLoginParts();
    EXPECT_EQ(saved.Get(kZarnDevKeyZarnId), row.keys.zarn_id);
    EXPECT_EQ(account_->Get(kZarnDevKeyLoggedIn), row.keys.logged_in);
    EXPECT_EQ(account_->Get(kZarnDevKeyZarnSn), row.keys.zarn_sn);
    if (row.keys.new_session_keys) {
      EXPECT_EQ(saved.Get(kZarnDevKeyAutoauthKey), qorv::base64_encode(parts.auth.autoauthkey()));
      EXPECT_EQ(saved.Get(kZarnDevKeyZarnUin), std::to_string(parts.auth.uin()));
      EXPECT_EQ(saved.Get(kZarnDevKeyZarnServerId), qorv::base64_encode(parts.auth.serverid()));
      EXPECT_EQ(saved.Get(kZarnDevKeyZarnToken), parts.auth.thirdtoken());
    } else {
      EXPECT_EQ(saved.Get(kZarnDevKeyAutoauthKey), qorv::base64_encode(row.saved.key));
      EXPECT_EQ(saved.Get(kZarnDevKeyZarnUin), row.saved.uin);
      EXPECT_EQ(saved.Get(kZarnDevKeyZarnServerId), qorv::base64_encode(kSavedServerId));
      EXPECT_EQ(saved.Get(kZarnDevKeyZarnToken), kSavedToken);
    }
  }
}

TEST_F(ZarnDevAuthManagerTest, StartAuthHandsOverTheSavedSession) {
  StartAuth();
  Settle();
  const auto sessions = HandedOverSessions();
  ASSERT_FALSE(sessions.empty());
  SessionInfo init;
  init.set_serverid(kSavedServerId);
  init.set_uin(77);
  EXPECT_EQ(sessions[0].SerializeAsString(), init.SerializeAsString());
}

TEST_F(ZarnDevAuthManagerTest, StartAuthBeforeInitOnlyHandsOverTheSession) {
  manager()->Uninit();  // forgets the executor that SetUp's Init took
  StartAuth();
  Settle();
  clock_.advance(10000);
  Settle();
  EXPECT_EQ(SessionKinds(), "init");
  EXPECT_TRUE(service().Requests().empty());
  EXPECT_TRUE(listener_->events().empty());
}

TEST_F(ZarnDevAuthManagerTest, SessionTimeoutBeforeStartAuthDoesNothing) {
  manager()->OnSessionTimeout();
  Settle();
  EXPECT_TRUE(service().Calls(FakeCall::Op::kAppUpdateSession).empty());
  EXPECT_TRUE(service().Requests().empty());
}

// A session time-out calls out (the network library, the interface's account-state reader, the
// cancel registry, the looper) with no lock of the manager held: the application thread's
// `StartAuth` goes through while the reader runs. `Uninit` still waits for that time-out, which
// uses the reader and the application object it copied.
TEST_F(ZarnDevAuthManagerTest, SessionTimeoutCallsOutWithNoLockHeld) {
  StartAuth();
  Settle();
  OneWayGate reading;
  OneWayGate release;
  manager()->SetAccountStateReader([&] {
    reading.Open();
    // Longer than the waits below, which must end first, whatever they find.
    release.Wait(std::chrono::minutes(1));
    return account_state_.load();
  });
  std::thread timeout([] { manager()->OnSessionTimeout(); });
  ASSERT_TRUE(reading.Wait());

  std::atomic<bool> started{false};
  std::thread app([&] {
    StartAuth();
    started = true;
  });
  const bool started_while_reading = service().WaitUntil([&] { return started.load(); });

  std::atomic<pid_t> uninit_tid{0};
  std::atomic<bool> uninit_returned{false};
  std::thread uninit([&] {
    uninit_tid = CurrentThreadId();
    manager()->Uninit();
    uninit_returned = true;
  });
  ASSERT_TRUE(service().WaitUntil([&] { return uninit_tid.load() != 0; }));
  // Its wait for the time-out; the gate's condition is the only one it waits on meanwhile.
  const bool uninit_waited = WaitUntilAsleep(uninit_tid, kAnyCondition) && !uninit_returned;
  release.Open();
  timeout.join();
  app.join();
  uninit.join();
  EXPECT_TRUE(started_while_reading);
  EXPECT_TRUE(uninit_waited);
}

// The request unit confirms every success in the account before it reports it; a success the
// account contradicts (here: changed while the result waits for the looper) is not left hanging
// in phase 1 but retried as a failure.
TEST_F(ZarnDevAuthManagerTest, SuccessThatTheAccountDoesNotConfirmIsRetried) {
  SetAnswers({HeldOk(), Ok()});
  ForgetEvents();
  StartAuth();
  Settle();
  EXPECT_EQ(NewEvents(), "send 3022, start 1");
  {
    HeldExecutor held(get_dev_executor());
    service().ReleaseAllHeld();
    ASSERT_TRUE(service().WaitIdle());
    // The reply handler has confirmed the login and queued the result behind `held`.
    qorv::get_default_executor()->get_looper()->wait_idle();
    EXPECT_EQ(account_->Get(kZarnDevKeyLoggedIn), "1");
    account_->Set(kZarnDevKeyLoggedIn, "0");
  }
  Settle();
  EXPECT_EQ(NewEvents(), "fail -304");
  clock_.advance(1000);
  Settle();
  EXPECT_EQ(NewEvents(), "send 3022, start 1, ok");
}

// Uninit with a retry scheduled and a reply whose handler is about to run: after it returns the
// account and the adapter are deleted, and nothing may touch them (AddressSanitizer).
TEST_F(ZarnDevAuthManagerTest, UninitLeavesNothingThatUsesTheAccountOrTheAdapter) {
  SetAnswers({Ret(-1), HeldOk()});
  ForgetEvents();
  StartAuth();
  Settle();
  EXPECT_EQ(NewEvents(), "send 3022, fail -1, start 1");  // a retry waits for 1000 ms
  manager()->OnSessionTimeout();                          // starts a manual login now
  Settle();
  EXPECT_EQ(NewEvents(), "send 3474, start 1");
  const std::size_t sessions = HandedOverSessions().size();
  {
    HeldExecutor held(qorv::get_default_executor());
    service().ReleaseAllHeld();
    ASSERT_TRUE(service().WaitIdle());  // the reply's handler waits behind `held`
    manager()->Uninit();
    network_.reset();
    account_.Close();
  }
  clock_.advance(10000);
  Settle();
  manager()->OnSessionTimeout();
  Settle();
  EXPECT_EQ(NewEvents(), "");
  EXPECT_EQ(HandedOverSessions().size(), sessions);
}

// Uninit while a result waits for the looper: the result handler runs after the pointers were
// forgotten and must neither use them nor report.
TEST_F(ZarnDevAuthManagerTest, UninitDropsAResultThatWaitsForTheLooper) {
  SetAnswers({HeldOk()});
  ForgetEvents();
  StartAuth();
  Settle();
  EXPECT_EQ(NewEvents(), "send 3022, start 1");
  HeldExecutor held(get_dev_executor());
  service().ReleaseAllHeld();
  ASSERT_TRUE(service().WaitIdle());
  qorv::get_default_executor()->get_looper()->wait_idle();  // the result is queued behind `held`
  std::thread uninit([] { manager()->Uninit(); });
  ASSERT_TRUE(service().WaitUntil(
      [this] { return capture_.contains("account, adapter and application object forgotten"); }));
  // Uninit now waits for the looper; the result runs first.
  held.Release();
  uninit.join();
  network_.reset();
  account_.Close();
  Settle();
  EXPECT_EQ(NewEvents(), "");
}

// No log line of a whole login, at the most detailed level, shows a credential or session key
// in any of its usual encodings.
TEST_F(ZarnDevAuthManagerTest, NoSecretAppearsInAnyLogLine) {
  struct Flow {
    const char* name;
    Saved saved;
  };
  const Flow flows[] = {
      {"automatic login", kSavedAll}, {"manual login", kSavedKeyOnly}, {"binding", kSavedNothing}};
  const LoginReplyParts parts = SampleLoginParts();
  for (const Flow& flow : flows) {
    SCOPED_TRACE(flow.name);
    End();
    capture_.clear();
    Begin(flow.saved, qorv::base64_encode(kSignature));
    SetAnswers({Ok()});
    ForgetEvents();
    StartAuth();
    Settle();
    EXPECT_EQ(listener_->events(), (std::vector<std::string>{"start 1", "ok"}));
    std::vector<std::string> secrets = {kSavedKey,
                                        kSavedServerId,
                                        kSignature,
                                        parts.auth.autoauthkey(),
                                        parts.auth.serverid(),
                                        parts.auth.thirdtoken(),
                                        parts.auth.genskeysvrrdmkey(),
                                        parts.auth.autoauthclienckey(),
                                        parts.auth.cookie()};
    for (const auto& session : HandedOverSessions()) {
      if (!session.genskeyclirdmkey().empty()) secrets.push_back(session.genskeyclirdmkey());
    }
    const auto lines = capture_.lines();
    ASSERT_FALSE(lines.empty());
    for (const std::string& secret : secrets) {
      const std::string forms[] = {secret, qorv::base64_encode(secret), vexo::hex(secret)};
      for (const std::string& form : forms) {
        for (const auto& line : lines) {
          EXPECT_EQ(line.message.find(form), std::string::npos)
              << "secret " << vexo::hex(secret) << " in: " << line.message;
        }
      }
    }
    // The token's log form.
    EXPECT_TRUE(capture_.contains("result.zarn_token = <" +
                                  std::to_string(parts.auth.thirdtoken().size()) + " bytes>"));
  }
}

}  // namespace
}  // namespace zarn_test
