#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/zarn_result_codes.h"
#include "qorv/executor.h"
#include "qorv/ini_file.h"
#include "tests/support/capture_appender.h"
#include "tests/support/dev_callback_recorder.h"
#include "tests/support/dev_login_replies.h"
#include "tests/support/event_log.h"
#include "tests/support/held_executor.h"
#include "tests/support/io_fault.h"
#include "tests/support/log_line_hold.h"
#include "tests/support/one_way_gate.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"
#include "vexo/logger.h"
#include "zarn_dev.pb.h"
#include "zarn_network/fake_service.h"
#include "zarndev/qorv/log_level.h"
#include "zarndev/qorv/singleton.h"
#include "zarndev/qorv/zarn_log.h"
#include "zarndev/zarn_dev_interface/zarn_dev_interface_impl.h"
#include "zarndev/zarn_dev_logic/zarn_dev_auth_manager.h"
#include "zarndev/zarn_dev_logic/zarn_dev_manager.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakePushFilter;
using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;
using zarn_test::DevEvent;
using zarn_test::kBindIotCmdid;
using zarn_test::kLogoutCmdid;
using zarn_test::kManualAuthCmdid;
using zarn_test::LogoutReply;

constexpr char kAppCgi[] = "/device/app";

ZarnDevRequest AppRequest(const std::string& body) {
  ZarnDevRequest request;
  request.set_cmdid(2001);
  request.set_url(kAppCgi);
  request.set_crypto_algo(3);
  request.set_nettype(9);
  request.set_body(body);
  return request;
}

// Each of `texts` begins one line, written as `Init`'s own in the interface's source file, as
// the system's log texts give it, whichever step of the start writes it.
void ExpectInitLines(const zarn_test::CaptureAppender& capture,
                     std::initializer_list<const char*> texts) {
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const std::vector<zarn_test::CapturedLine> lines = capture.linesContaining(text);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message.rfind(text, 0), 0u) << lines[0].message;
    EXPECT_EQ(lines[0].function, "Init");
    EXPECT_NE(lines[0].file.find("zarn_dev_interface/zarn_dev_interface."), std::string::npos)
        << lines[0].file;
  }
}

class ZarnDevInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service().Reset();
    parts_ = zarn_test::SampleLoginParts();
    param_ = zarn_test::MakeDevInitParameter(dir_.path());
    dev_ = GetZarnDevInterface();
    dev_->SetCallback(&recorder_);
  }
  void TearDown() override { DestroyZarnDevInterface(dev_); }

  static FakeService& service() { return FakeService::Instance(); }

  std::string WorkDir() const { return dir_.path() + "/zarn_cache/" + param_.zarn_sn(); }
  std::string AccountFile() const { return WorkDir() + "/dev_account.ini"; }
  std::string Saved(const char* key) const {
    qorv::IniFile file;
    file.open(AccountFile());
    return file.get(key, "");
  }
  static std::size_t Sent(unsigned int cmdid) {
    const std::vector<FakeRequest> requests = service().Requests("");
    return std::count_if(requests.begin(), requests.end(),
                         [cmdid](const FakeRequest& r) { return r.cmdid == cmdid; });
  }

  void AnswerLogin(unsigned int cmdid) {
    service().AnswerCmdid("", cmdid, FakeReply::Response(zarn_test::LoginReply(cmdid, 0, &parts_)));
  }
  // Starts the device and logs it in: with the IoT binding while no keys are saved, else with
  // the manual login.
  void StartAndLogIn() {
    dev_->Init(param_);
    AnswerLogin(kBindIotCmdid);
    AnswerLogin(kManualAuthCmdid);
    const std::size_t logins = recorder_.Events(DevEvent::Kind::kLogin).size();
    dev_->StartDevLogin();
    ASSERT_TRUE(recorder_.WaitFor(DevEvent::Kind::kLogin, logins + 1));
    ASSERT_EQ(recorder_.Events(DevEvent::Kind::kLogin).back().code, 0);
    ASSERT_EQ(dev_->GetAccountState(), 2);
  }

  // Lets every report, reply handler and device work item that is due run to its end, so that
  // "nothing happened" can be asserted.
  void Settle() {
    for (int hop = 0; hop < 3; ++hop) {
      ASSERT_TRUE(service().WaitIdle());
      qorv::get_default_executor()->get_looper()->wait_idle();
      if (qorv::executor* exec = ZarnDevManager::Instance()->executor()) {
        exec->get_looper()->wait_idle();
      }
    }
  }

  // Moves the looper clock on a second at a time until `count` requests of `cmdid` went out.
  bool AdvanceUntilSent(unsigned int cmdid, std::size_t count) {
    return service().WaitUntil([&] {
      if (Sent(cmdid) >= count) return true;
      clock_.advance(1000);
      return false;
    });
  }

  zarn_test::ScopedManualClock clock_;
  zarn_test::TempDir dir_;
  zarn_test::DevCallbackRecorder recorder_;
  zarn_test::LoginReplyParts parts_;
  ZarnDevInitParameter param_;
  ZarnDevInterface* dev_ = nullptr;
};

TEST_F(ZarnDevInterfaceTest, FirstStartMakesTheDeviceIdAndTheSecondKeepsIt) {
  {
    zarn_test::CaptureAppender made(1);
    dev_->Init(param_);
    EXPECT_TRUE(made.contains("Init(), generate device_id = <64 bytes>"));
    ExpectInitLines(made, {"Init(), zarnid = ", "Init(), generate device_id = "});
    EXPECT_FALSE(made.contains(Saved("kZarnDevKeyDeviceId")));
  }
  const std::string device_id = Saved("kZarnDevKeyDeviceId");
  EXPECT_EQ(device_id.size(), 64u);
  EXPECT_EQ(device_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(dev_->GetAccountState(), 3);
  EXPECT_EQ(Saved("kZarnDevKeyWorkDirectory"), WorkDir());
  EXPECT_EQ(Saved("kZarnDevKeyZarnToken"), param_.zarn_token());
  // The work directory and the account file hold credentials: owner only.
  EXPECT_EQ(zarn_test::FileMode(WorkDir()), 0700);
  EXPECT_EQ(zarn_test::FileMode(AccountFile()), 0600);
  dev_->Uninit();
  // The per-run values never reach the file.
  const std::string file = zarn_test::ReadFile(AccountFile());
  for (const char* key : {"kZarnDevKeyZarnSn", "kZarnDevKeyZarnProductId",
                          "kZarnDevKeyZarnClientVer", "kZarnDevKeyLoggedIn"}) {
    EXPECT_EQ(file.find(key), std::string::npos) << key;
  }

  // A saved Zarn id makes the state 0 at the next start.
  {
    qorv::IniFile account;
    account.open(AccountFile());
    account.set("kZarnDevKeyZarnId", "zid_saved");
    ASSERT_TRUE(account.commit());
  }
  zarn_test::CaptureAppender capture(1);
  dev_->Init(param_);
  // The device id names the device to the server: the log has its length only.
  EXPECT_TRUE(capture.contains("Init(), get device_id = <64 bytes>"));
  EXPECT_FALSE(capture.contains(device_id));
  ExpectInitLines(capture, {"Init(), zarnid = zid_saved", "Init(), get device_id = "});
  EXPECT_EQ(Saved("kZarnDevKeyDeviceId"), device_id);
  EXPECT_EQ(dev_->GetAccountState(), 0);
  EXPECT_EQ(dev_->GetZarnId(), "zid_saved");
}

TEST_F(ZarnDevInterfaceTest, BrokenStartParametersStartNothing) {
  struct Case {
    const char* name;
    std::string start_conf;
    std::string sn;
  };
  StartConfig below;
  below.set_filedir(dir_.path() + "/files");
  const std::string good_conf = below.SerializeAsString();
  StartConfig relative;
  relative.set_filedir("relative/files");
  StartConfig zero_byte;
  zero_byte.set_filedir(dir_.path() + std::string("/a\0b", 4));
  const Case cases[] = {
      {"unparsable StartConf", "\xff\xff\xff", "sn-0001"},
      // An empty StartConf parses, with an empty FileDir.
      {"empty StartConf", "", "sn-0001"},
      {"relative FileDir", relative.SerializeAsString(), "sn-0001"},
      {"FileDir with a zero byte", zero_byte.SerializeAsString(), "sn-0001"},
      {"dot dot", good_conf, ".."},
      {"escape", good_conf, "../../escaped"},
      {"escape after a component", good_conf, "a/../../x"},
      {"zero byte", good_conf, std::string("sn\0/../x", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZarnDevInitParameter param = param_;
    param.set_start_conf(c.start_conf);
    param.set_zarn_sn(c.sn);
    {
      zarn_test::CaptureAppender capture(5);
      dev_->Init(param);
      ExpectInitLines(capture, {"Assertion failed: ("});
    }
    EXPECT_EQ(dev_->GetAccountState(), 0);
    EXPECT_EQ(dev_->SendDevRequest(AppRequest("x")), 0u);
    dev_->StartDevLogin();
    dev_->Logout();
    dev_->Uninit();
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
    EXPECT_TRUE(service().Calls().empty());
  }
  // Nothing was left half started: good parameters start the device.
  dev_->Init(param_);
  EXPECT_EQ(service().Calls(FakeCall::Op::kAppInit).size(), 1u);
  EXPECT_EQ(dev_->GetAccountState(), 3);
}

TEST_F(ZarnDevInterfaceTest, SerialNumbersThatStayInsideTheCacheDirectoryAreAccepted) {
  struct Case {
    const char* sn;
    const char* work_dir;  // below the file directory
  };
  const Case cases[] = {
      {"", "/zarn_cache/"},
      {".", "/zarn_cache/."},
      {"a/b", "/zarn_cache/a/b"},
      {"a/../b", "/zarn_cache/a/../b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sn);
    dev_->Init(zarn_test::MakeDevInitParameter(dir_.path(), c.sn));
    EXPECT_EQ(dev_->GetAccountState(), 3);
    qorv::IniFile account;
    ASSERT_TRUE(account.open(dir_.path() + c.work_dir + "/dev_account.ini"));
    EXPECT_EQ(account.get("kZarnDevKeyDeviceId", "").size(), 64u);
    dev_->Uninit();
  }
}

TEST_F(ZarnDevInterfaceTest, AWorkDirectoryThatCannotBeMadeIsSaid) {
  zarn_test::CaptureAppender capture(4);
  // A regular file where the file directory should be: nothing can be created below it.
  std::ofstream(dir_.file("plain")) << "x";
  dev_->Init(zarn_test::MakeDevInitParameter(dir_.file("plain")));
  EXPECT_TRUE(capture.contains("the work directory " + dir_.file("plain") +
                               "/zarn_cache/sn-0001 cannot be used"));
  EXPECT_TRUE(capture.contains("dev_account.ini failed: "));
  // It runs from memory all the same.
  EXPECT_EQ(dev_->GetAccountState(), 3);
}

// The work directory holds the device's token and keys: one that is there already, left open to
// others, is made the user's alone. Also when making it answers that it cannot (as a library may
// for a directory that is there), the device keeps its account in it.
TEST_F(ZarnDevInterfaceTest, AWorkDirectoryThatIsThereAlreadyIsUsedAndMadeOwnerOnly) {
  for (bool mkdir_fails : {false, true}) {
    SCOPED_TRACE(mkdir_fails ? "mkdir fails" : "mkdir works");
    std::filesystem::create_directories(WorkDir());
    ASSERT_EQ(::chmod(WorkDir().c_str(), 0755), 0);
    zarn_test::CaptureAppender capture(4);
    {
      std::optional<zarn_test::ScopedIoFailure> failure;
      if (mkdir_fails) failure.emplace(zarn_test::IoStep::kMkdir, EACCES);
      dev_->Init(param_);
    }
    EXPECT_FALSE(capture.contains("cannot be used"))
        << ::testing::PrintToString(capture.messages());
    EXPECT_EQ(zarn_test::FileMode(WorkDir()), 0700);
    dev_->Uninit();
    EXPECT_EQ(Saved("kZarnDevKeyDeviceId").size(), 64u);
  }
}

// Not started, the device sends nothing; only the login and the logout answer, on the looper.
TEST_F(ZarnDevInterfaceTest, OperationsBeforeInitAndAfterUninitSendNothing) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before Init" : "after Uninit");
    service().Reset();
    recorder_.Clear();
    EXPECT_EQ(dev_->SendDevRequest(AppRequest("x")), 0u);
    dev_->StartDevLogin();
    dev_->Logout();
    ASSERT_TRUE(recorder_.WaitFor(DevEvent::Kind::kLogout));
    const std::vector<DevEvent> told = recorder_.Events();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].kind, DevEvent::Kind::kLogin);
    EXPECT_EQ(told[1].kind, DevEvent::Kind::kLogout);
    for (const DevEvent& event : told) EXPECT_EQ(event.code, kZarnDevErrNotStarted);
    dev_->SetProxyInfo("proxy");
    dev_->CancelDevRequest(7);
    dev_->Cancel(ZarnDevCancelType_All);
    EXPECT_EQ(dev_->GetToken(), "");
    EXPECT_EQ(dev_->GetZarnId(), "");
    EXPECT_EQ(dev_->GetRealUin(), 0u);
    Settle();
    EXPECT_TRUE(service().Requests().empty());
    EXPECT_TRUE(service().Calls(FakeCall::Op::kAppSetProxyInfo).empty());
    EXPECT_EQ(recorder_.Events().size(), 2u);
    if (round == 0) {
      EXPECT_EQ(dev_->GetAccountState(), 0);
      dev_->Init(param_);
      dev_->Uninit();
    }
  }
}

TEST_F(ZarnDevInterfaceTest, InitTwiceChangesNothingAndUninitWithoutInitOnlyLogs) {
  dev_->Uninit();
  EXPECT_TRUE(service().Calls().empty());
  dev_->Init(param_);
  const std::size_t calls = service().Calls().size();
  ZarnDevInitParameter other = zarn_test::MakeDevInitParameter(dir_.path(), "other-sn");
  dev_->Init(other);
  EXPECT_EQ(service().Calls().size(), calls);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/zarn_cache/other-sn"));
}

// The login manager outlives every start; once `Uninit` has returned its signals no longer reach
// the interface, which would otherwise take a login result of nobody's start as its own.
TEST_F(ZarnDevInterfaceTest, UninitLeavesTheLoginManagersSignals) {
  dev_->Init(param_);
  dev_->Uninit();
  const std::uint16_t state = dev_->GetAccountState();
  ZarnDevAuthManager* auth = qorv::singleton<ZarnDevAuthManager>::instance();
  auth->auth_failed_signal_.emit(-5);
  auth->auth_ok_signal_.emit();
  EXPECT_TRUE(recorder_.Events().empty());
  EXPECT_EQ(dev_->GetAccountState(), state);
}

TEST_F(ZarnDevInterfaceTest, LoginFailureIsReportedAfterTheRetries) {
  dev_->Init(param_);
  service().AnswerCmdid("", kBindIotCmdid, FakeReply::Error(-8));
  dev_->StartDevLogin();
  EXPECT_EQ(dev_->GetAccountState(), 1);
  ASSERT_TRUE(AdvanceUntilSent(kBindIotCmdid, 4));
  ASSERT_TRUE(recorder_.WaitFor(DevEvent::Kind::kLogin));
  EXPECT_EQ(recorder_.Events(DevEvent::Kind::kLogin)[0].code, -8);
  EXPECT_EQ(dev_->GetAccountState(), 0);
  EXPECT_EQ(Sent(kBindIotCmdid), 4u);
}

TEST_F(ZarnDevInterfaceTest, LogoutReportsItsCodeAndClearsTheZarnId) {
  struct Case {
    const char* name;
    FakeReply reply;
    int code;
    int state;
  };
  const Case cases[] = {
      {"success", FakeReply::Response(LogoutReply(0)), 0, 0},
      {"refused", FakeReply::Response(LogoutReply(-1)), -1, 4},
      {"transport error", FakeReply::Error(-8), -8, 4},
      {"unreadable", FakeReply::Garbage(), 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAndLogIn();
    ASSERT_FALSE(Saved("kZarnDevKeyZarnId").empty());
    service().AnswerCmdid("", kLogoutCmdid, c.reply);
    const std::size_t logouts = recorder_.Events(DevEvent::Kind::kLogout).size();
    dev_->Logout();
    ASSERT_TRUE(recorder_.WaitFor(DevEvent::Kind::kLogout, logouts + 1));
    EXPECT_EQ(recorder_.Events(DevEvent::Kind::kLogout).back().code, c.code);
    EXPECT_EQ(dev_->GetAccountState(), c.state);
    EXPECT_EQ(Saved("kZarnDevKeyZarnId"), "");
    dev_->Uninit();
  }
}

// Without a network object nothing can be sent; the login and the logout still come to an end
// that the application hears of, instead of waiting for a reply that never comes.
TEST_F(ZarnDevInterfaceTest, ADeviceThatCannotSendReportsItsLoginAndLogoutAsNotSent) {
  struct Case {
    const char* name;
    bool logout;
    std::size_t attempts;
    int state;
  };
  const Case cases[] = {
      {"login, after the retries", false, 4, 0},
      {"logout", true, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service().Reset();
    service().SetCreateFails(true);
    zarn_test::CaptureAppender capture(1);
    dev_->Init(param_);
    const DevEvent::Kind kind = c.logout ? DevEvent::Kind::kLogout : DevEvent::Kind::kLogin;
    const std::size_t before = recorder_.Events(kind).size();
    if (c.logout) {
      dev_->Logout();
    } else {
      dev_->StartDevLogin();
    }
    ASSERT_TRUE(service().WaitUntil([&] {
      if (recorder_.Events(kind).size() > before) return true;
      clock_.advance(1000);
      return false;
    }));
    EXPECT_EQ(recorder_.Events(kind).back().code, kZarnDevErrNotSent);
    EXPECT_EQ(dev_->GetAccountState(), c.state);
    std::size_t attempts = 0;
    for (const std::string& m : capture.messages()) {
      attempts += m == "get resp: error = " + std::to_string(kZarnDevErrNotSent);
    }
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_TRUE(service().Requests().empty());
    dev_->Uninit();
  }
}

TEST_F(ZarnDevInterfaceTest, ACancelledLogoutReportsNothingAndASecondOneReplacesIt) {
  StartAndLogIn();
  int logouts = 0;
  service().AnswerCmdid("", kLogoutCmdid, [&logouts](const FakeRequest&) {
    return ++logouts == 3 ? FakeReply::Response(LogoutReply(0))
                          : FakeReply::Response(LogoutReply(0)).Held();
  });
  dev_->Logout();
  Settle();  // the logout request is out and registered
  ASSERT_EQ(Sent(kLogoutCmdid), 1u);
  dev_->Cancel(ZarnDevCancelType_Logout);
  EXPECT_EQ(service().Calls(FakeCall::Op::kCancelTask).size(), 1u);
  service().ReleaseAllHeld();
  Settle();
  EXPECT_TRUE(recorder_.Events(DevEvent::Kind::kLogout).empty());
  EXPECT_EQ(dev_->GetAccountState(), 4);
  EXPECT_EQ(Saved("kZarnDevKeyZarnId"), parts_.acct.username());

  // A second logout while one is pending cancels it; only the second is reported.
  dev_->Logout();
  ASSERT_TRUE(service().WaitUntil([&] { return Sent(kLogoutCmdid) == 2; }));
  dev_->Logout();
  ASSERT_TRUE(recorder_.WaitFor(DevEvent::Kind::kLogout));
  service().ReleaseAllHeld();
  Settle();
  ASSERT_EQ(recorder_.Events(DevEvent::Kind::kLogout).size(), 1u);
  EXPECT_EQ(recorder_.Events(DevEvent::Kind::kLogout)[0].code, 0);
  EXPECT_EQ(dev_->GetAccountState(), 0);
}

TEST_F(ZarnDevInterfaceTest, CancelAllStopsTheLoginButNotTheApplicationsRequests) {
  dev_->Init(param_);
  service().AnswerCmdid(
      "", kBindIotCmdid,
      FakeReply::Response(zarn_test::LoginReply(kBindIotCmdid, 0, &parts_)).Held());
  service().AnswerCgi("", kAppCgi, FakeReply::Response("reply").Held());
  dev_->StartDevLogin();
  Settle();  // the login request is out and registered
  ASSERT_EQ(Sent(kBindIotCmdid), 1u);
  const unsigned int taskid = dev_->SendDevRequest(AppRequest("x"));
  dev_->Cancel(ZarnDevCancelType_All);
  const std::vector<FakeCall> cancels = service().Calls(FakeCall::Op::kCancelTask);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_NE(cancels[0].ids.at(0), taskid);
  service().ReleaseAllHeld();
  ASSERT_TRUE(recorder_.WaitFor(DevEvent::Kind::kResponse));
  Settle();
  EXPECT_TRUE(recorder_.Events(DevEvent::Kind::kLogin).empty());
  EXPECT_EQ(recorder_.Events(DevEvent::Kind::kResponse)[0].taskid, taskid);
}

TEST_F(ZarnDevInterfaceTest, ApplicationRequestsGoOutUnchangedAndComeBackUnderTheirTaskId) {
  struct Case {
    const char* name;
    FakeReply reply;
    int code;
    bool has_response;
  };
  const std::string bytes("reply\0bytes", 11);
  const Case cases[] = {
      {"reply", FakeReply::Response(bytes), 0, true},
      {"transport error", FakeReply::Error(-8), -8, false},
  };
  dev_->Init(param_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service().Reset();
    service().AnswerCgi("", kAppCgi, c.reply);
    const std::size_t responses = recorder_.Events(DevEvent::Kind::kResponse).size();
    const ZarnDevRequest request = AppRequest(std::string("body\0x", 6));
    const unsigned int taskid = dev_->SendDevRequest(request);
    EXPECT_NE(taskid, 0u);
    ASSERT_TRUE(recorder_.WaitFor(DevEvent::Kind::kResponse, responses + 1));
    const DevEvent event = recorder_.Events(DevEvent::Kind::kResponse).back();
    EXPECT_EQ(event.taskid, taskid);
    EXPECT_EQ(event.code, c.code);
    EXPECT_EQ(event.has_response, c.has_response);
    EXPECT_EQ(event.body, c.has_response ? bytes : "");
    const FakeRequest sent = service().Requests("").at(0);
    EXPECT_EQ(sent.taskid, taskid);
    EXPECT_EQ(sent.cmdid, request.cmdid());
    EXPECT_EQ(sent.cgi, request.url());
    EXPECT_EQ(sent.crypto_algo, request.crypto_algo());
    EXPECT_EQ(sent.body, request.body());
    EXPECT_EQ(sent.timeout, 0u);
    EXPECT_EQ(sent.flags, 2u);
  }

  // A cancelled request gets no result.
  service().AnswerCgi("", kAppCgi, FakeReply::Response(bytes).Held());
  const std::size_t responses = recorder_.Events(DevEvent::Kind::kResponse).size();
  dev_->CancelDevRequest(dev_->SendDevRequest(AppRequest("x")));
  service().ReleaseAllHeld();
  Settle();
  EXPECT_EQ(recorder_.Events(DevEvent::Kind::kResponse).size(), responses);
}

TEST_F(ZarnDevInterfaceTest, ACancelReportsNothingEvenWhenTheReplyIsAlreadyOnItsWay) {
  dev_->Init(param_);
  service().AnswerCgi("", kAppCgi, FakeReply::Response("reply"));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    unsigned int taskid = 0;
    {
      // The reply reaches the library and its result waits on the default executor.
      zarn_test::HeldExecutor held(qorv::get_default_executor());
      taskid = dev_->SendDevRequest(AppRequest("x"));
      ASSERT_NE(taskid, 0u);
      ASSERT_TRUE(service().WaitIdle());
      dev_->CancelDevRequest(taskid);
    }
    // An uncancelled request beside it still reports.
    const unsigned int other = dev_->SendDevRequest(AppRequest("y"));
    ASSERT_TRUE(recorder_.WaitFor(DevEvent::Kind::kResponse, round + 1));
    Settle();
    const std::vector<DevEvent> responses = recorder_.Events(DevEvent::Kind::kResponse);
    ASSERT_EQ(responses.size(), static_cast<std::size_t>(round + 1));
    EXPECT_EQ(responses.back().taskid, other);
  }
}

// Holds the callback of one kind until `Release`, so that a test can act while it runs.
class BlockingCallback : public zarn_test::DevCallbackRecorder {
 public:
  explicit BlockingCallback(DevEvent::Kind kind) : kind_(kind) {}

  bool Inside() { return inside_.Wait(std::chrono::milliseconds(0)); }
  void Release() { release_.Open(); }

 private:
  void Before(DevEvent::Kind kind) override {
    if (kind != kind_) return;
    inside_.Open();
    release_.Wait();
  }

  const DevEvent::Kind kind_;
  zarn_test::OneWayGate inside_;
  zarn_test::OneWayGate release_;
};

// The application may treat an operation as over once its cancel has returned: a report of it
// already running in the callback on another thread ends first. The login's comes from its last
// retry: a device without a signature fails each binding at once and reports the fourth.
TEST_F(ZarnDevInterfaceTest, ACancelReturnsOnlyOnceAReportAlreadyRunningHasEnded) {
  struct Case {
    const char* name;
    DevEvent::Kind report;
    std::function<void(unsigned int taskid)> cancel;
  };
  const Case cases[] = {
      {"application request", DevEvent::Kind::kResponse,
       [this](unsigned int taskid) { dev_->CancelDevRequest(taskid); }},
      {"login", DevEvent::Kind::kLogin,
       [this](unsigned int) { dev_->Cancel(ZarnDevCancelType_Login); }},
      {"everything", DevEvent::Kind::kLogin,
       [this](unsigned int) { dev_->Cancel(ZarnDevCancelType_All); }},
  };
  param_.clear_device_signature();
  dev_->Init(param_);
  service().AnswerCgi("", kAppCgi, FakeReply::Response("reply"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingCallback blocking(c.report);
    dev_->SetCallback(&blocking);
    unsigned int taskid = 0;
    if (c.report == DevEvent::Kind::kResponse) {
      taskid = dev_->SendDevRequest(AppRequest("x"));
      ASSERT_NE(taskid, 0u);
    } else {
      dev_->StartDevLogin();
    }
    ASSERT_TRUE(service().WaitUntil([&] {
      clock_.advance(1000);
      return blocking.Inside();
    }));
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
      c.cancel(taskid);
      cancelled = true;
    });
    EXPECT_FALSE(
        service().WaitUntil([&] { return cancelled.load(); }, std::chrono::milliseconds(50)))
        << "the cancel returned while the report ran";
    blocking.Release();
    canceller.join();
    EXPECT_EQ(blocking.Events(c.report).size(), 1u);
    if (c.report == DevEvent::Kind::kResponse) {
      // A request whose result was being told is owed nothing: its task, done, is not cancelled.
      EXPECT_TRUE(service().Calls(FakeCall::Op::kCancelTask).empty());
    }
    dev_->SetCallback(&recorder_);
  }
}

// CancelDevRequest cancels only a request that the application sent and has not been told about
// yet. Any other id is a no-op with a level-2 line: one it never got from SendDevRequest (the
// library's own login task, which must go on to its report), one whose result it has heard. (One
// whose report is running: ACancelReturnsOnlyOnceAReportAlreadyRunningHasEnded.)
TEST_F(ZarnDevInterfaceTest, CancelDevRequestCancelsOnlyARequestStillOwedToTheApplication) {
  dev_->Init(param_);
  service().AnswerCgi("", kAppCgi, FakeReply::Response("reply"));
  const unsigned int answered = dev_->SendDevRequest(AppRequest("answered"));
  ASSERT_TRUE(recorder_.WaitFor(DevEvent::Kind::kResponse));
  // The login's request is held, so that its task is in flight while its id is cancelled.
  service().AnswerCmdid(
      "", kBindIotCmdid,
      FakeReply::Response(zarn_test::LoginReply(kBindIotCmdid, 0, &parts_)).Held());
  dev_->StartDevLogin();
  ASSERT_TRUE(service().WaitUntil([&] { return Sent(kBindIotCmdid) == 1; }));
  Settle();
  unsigned int login = 0;
  for (const FakeRequest& request : service().Requests("")) {
    if (request.cmdid == kBindIotCmdid) login = request.taskid;
  }
  ASSERT_NE(login, 0u);

  zarn_test::CaptureAppender capture(1);
  struct Case {
    const char* name;
    unsigned int taskid;
  };
  const Case cases[] = {
      {"the login's task", login},
      {"answered", answered},
      {"never sent", 0xfffffff0u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dev_->CancelDevRequest(c.taskid);
    EXPECT_TRUE(service().Calls(FakeCall::Op::kCancelTask).empty());
    const std::vector<zarn_test::CapturedLine> lines =
        capture.linesContaining("taskid = " + std::to_string(c.taskid) +
                                " is no request of the application's still owed a result");
    ASSERT_EQ(lines.size(), 1u);
    // An operation's trace: the system's statements leave level 2 unused.
    EXPECT_EQ(lines[0].level, 1);
  }
  service().ReleaseAllHeld();
  ASSERT_TRUE(recorder_.WaitFor(DevEvent::Kind::kLogin));
  EXPECT_EQ(recorder_.Events(DevEvent::Kind::kLogin)[0].code, 0);
  EXPECT_EQ(dev_->GetAccountState(), 2);

  // A request still owed is cancelled as before: its task goes, and no result follows.
  service().AnswerCgi("", kAppCgi, FakeReply::Response("reply").Held());
  const unsigned int live = dev_->SendDevRequest(AppRequest("live"));
  dev_->CancelDevRequest(live);
  const std::vector<FakeCall> cancels = service().Calls(FakeCall::Op::kCancelTask);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].ids.at(0), live);
  service().ReleaseAllHeld();
  Settle();
  EXPECT_EQ(recorder_.Events(DevEvent::Kind::kResponse).size(), 1u);
}

// Throws from each callback of one kind after recording it, as an application with a bug would.
class ThrowingCallback : public zarn_test::DevCallbackRecorder {
 public:
  ThrowingCallback(DevEvent::Kind kind, bool std_exception)
      : kind_(kind), std_exception_(std_exception) {}

  void OnLonglinkStateChanged(int connected) override {
    DevCallbackRecorder::OnLonglinkStateChanged(connected);
    Throw(DevEvent::Kind::kLonglink);
  }
  void OnReceiveDevResponse(unsigned int taskid, int errcode,
                            const ZarnDevResponse* response) override {
    DevCallbackRecorder::OnReceiveDevResponse(taskid, errcode, response);
    Throw(DevEvent::Kind::kResponse);
  }
  void OnDevLoginComplete(int code) override {
    DevCallbackRecorder::OnDevLoginComplete(code);
    Throw(DevEvent::Kind::kLogin);
  }
  void OnDevLogoutComplete(int code) override {
    DevCallbackRecorder::OnDevLogoutComplete(code);
    Throw(DevEvent::Kind::kLogout);
  }

 private:
  void Throw(DevEvent::Kind kind) {
    if (kind != kind_) return;
    if (std_exception_) throw std::runtime_error("application bug");
    throw 42;
  }

  const DevEvent::Kind kind_;
  const bool std_exception_;
};

// A callback that throws is heard out: the exception reaches neither the network library's thread
// nor ours, the operation ends as if the callback had returned (the request is owed nothing more,
// the login and logout are over and start again), the next report of the kind comes as usual,
// and the throw is said in one level-4 line naming the callback.
TEST_F(ZarnDevInterfaceTest, ACallbackThatThrowsIsHeardOutAndTheDeviceGoesOn) {
  struct Case {
    const char* operation;
    DevEvent::Kind kind;
    bool std_exception;
    std::function<void()> act;
    int state;  // the account state in the end
  };
  unsigned int taskid = 0;
  const auto connect = [this] { ASSERT_TRUE(service().LonglinkConnected()); };
  const auto send = [this, &taskid] { taskid = dev_->SendDevRequest(AppRequest("x")); };
  const Case cases[] = {
      {"OnLonglinkStateChanged", DevEvent::Kind::kLonglink, true, connect, 3},
      {"OnLonglinkStateChanged", DevEvent::Kind::kLonglink, false, connect, 3},
      {"OnReceiveDevResponse", DevEvent::Kind::kResponse, true, send, 3},
      {"OnReceiveDevResponse", DevEvent::Kind::kResponse, false, send, 3},
      {"OnDevLoginComplete", DevEvent::Kind::kLogin, true, [this] { dev_->StartDevLogin(); }, 2},
      {"OnDevLogoutComplete", DevEvent::Kind::kLogout, true, [this] { dev_->Logout(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + (c.std_exception ? "" : ", no std::exception"));
    // A device of its own, which logs in with the IoT binding.
    param_ = zarn_test::MakeDevInitParameter(dir_.path(), "sn-" + std::to_string(&c - cases));
    service().Reset();
    service().AnswerCgi("", kAppCgi, FakeReply::Response("reply"));
    service().AnswerCmdid("", kLogoutCmdid, FakeReply::Response(LogoutReply(0)));
    // The first login binds the device, the second logs in with the keys the first saved.
    for (unsigned int cmdid : {kBindIotCmdid, kManualAuthCmdid, zarn_test::kAutoAuthCmdid}) {
      AnswerLogin(cmdid);
    }
    ThrowingCallback throwing(c.kind, c.std_exception);
    dev_->SetCallback(&throwing);
    zarn_test::CaptureAppender capture(4);
    dev_->Init(param_);
    for (std::size_t round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      c.act();
      ASSERT_TRUE(throwing.WaitFor(c.kind, round));
      Settle();
      if (c.kind == DevEvent::Kind::kResponse) {
        // Nothing is owed under the id any more: its cancel reaches no task.
        dev_->CancelDevRequest(taskid);
        EXPECT_TRUE(service().Calls(FakeCall::Op::kCancelTask).empty());
      }
    }
    EXPECT_EQ(dev_->GetAccountState(), c.state);
    const std::vector<zarn_test::CapturedLine> said =
        capture.linesContaining(std::string("the application's ") + c.operation + " threw");
    for (const zarn_test::CapturedLine& line : said) {
      EXPECT_EQ(line.level, 4);
      EXPECT_NE(line.message.find(c.std_exception ? "application bug" : "no std::exception"),
                std::string::npos)
          << line.message;
    }
    EXPECT_EQ(said.size(), 2u);
    dev_->Uninit();
    dev_->SetCallback(&recorder_);
  }
}

// Work of a cancelled operation that waits for the device looper when the cancel comes: a login
// retry that is due, a login result that settled the request, a logout not sent yet, a logout
// result that settled the request. None of it goes out or reports, and the operation starts
// afresh when it is called again.
TEST_F(ZarnDevInterfaceTest, ACancelReachesWorkOfItsKindWaitingForTheLooper) {
  enum class Waiting { kLoginRetry, kLoginResult, kLogoutNotSent, kLogoutResult };
  struct Case {
    const char* name;
    Waiting waiting;
    ZarnDevCancelType cancel;
  };
  const Case cases[] = {
      {"login retry, cancel of the login", Waiting::kLoginRetry, ZarnDevCancelType_Login},
      {"login retry, cancel of all", Waiting::kLoginRetry, ZarnDevCancelType_All},
      {"login result, cancel of the login", Waiting::kLoginResult, ZarnDevCancelType_Login},
      {"login result, cancel of all", Waiting::kLoginResult, ZarnDevCancelType_All},
      {"logout not sent, cancel of the logout", Waiting::kLogoutNotSent, ZarnDevCancelType_Logout},
      {"logout not sent, cancel of all", Waiting::kLogoutNotSent, ZarnDevCancelType_All},
      {"logout result, cancel of the logout", Waiting::kLogoutResult, ZarnDevCancelType_Logout},
      {"logout result, cancel of all", Waiting::kLogoutResult, ZarnDevCancelType_All},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A device of its own, which logs in with the IoT binding.
    param_ = zarn_test::MakeDevInitParameter(dir_.path(), "sn-" + std::to_string(&c - cases));
    service().Reset();
    const bool login = c.waiting == Waiting::kLoginRetry || c.waiting == Waiting::kLoginResult;
    // The login's requests: a result that was not taken may have saved the keys of a manual
    // login already.
    const std::vector<unsigned int> cmdids =
        login
            ? std::vector<unsigned int>{zarn_test::kAutoAuthCmdid, kManualAuthCmdid, kBindIotCmdid}
            : std::vector<unsigned int>{kLogoutCmdid};
    const auto sent = [&] {
      std::size_t count = 0;
      for (unsigned int cmdid : cmdids) count += Sent(cmdid);
      return count;
    };
    int attempts = 0;
    for (unsigned int cmdid : cmdids) {
      service().AnswerCmdid("", cmdid, [&, cmdid](const FakeRequest&) {
        const FakeReply reply = login
                                    ? FakeReply::Response(zarn_test::LoginReply(cmdid, 0, &parts_))
                                    : FakeReply::Response(LogoutReply(0));
        if (attempts++ > 0) return reply;
        switch (c.waiting) {
          case Waiting::kLoginRetry:
            return FakeReply::Error(-8);
          case Waiting::kLoginResult:
          case Waiting::kLogoutResult:
            return reply.Held();
          case Waiting::kLogoutNotSent:
            break;
        }
        return reply;
      });
    }
    if (login) {
      dev_->Init(param_);
    } else {
      StartAndLogIn();
    }
    const std::size_t events = recorder_.Events().size();
    zarn_test::CaptureAppender capture(0);
    const auto start = [&] {
      if (login) {
        dev_->StartDevLogin();
      } else {
        dev_->Logout();
      }
    };
    std::optional<zarn_test::HeldExecutor> held;
    const auto hold = [&] { held.emplace(ZarnDevManager::Instance()->executor()); };
    // The reply is handled and the request's result queued behind the hold.
    const auto deliver = [&] {
      service().ReleaseAllHeld();
      ASSERT_TRUE(service().WaitIdle());
      qorv::get_default_executor()->get_looper()->wait_idle();
    };
    switch (c.waiting) {
      case Waiting::kLoginRetry:
        start();
        ASSERT_TRUE(service().WaitUntil([&] { return capture.contains("__onAuthFail(-8)"); }));
        hold();
        clock_.advance(1000);
        break;
      case Waiting::kLoginResult:
      case Waiting::kLogoutResult:
        start();
        ASSERT_TRUE(service().WaitUntil([&] { return sent() == 1; }));
        hold();
        deliver();
        break;
      case Waiting::kLogoutNotSent:
        hold();
        start();
        break;
    }
    const std::size_t sent_before = sent();
    dev_->Cancel(c.cancel);
    held.reset();
    clock_.advance(10000);
    Settle();
    EXPECT_EQ(sent(), sent_before);
    EXPECT_EQ(recorder_.Events().size(), events);
    if (!login) {
      // The logout did not happen: the device keeps its Zarn id.
      EXPECT_EQ(Saved("kZarnDevKeyZarnId"), parts_.acct.username());
    }

    // Called again, the operation runs as if nothing had been.
    const DevEvent::Kind kind = login ? DevEvent::Kind::kLogin : DevEvent::Kind::kLogout;
    const std::size_t reports = recorder_.Events(kind).size();
    start();
    ASSERT_TRUE(recorder_.WaitFor(kind, reports + 1));
    EXPECT_EQ(recorder_.Events(kind).back().code, 0);
    EXPECT_EQ(sent(), sent_before + 1);
    dev_->Uninit();
  }
}

// A cancel of the login from inside a callback, on each thread callbacks come on, while the
// login waits for its retry: it returns, the retry never goes out, and a new login works.
TEST_F(ZarnDevInterfaceTest, ACancelFromInsideACallbackEndsTheLoginWaitingForItsRetry) {
  class CancellingCallback : public zarn_test::DevCallbackRecorder {
   public:
    explicit CancellingCallback(ZarnDevInterface* dev) : dev_(dev) {}
    // The next callback of `kind` cancels the login before it is recorded.
    void CancelOn(DevEvent::Kind kind) { cancel_on_ = static_cast<int>(kind); }

   private:
    void Before(DevEvent::Kind kind) override {
      int expected = static_cast<int>(kind);
      if (cancel_on_.compare_exchange_strong(expected, -1)) dev_->Cancel(ZarnDevCancelType_Login);
    }
    ZarnDevInterface* const dev_;
    std::atomic<int> cancel_on_{-1};
  };
  struct Case {
    const char* name;
    DevEvent::Kind callback;
  };
  const Case cases[] = {
      {"long-lived link, on the network library's thread", DevEvent::Kind::kLonglink},
      {"application response, on the default executor", DevEvent::Kind::kResponse},
      {"logout report, on the device looper", DevEvent::Kind::kLogout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A device of its own, which logs in with the IoT binding.
    param_ = zarn_test::MakeDevInitParameter(dir_.path(), "sn-" + std::to_string(&c - cases));
    service().Reset();
    int attempts = 0;
    service().AnswerCmdid("", kBindIotCmdid, [&](const FakeRequest&) {
      return attempts++ == 0
                 ? FakeReply::Error(-8)
                 : FakeReply::Response(zarn_test::LoginReply(kBindIotCmdid, 0, &parts_));
    });
    service().AnswerCgi("", kAppCgi, FakeReply::Response("reply"));
    service().AnswerCmdid("", kLogoutCmdid, FakeReply::Response(LogoutReply(0)));
    CancellingCallback app(dev_);
    dev_->SetCallback(&app);
    dev_->Init(param_);
    zarn_test::CaptureAppender capture(0);
    dev_->StartDevLogin();
    ASSERT_TRUE(service().WaitUntil([&] { return capture.contains("__onAuthFail(-8)"); }));
    app.CancelOn(c.callback);
    switch (c.callback) {
      case DevEvent::Kind::kLonglink:
        ASSERT_TRUE(service().LonglinkConnected());
        break;
      case DevEvent::Kind::kResponse:
        ASSERT_NE(dev_->SendDevRequest(AppRequest("x")), 0u);
        break;
      case DevEvent::Kind::kLogout:
        dev_->Logout();
        break;
      case DevEvent::Kind::kLogin:
        break;
    }
    ASSERT_TRUE(app.WaitFor(c.callback));
    clock_.advance(10000);
    Settle();
    EXPECT_EQ(Sent(kBindIotCmdid), 1u);
    EXPECT_TRUE(app.Events(DevEvent::Kind::kLogin).empty());

    dev_->StartDevLogin();
    ASSERT_TRUE(app.WaitFor(DevEvent::Kind::kLogin));
    EXPECT_EQ(app.Events(DevEvent::Kind::kLogin).back().code, 0);
    EXPECT_EQ(Sent(kBindIotCmdid), 2u);
    dev_->Uninit();
    dev_->SetCallback(&recorder_);
  }
}

TEST_F(ZarnDevInterfaceTest, SessionTimeoutLogsInAgainUnlessALogoutIsInProgress) {
  StartAndLogIn();
  ASSERT_TRUE(service().SessionTimeout("session"));
  ASSERT_TRUE(recorder_.WaitFor(DevEvent::Kind::kLogin, 2));
  EXPECT_EQ(recorder_.Events(DevEvent::Kind::kLogin)[1].code, 0);
  EXPECT_EQ(Sent(kManualAuthCmdid), 1u);

  zarn_test::CaptureAppender capture(4);
  service().AnswerCmdid("", kLogoutCmdid, FakeReply::Response(LogoutReply(0)).Held());
  dev_->Logout();
  ASSERT_TRUE(service().WaitUntil([&] { return Sent(kLogoutCmdid) == 1; }));
  EXPECT_EQ(dev_->GetAccountState(), 4);
  ASSERT_TRUE(service().SessionTimeout("session"));
  Settle();
  EXPECT_EQ(Sent(kManualAuthCmdid), 1u);
  EXPECT_TRUE(capture.contains("manual logout do not do manual auth"));
}

// A login that the application cancelled while its request was in flight is over: the next
// session time-out logs in again, whichever way it was cancelled.
TEST_F(ZarnDevInterfaceTest, ASessionTimeoutAfterACancelledLoginLogsInAgain) {
  StartAndLogIn();
  for (ZarnDevCancelType type : {ZarnDevCancelType_Login, ZarnDevCancelType_All}) {
    SCOPED_TRACE(type);
    const std::size_t logins = recorder_.Events(DevEvent::Kind::kLogin).size();
    const std::size_t sent = Sent(kManualAuthCmdid);
    service().AnswerCmdid(
        "", kManualAuthCmdid,
        FakeReply::Response(zarn_test::LoginReply(kManualAuthCmdid, 0, &parts_)).Held());
    ASSERT_TRUE(service().SessionTimeout("session"));
    ASSERT_TRUE(service().WaitUntil([&] { return Sent(kManualAuthCmdid) == sent + 1; }));
    dev_->Cancel(type);
    service().ReleaseAllHeld();
    Settle();
    EXPECT_EQ(recorder_.Events(DevEvent::Kind::kLogin).size(), logins);  // the cancelled one

    AnswerLogin(kManualAuthCmdid);
    ASSERT_TRUE(service().SessionTimeout("session"));
    ASSERT_TRUE(recorder_.WaitFor(DevEvent::Kind::kLogin, logins + 1));
    EXPECT_EQ(recorder_.Events(DevEvent::Kind::kLogin).back().code, 0);
    EXPECT_EQ(Sent(kManualAuthCmdid), sent + 2);
  }
  dev_->Uninit();
}

TEST_F(ZarnDevInterfaceTest, LonglinkEventsReachTheCallback) {
  dev_->Init(param_);
  ASSERT_TRUE(service().LonglinkConnected());
  ASSERT_TRUE(service().LonglinkDisconnected());
  ASSERT_TRUE(recorder_.WaitFor(DevEvent::Kind::kLonglink, 2));
  const std::vector<DevEvent> events = recorder_.Events(DevEvent::Kind::kLonglink);
  EXPECT_EQ(events[0].code, 1);
  EXPECT_EQ(events[1].code, 0);
  dev_->Uninit();
  EXPECT_FALSE(service().LonglinkConnected());
}

// The application relies on the thread of each callback: the login and logout results on the
// device looper, the request results on the default executor, the connection events on the
// network library's thread (neither of the two).
TEST_F(ZarnDevInterfaceTest, EachCallbackArrivesOnItsThread) {
  struct Where : zarn_test::DevCallbackRecorder {
    zarn_test::EventLog<> threads;  // "<callback> <thread>", in order
    void Note(const char* callback) {
      const qorv::executor* looper = ZarnDevManager::Instance()->executor();
      const char* thread = "library";
      if (looper != nullptr && looper->get_looper()->is_loop_thread()) {
        thread = "looper";
      } else if (qorv::get_default_executor()->get_looper()->is_loop_thread()) {
        thread = "default";
      }
      threads.Add(std::string(callback) + " " + thread);
    }
    void OnLonglinkStateChanged(int connected) override {
      Note("link");
      DevCallbackRecorder::OnLonglinkStateChanged(connected);
    }
    void OnReceiveDevResponse(unsigned int taskid, int errcode,
                              const ZarnDevResponse* response) override {
      Note("response");
      DevCallbackRecorder::OnReceiveDevResponse(taskid, errcode, response);
    }
    void OnDevLoginComplete(int code) override {
      Note("login");
      DevCallbackRecorder::OnDevLoginComplete(code);
    }
    void OnDevLogoutComplete(int code) override {
      Note("logout");
      DevCallbackRecorder::OnDevLogoutComplete(code);
    }
  };
  Where where;
  dev_->SetCallback(&where);
  dev_->Init(param_);
  // A failed login, reported once the retries are used up, then a successful one.
  service().AnswerCmdid("", kBindIotCmdid, FakeReply::Error(-8));
  dev_->StartDevLogin();
  ASSERT_TRUE(AdvanceUntilSent(kBindIotCmdid, 4));
  ASSERT_TRUE(where.WaitFor(DevEvent::Kind::kLogin, 1));
  AnswerLogin(kBindIotCmdid);
  dev_->StartDevLogin();
  ASSERT_TRUE(where.WaitFor(DevEvent::Kind::kLogin, 2));
  service().AnswerCgi("", kAppCgi, FakeReply::Response("reply"));
  dev_->SendDevRequest(AppRequest("x"));
  ASSERT_TRUE(where.WaitFor(DevEvent::Kind::kResponse));
  service().AnswerCmdid("", kLogoutCmdid, FakeReply::Response(LogoutReply(0)));
  dev_->Logout();
  ASSERT_TRUE(where.WaitFor(DevEvent::Kind::kLogout));
  ASSERT_TRUE(service().LonglinkConnected());
  ASSERT_TRUE(where.WaitFor(DevEvent::Kind::kLonglink));
  dev_->Uninit();
  dev_->SetCallback(&recorder_);
  const std::vector<std::string> expected = {"login looper", "login looper", "response default",
                                             "logout looper", "link library"};
  EXPECT_EQ(where.threads.Events(), expected);
}

TEST_F(ZarnDevInterfaceTest, PushesAreLoggedAndGoNoFurther) {
  zarn_test::CaptureAppender capture(1);
  dev_->Init(param_);
  EXPECT_EQ(service().PushNotify("", 77, "abc", FakePushFilter::kAll), 1u);
  EXPECT_EQ(service().PushSyncMessage("", 88, "defg", FakePushFilter::kAll), 1u);
  Settle();
  EXPECT_TRUE(capture.contains("cmdid = 77, notify_data.size() = 3"));
  EXPECT_TRUE(capture.contains("cmdid = 88, msg_data.size() = 4"));
  EXPECT_TRUE(recorder_.Events().empty());
}

TEST_F(ZarnDevInterfaceTest, ProxySettingsReachTheNetworkLibraryUnchanged) {
  dev_->Init(param_);
  const std::string proxy("proxy\0settings", 14);
  dev_->SetProxyInfo(proxy);
  ASSERT_TRUE(service().WaitForCalls(FakeCall::Op::kAppSetProxyInfo, 1));
  EXPECT_EQ(service().Calls(FakeCall::Op::kAppSetProxyInfo)[0].bytes, proxy);
}

TEST_F(ZarnDevInterfaceTest, SecretsAppearInTheLogOnlyByTheirLength) {
  zarn_test::CaptureAppender capture(0);
  StartAndLogIn();
  service().AnswerCmdid("", kLogoutCmdid, FakeReply::Response(LogoutReply(0)));
  dev_->Logout();
  ASSERT_TRUE(recorder_.WaitFor(DevEvent::Kind::kLogout));
  dev_->Uninit();
  const std::vector<zarn_test::CapturedLine> lines = capture.lines();
  const std::string secrets[] = {param_.zarn_token(), param_.device_signature(),
                                 "signature-of-the-device-SECRET", parts_.auth.thirdtoken()};
  for (const zarn_test::CapturedLine& line : lines) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    }
  }
  // The start configuration is the application's too.
  EXPECT_TRUE(capture.contains("param.start_conf() = <" +
                               std::to_string(param_.start_conf().size()) + " bytes>"));
  const std::string token_length = "<" + std::to_string(param_.zarn_token().size()) + " bytes>";
  EXPECT_TRUE(capture.contains("param.zarn_token() = " + token_length));
  EXPECT_TRUE(capture.contains("init_param_.device_signature() = <" +
                               std::to_string(param_.device_signature().size()) + " bytes>"));
}

// Stopping runs against both kinds of platform libraries: ones whose teardown calls wait for a
// report or a work item that is running, and ones whose calls return at once (all the closed
// libraries promise).
class ZarnDevShutdownTest : public ZarnDevInterfaceTest,
                            public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ZarnDevInterfaceTest::SetUp();
    service().SetTeardownWaits(GetParam());
  }
  void TearDown() override {
    ZarnDevInterfaceTest::TearDown();
    service().SetTeardownWaits(true);
  }
};

TEST_P(ZarnDevShutdownTest, UninitStopsWhatIsInFlightAndNothingFollows) {
  dev_->Init(param_);
  // A login that fails and waits for its retry on the test clock, an application request and a
  // logout whose replies are held, a long-lived connection that comes up, and pushes arriving
  // all the while.
  service().AnswerCmdid("", kBindIotCmdid, FakeReply::Error(-8));
  service().AnswerCgi("", kAppCgi, FakeReply::Response("late").Held());
  service().AnswerCmdid("", kLogoutCmdid, FakeReply::Response(LogoutReply(0)).Held());
  zarn_test::CaptureAppender capture(0);
  dev_->StartDevLogin();
  ASSERT_TRUE(service().WaitUntil([&] { return capture.contains("__onAuthFail(-8)"); }));
  dev_->SendDevRequest(AppRequest("x"));
  dev_->Logout();
  ASSERT_TRUE(service().WaitUntil([&] { return Sent(kLogoutCmdid) == 1; }));
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    for (unsigned int i = 0; !stop; ++i) {
      service().PushNotify("", i, "notice", FakePushFilter::kAll);
      service().PushSyncMessage("", i, "sync", FakePushFilter::kAll);
      service().LonglinkConnected();
    }
  });
  ASSERT_TRUE(service().WaitUntil([&] { return !recorder_.Events().empty(); }));

  dev_->Uninit();
  const std::size_t events = recorder_.Events().size();
  const std::size_t requests = service().Requests().size();
  stop = true;
  pusher.join();
  EXPECT_EQ(service().NetworkCount(""), 0u);
  service().ReleaseAllHeld();
  clock_.advance(10000);
  Settle();
  EXPECT_EQ(recorder_.Events().size(), events);
  EXPECT_EQ(service().Requests().size(), requests);
  EXPECT_TRUE(recorder_.Events(DevEvent::Kind::kResponse).empty());
  EXPECT_TRUE(recorder_.Events(DevEvent::Kind::kLogout).empty());
}

// A proxy setting's step that is running when the device stops, held in its first log line, ends
// before the device is gone: the stop waits for it, also where removing the device's work items
// does not (the library that returns at once), and the library hears of the setting before its
// Uninit.
TEST_P(ZarnDevShutdownTest, AStepRunningWhileTheDeviceStopsEndsBeforeItIsGone) {
  zarn_test::CaptureAppender capture(0);
  zarn_test::LogLineHold hold("__DoSetProxyInfo");
  dev_->Init(param_);
  dev_->SetProxyInfo("proxy");
  ASSERT_TRUE(hold.WaitHeld());
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    dev_->Uninit();
    DestroyZarnDevInterface(dev_);
    stopped = true;
  });
  // A stop that does not wait for the step ends meanwhile; one that waits is let on after the
  // bound.
  service().WaitUntil([&] { return stopped.load(); }, std::chrono::milliseconds(300));
  hold.Open();
  stopper.join();
  dev_ = nullptr;
  std::vector<FakeCall::Op> ops;
  for (const FakeCall& call : service().Calls()) {
    if (call.op == FakeCall::Op::kAppSetProxyInfo || call.op == FakeCall::Op::kAppUninit) {
      ops.push_back(call.op);
    }
  }
  EXPECT_EQ(ops,
            (std::vector<FakeCall::Op>{FakeCall::Op::kAppSetProxyInfo, FakeCall::Op::kAppUninit}));
}

// An application that stops the device from inside one of its callbacks and starts a new one
// in its place: Uninit, DestroyZarnDevInterface, GetZarnDevInterface and Init on the callback's
// thread. The callback is recorded afterwards, so that a test that has seen it calls the new
// device only.
class RestartingCallback : public zarn_test::DevCallbackRecorder {
 public:
  RestartingCallback(ZarnDevInterface* dev, const ZarnDevInitParameter& param)
      : dev_(dev), param_(param) {}

  // The next callback of `kind` restarts the device.
  void RestartOn(DevEvent::Kind kind) { restart_on_.store(static_cast<int>(kind)); }
  ZarnDevInterface* dev() const { return dev_.load(); }
  std::size_t restarts() const { return restarts_.load(); }

 private:
  static constexpr int kNone = -1;

  void Before(DevEvent::Kind kind) override {
    int expected = static_cast<int>(kind);
    if (!restart_on_.compare_exchange_strong(expected, kNone)) return;
    ZarnDevInterface* old = dev_.load();
    old->Uninit();
    DestroyZarnDevInterface(old);
    ZarnDevInterface* fresh = GetZarnDevInterface();
    fresh->SetCallback(this);
    fresh->Init(param_);
    dev_.store(fresh);
    ++restarts_;
  }

  std::atomic<ZarnDevInterface*> dev_;
  const ZarnDevInitParameter param_;
  std::atomic<int> restart_on_{kNone};
  std::atomic<std::size_t> restarts_{0};
};

// Rounds per callback; ZARN_SHUTDOWN_ROUNDS raises them for a soak run.
int ShutdownRounds() {
  const char* rounds = std::getenv("ZARN_SHUTDOWN_ROUNDS");
  return rounds != nullptr ? std::max(1, std::atoi(rounds)) : 10;
}

TEST_P(ZarnDevShutdownTest, RestartingFromInsideEachCallbackLeavesAWorkingDevice) {
  const DevEvent::Kind kinds[] = {DevEvent::Kind::kLonglink, DevEvent::Kind::kResponse,
                                  DevEvent::Kind::kLogin, DevEvent::Kind::kLogout};
  for (unsigned int cmdid : {zarn_test::kAutoAuthCmdid, kManualAuthCmdid, kBindIotCmdid}) {
    AnswerLogin(cmdid);
  }
  service().AnswerCmdid("", kLogoutCmdid, FakeReply::Response(LogoutReply(0)));
  service().AnswerCgi("", kAppCgi, FakeReply::Response("reply"));
  RestartingCallback app(dev_, param_);
  dev_->SetCallback(&app);
  dev_->Init(param_);
  const int rounds = ShutdownRounds();
  for (int round = 0; round < rounds; ++round) {
    for (DevEvent::Kind kind : kinds) {
      SCOPED_TRACE(static_cast<int>(kind));
      SCOPED_TRACE(round);
      if (kind == DevEvent::Kind::kLogout) {
        const std::size_t logins = app.Events(DevEvent::Kind::kLogin).size();
        app.dev()->StartDevLogin();
        ASSERT_TRUE(app.WaitFor(DevEvent::Kind::kLogin, logins + 1));
      }
      const std::size_t restarts = app.restarts();
      app.RestartOn(kind);
      switch (kind) {
        case DevEvent::Kind::kLonglink:
          ASSERT_TRUE(service().LonglinkConnected());
          break;
        case DevEvent::Kind::kResponse:
          ASSERT_NE(app.dev()->SendDevRequest(AppRequest("x")), 0u);
          break;
        case DevEvent::Kind::kLogin:
          app.dev()->StartDevLogin();
          break;
        case DevEvent::Kind::kLogout:
          app.dev()->Logout();
          break;
      }
      ASSERT_TRUE(service().WaitUntil([&] { return app.restarts() == restarts + 1; }));
      // The new device works: its request goes out and comes back.
      const std::size_t responses = app.Events(DevEvent::Kind::kResponse).size();
      const unsigned int taskid = app.dev()->SendDevRequest(AppRequest("after restart"));
      ASSERT_NE(taskid, 0u);
      ASSERT_TRUE(app.WaitFor(DevEvent::Kind::kResponse, responses + 1));
      EXPECT_EQ(app.Events(DevEvent::Kind::kResponse).back().taskid, taskid);
    }
  }
  Settle();
  dev_ = app.dev();
  dev_->Uninit();
  Settle();
}

INSTANTIATE_TEST_SUITE_P(BothLibraries, ZarnDevShutdownTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "TeardownWaits" : "TeardownReturnsAtOnce";
                         });

TEST_F(ZarnDevInterfaceTest, DestroyingNullForgetsTheObjectWithoutDeletingIt) {
  ZarnDevInterface* first = GetZarnDevInterface();
  DestroyZarnDevInterface(nullptr);
  ZarnDevInterface* second = GetZarnDevInterface();
  EXPECT_NE(second, first);
  EXPECT_EQ(first->GetCallback(), &recorder_);  // still alive
  DestroyZarnDevInterface(first);
  DestroyZarnDevInterface(second);
  dev_ = nullptr;
}

TEST_F(ZarnDevInterfaceTest, TheLogFileIsOwnerOnlyAndNeverALinkOrAFifo) {
  const std::string log_file = dir_.file("device.log");
  dev_->InitLog(log_file, 1);
  dev_->Init(param_);
  dev_->Uninit();
  EXPECT_EQ(zarn_test::FileMode(log_file), 0600);
  EXPECT_NE(zarn_test::ReadFile(log_file).find("generate device_id = "), std::string::npos);

  const std::string target = dir_.file("target");
  std::ofstream(target) << "kept\n";
  const std::string link = dir_.file("link.log");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = dir_.file("fifo.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {link, fifo}) {
    SCOPED_TRACE(path);
    zarn_test::CaptureAppender capture(4);
    // A FIFO with a reader would take the lines; without one, opening it would block.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    dev_->InitLog(path, 1);
    EXPECT_TRUE(capture.contains(path + " is no regular file of ours"));
    dev_->Init(param_);
    dev_->Uninit();
    char buffer[64];
    EXPECT_LE(::read(reader, buffer, sizeof buffer), 0);
    ::close(reader);
  }
  EXPECT_EQ(zarn_test::ReadFile(target), "kept\n");
}

TEST_F(ZarnDevInterfaceTest, ALoginWhoseKeysCannotBeSavedSucceedsAndSaysSo) {
  dev_->Init(param_);
  const std::string saved = zarn_test::ReadFile(AccountFile());
  AnswerLogin(kBindIotCmdid);
  zarn_test::CaptureAppender capture(4);
  {
    zarn_test::ScopedIoFailure full_disk(zarn_test::IoStep::kWrite, ENOSPC);
    dev_->StartDevLogin();
    ASSERT_TRUE(recorder_.WaitFor(DevEvent::Kind::kLogin));
    Settle();
  }
  // The device is logged in for this run; the next start logs in anew.
  EXPECT_EQ(recorder_.Events(DevEvent::Kind::kLogin)[0].code, 0);
  EXPECT_EQ(dev_->GetAccountState(), 2);
  EXPECT_EQ(dev_->GetZarnId(), parts_.acct.username());
  EXPECT_TRUE(capture.contains("saving " + AccountFile() + " failed: " + std::strerror(ENOSPC)));
  EXPECT_EQ(zarn_test::ReadFile(AccountFile()), saved);
}

TEST_F(ZarnDevInterfaceTest, EachInitLogAddsOneAppender) {
  const std::string log_file = dir_.file("device.log");
  dev_->InitLog(log_file, 1);
  dev_->InitLog(log_file, 1);
  dev_->Init(param_);
  dev_->Uninit();
  const std::string log = zarn_test::ReadFile(log_file);
  const std::string line = "generate device_id = ";
  std::size_t count = 0;
  for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u);
}

// A line and a scope trace (its entry and exit) at every level.
void LogEveryLevel() {
  for (int level = vexo::kLogDetail; level <= vexo::kLogFatal; ++level) {
    VEXO_LOG(level, "level %_", level);
    VEXO_SCOPED_LOG(level, "");
  }
}

// The statements ask the logger from the level that InitLog gave it, and from no other: nothing
// before InitLog nor after the last Uninit, whatever is set on the logger directly meanwhile.
TEST_F(ZarnDevInterfaceTest, StatementsAskTheLoggerFromTheLevelInitLogGave) {
  struct Heard {
    std::mutex mutex;
    std::vector<int> levels;
  };
  class Listener : public vexo::ILogAppender {
   public:
    explicit Listener(std::shared_ptr<Heard> heard) : heard_(std::move(heard)) {}
    void doWrite(vexo::LogEntry& entry) override {
      if (std::string(entry.function) != "LogEveryLevel") return;
      std::lock_guard<std::mutex> lock(heard_->mutex);
      heard_->levels.push_back(entry.level);
    }

   private:
    std::shared_ptr<Heard> heard_;
  };
  const auto heard = std::make_shared<Heard>();
  // The logger would write every level: a line not heard was never handed to it.
  const auto listen_directly = [&heard] {
    vexo::Logger::instance().addAppender(new Listener(heard));
    vexo::Logger::instance().setLevel(vexo::kLogDetail);
  };
  const std::string log_file = dir_.file("device.log");
  struct Case {
    const char* name;
    std::function<void()> step;
    int lowest_written;  // 6: none
  };
  const Case cases[] = {
      {"before InitLog, listening directly", listen_directly, 6},
      {"InitLog at 3", [&] { dev_->InitLog(log_file, 3); }, 3},
      {"level 0 set on the logger", [] { vexo::Logger::instance().setLevel(0); }, 3},
      {"InitLog at 1", [&] { dev_->InitLog(log_file, 1); }, 1},
      {"after the last Uninit, listening directly",
       [&] {
         dev_->Init(param_);
         dev_->Uninit();
         listen_directly();
       },
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.step();
    {
      std::lock_guard<std::mutex> lock(heard->mutex);
      heard->levels.clear();
    }
    LogEveryLevel();
    std::vector<int> expected;
    for (int level = c.lowest_written; level <= vexo::kLogFatal; ++level) {
      expected.insert(expected.end(), {level, level, level});  // the line, entry and exit
    }
    std::lock_guard<std::mutex> lock(heard->mutex);
    EXPECT_EQ(heard->levels, expected);
  }
  qorv::log_level::reset();
}

}  // namespace
