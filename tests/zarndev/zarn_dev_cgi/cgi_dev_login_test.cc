/*
 * Drives the login flow shared by automatic login, manual login and IoT binding through one table,
 * kUnits, checking each unit against the same expectations. These cover the request constants, a
 * fresh client random key that becomes the session key, the session handed to the app, the keys
 * committed to the account file and the failure codes. They also cover a cancel before the reply,
 * a cancel while the handler is queued, a cancel racing the reply, and a failing random source.
 * LoginUnit records only where the units differ. Every case starts from an account file named
 * after its unit, so no unit sees another's writes.
 */
#include "zarndev/zarn_dev_cgi/cgi_dev_login.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "tests/support/capture_appender.h"
#include "tests/support/random_fault.h"
#include "tests/support/reply_log.h"
#include "tests/zarndev/zarn_dev_cgi/login_fixture.h"
#include "zarndev/zarn_dev_cgi/cgi_dev_auto_auth.h"
#include "zarndev/zarn_dev_cgi/cgi_dev_bind_iot.h"
#include "zarndev/zarn_dev_cgi/cgi_dev_manual_auth.h"

namespace zarn_test {
namespace {

using zarn_network::FakeCall;
using zarn_network::FakeReply;

// One login request unit as the shared flow's tests drive it.
struct LoginUnit {
  const char* name;
  const char* source;  // the unit's source file, which its lines name
  const char* tag;
  unsigned int cmdid;
  unsigned int crypto_algo;
  // Byte length of the client random key: 16 for automatic login, 32 for the others.
  std::size_t key_size;
  bool export_id;     // the session carries the reply's export id
  bool fills_sn;      // the result carries the serial number of the start parameters
  bool writes_token;  // a success stores the token
  // Wraps the unit's promise with WatchLogin, so a test can wait for the outcome and count how
  // often the watcher ran.
  std::function<WatchedLogin(ZarnAppInterface*, ZarnDevNetwork*, ZarnDevAccount*,
                             const ZarnDevInitParameter&)>
      start;
  // The client random key of a request body the unit sent.
  std::function<std::string(const std::string&)> sent_key;
};

// Only IoT binding puts the export id in the session; automatic login neither fills the serial
// number nor writes the token.
const LoginUnit kUnits[] = {
    {"automatic login", "zarn_dev_cgi/cgi_dev_auto_auth", "vexo", kAutoAuthCmdid, 3, 16, false,
     false, false,
     [](ZarnAppInterface* app, ZarnDevNetwork* network, ZarnDevAccount* account,
        const ZarnDevInitParameter&) {
       return WatchLogin<ZarnAutoAuthResponse>(ZarnAutoAuthAsync(app, network, account));
     },
     [](const std::string& body) {
       zarndev::ZarnDevAutoAuthRequest request;
       EXPECT_TRUE(request.ParseFromString(body));
       return request.baseauthrequest().genskeyclirdmkey();
     }},
    {"manual login", "zarn_dev_cgi/cgi_dev_manual_auth", "vexo", kManualAuthCmdid, 2, 32, false,
     true, true,
     [](ZarnAppInterface* app, ZarnDevNetwork* network, ZarnDevAccount* account,
        const ZarnDevInitParameter& param) {
       return WatchLogin<ZarnManualAuthResponse>(ZarnManualAuthAsync(app, network, account, param));
     },
     [](const std::string& body) {
       zarndev::ZarnDevManualAuthRequest request;
       EXPECT_TRUE(request.ParseFromString(body));
       return request.baseauthrequest().genskeyclirdmkey();
     }},
    {"IoT binding", "zarn_dev_cgi/cgi_dev_bind_iot", "ZarnBindIot", kBindIotCmdid, 2, 32, true,
     true, true,
     [](ZarnAppInterface* app, ZarnDevNetwork* network, ZarnDevAccount* account,
        const ZarnDevInitParameter& param) {
       return WatchLogin<ZarnBindIotResponse>(ZarnBindIotAsync(app, network, account, param));
     },
     [](const std::string& body) {
       zarndev::ZarnDevBindIotDeviceRequest request;
       EXPECT_TRUE(request.ParseFromString(body));
       return request.genskeyclirdmkey();
     }},
};

class ZarnDevLoginTest : public LoginUnitTest {
 protected:
  WatchedLogin Start(const LoginUnit& unit) {
    // The start parameters go to every unit, and the automatic-login lambda ignores them.
    return unit.start(app_, &network_, account_.get(), param_);
  }
  // A fresh account and fake service for `unit`.
  void Reset(const LoginUnit& unit) { ResetAccount(std::string(unit.name) + ".ini"); }
};

TEST_F(ZarnDevLoginTest, RequestGoesOutWithTheConstantsOfItsType) {
  for (const auto& unit : kUnits) {
    SCOPED_TRACE(unit.name);
    Reset(unit);
    service().AnswerCmdid("", unit.cmdid, FakeReply::Silence());
    Start(unit);
    const auto requests = service().Requests("");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].cmdid, unit.cmdid);
    EXPECT_EQ(requests[0].cgi, "");
    EXPECT_EQ(requests[0].crypto_algo, unit.crypto_algo);
    EXPECT_EQ(requests[0].timeout, 0u);
    EXPECT_EQ(requests[0].flags, 2u);
  }
}

// Two logins per unit: each must send a key of the unit's size, store it in the account and hand
// it over in the session, and the two keys must differ.
TEST_F(ZarnDevLoginTest, ClientRandomKeyIsFreshAndBecomesTheSessionKey) {
  const LoginReplyParts parts = SampleLoginParts();
  for (const auto& unit : kUnits) {
    SCOPED_TRACE(unit.name);
    Reset(unit);
    service().AnswerCmdid("", unit.cmdid, FakeReply::Response(LoginReply(unit.cmdid, 0, &parts)));
    std::string keys[2];
    for (std::string& key : keys) {
      const auto outcome = Start(unit).wait();
      ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(outcome->code, 0);
      const auto requests = service().Requests("");
      // Requests accumulate across both runs, so back() is the run just finished.
      key = unit.sent_key(requests.back().body);
      EXPECT_EQ(key.size(), unit.key_size);
      EXPECT_EQ(account_->Get(kZarnDevKeyZarnSessionClientRandomKey), key);
      const auto sessions = HandedOverSessions();
      ASSERT_FALSE(sessions.empty());
      EXPECT_TRUE(sessions.back().has_genskeyclirdmkey());
      EXPECT_EQ(sessions.back().genskeyclirdmkey(), key);
    }
    EXPECT_NE(keys[0], keys[1]);
  }
}

TEST_F(ZarnDevLoginTest, SuccessHandsOverTheSessionWithEveryFieldPresent) {
  const LoginReplyParts parts = SampleLoginParts();
  struct Case {
    const char* name;
    const LoginReplyParts* parts;
  };
  // Without the parts, want is an empty LoginReplyParts, so the outcome fields are empty strings,
  // yet the session must still have every field present.
  const Case cases[] = {{"with both parts", &parts}, {"without the parts", nullptr}};
  for (const auto& unit : kUnits) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(unit.name) + ", " + c.name);
      Reset(unit);
      service().AnswerCmdid("", unit.cmdid,
                            FakeReply::Response(LoginReply(unit.cmdid, 0, c.parts)));
      const auto outcome = Start(unit).wait();
      ASSERT_TRUE(outcome.has_value());
      const LoginReplyParts empty;
      const LoginReplyParts& want = c.parts != nullptr ? *c.parts : empty;
      EXPECT_EQ(outcome->code, 0);
      EXPECT_EQ(outcome->zarn_sn, unit.fills_sn ? "SN-0001" : "");
      EXPECT_EQ(outcome->zarn_id, want.acct.username());
      EXPECT_EQ(outcome->zarn_token, want.auth.thirdtoken());
      EXPECT_EQ(account_->Get(kZarnDevKeyLoggedIn), "1");

      const auto calls = service().Calls(FakeCall::Op::kAppUpdateSession);
      // Exactly one session update per login, and its kind is 1.
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].kind, 1);
      SessionInfo session;
      ASSERT_TRUE(session.ParseFromString(calls[0].bytes));
      EXPECT_TRUE(session.has_genskeyclirdmkey());
      EXPECT_TRUE(session.has_genskeysvrrdmkey());
      EXPECT_TRUE(session.has_autoauthclienckey());
      EXPECT_TRUE(session.has_serverid());
      EXPECT_TRUE(session.has_cookie());
      EXPECT_TRUE(session.has_uin());
      EXPECT_EQ(session.genskeysvrrdmkey(), want.auth.genskeysvrrdmkey());
      EXPECT_EQ(session.autoauthclienckey(), want.auth.autoauthclienckey());
      EXPECT_EQ(session.serverid(), want.auth.serverid());
      EXPECT_EQ(session.cookie(), want.auth.cookie());
      // The session part's uin, not the binding reply's own.
      EXPECT_EQ(session.uin(), want.auth.uin());
      // Present only for IoT binding, and then equal to the reply's export id.
      EXPECT_EQ(session.has_exportid(), unit.export_id);
      if (unit.export_id) {
        EXPECT_EQ(session.exportid(), kBindExportId);
      }
    }
  }
}

TEST_F(ZarnDevLoginTest, SuccessStoresTheKeysInTheAccountFile) {
  const LoginReplyParts parts = SampleLoginParts();
  for (const auto& unit : kUnits) {
    SCOPED_TRACE(unit.name);
    Reset(unit);
    // Committed before the login, so a unit that does not write the token leaves this value in the
    // file.
    account_->Set(kZarnDevKeyZarnToken, "old-token");
    account_->Commit();
    service().AnswerCmdid("", unit.cmdid, FakeReply::Response(LoginReply(unit.cmdid, 0, &parts)));
    ASSERT_TRUE(Start(unit).wait().has_value());
    // Read back from the file: the writes were committed.
    ZarnDevAccount saved(AccountPath());
    EXPECT_EQ(saved.Get(kZarnDevKeyAutoauthKey), qorv::base64_encode(parts.auth.autoauthkey()));
    EXPECT_EQ(saved.Get(kZarnDevKeyZarnUin), "18446744073709551000");
    // The typed index reads the same stored uin back as a number, which must equal the reply
    // part's uin.
    EXPECT_EQ(saved.Get<kZarnDevIndexZarnUin>(), parts.auth.uin());
    EXPECT_EQ(saved.Get(kZarnDevKeyZarnServerId), qorv::base64_encode(parts.auth.serverid()));
    EXPECT_EQ(saved.Get(kZarnDevKeyZarnId), "zid_lamp_01");
    EXPECT_EQ(saved.Get(kZarnDevKeyNickname), "Kitchen Lamp");
    EXPECT_EQ(saved.Get(kZarnDevKeyZarnToken),
              unit.writes_token ? parts.auth.thirdtoken() : "old-token");
    EXPECT_EQ(account_->Get(kZarnDevKeyLoggedIn), "1");
  }
}

TEST_F(ZarnDevLoginTest, FailureResolvesItsCodeAndWritesOnlyTheLoggedInFlag) {
  const LoginReplyParts parts = SampleLoginParts();
  struct Case {
    const char* name;
    std::function<FakeReply(unsigned int cmdid)> reply;
    int code;
    int error;             // what the request layer reported
    const char* ret_line;  // null: no "ret = " line
  };
  // code is what the login resolves with, error is what the request layer reported: for a refusal
  // the layer reports 0 while the login resolves with the server's -5, and only a refusal logs a
  // ret line.
  const Case cases[] = {
      {"transport error", [](unsigned int) { return FakeReply::Error(-8); }, -8, -8, nullptr},
      {"unreadable reply", [](unsigned int) { return FakeReply::Garbage(); }, 1, 1, nullptr},
      {"refused",
       [&parts](unsigned int cmdid) {
         return FakeReply::Response(LoginReply(cmdid, -5, &parts, "refused by server"));
       },
       -5, 0, "ret = -5, errmsg = refused by server"},
  };
  for (const auto& unit : kUnits) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(unit.name) + ", " + c.name);
      Reset(unit);
      // Preset to 1 so the failure's write of 0 is visible.
      account_->Set(kZarnDevKeyLoggedIn, "1");
      CaptureAppender capture(1);
      service().AnswerCmdid("", unit.cmdid, c.reply(unit.cmdid));
      const auto outcome = Start(unit).wait();
      ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(outcome->code, c.code);
      EXPECT_EQ(outcome->zarn_sn, "");
      EXPECT_EQ(outcome->zarn_id, "");
      EXPECT_EQ(outcome->zarn_token, "");
      EXPECT_EQ(account_->Get(kZarnDevKeyLoggedIn), "0");
      EXPECT_TRUE(service().Calls(FakeCall::Op::kAppUpdateSession).empty());
      ZarnDevAccount saved(AccountPath());
      // The fixture's saved key and uin must survive a failed login, and no zarn id may be stored.
      EXPECT_EQ(saved.Get(kZarnDevKeyAutoauthKey), qorv::base64_encode(kSavedAutoAuthKey));
      EXPECT_EQ(saved.Get(kZarnDevKeyZarnUin), "4242");
      EXPECT_EQ(saved.Get(kZarnDevKeyZarnId), "");
      ExpectReplyLogged(capture, c.error, c.ret_line);
      ExpectReplyLinesFrom(capture, unit.source, unit.tag);
    }
  }
}

TEST_F(ZarnDevLoginTest, CancelledBeforeTheReplyWritesNothingAndDropsTheTask) {
  const LoginReplyParts parts = SampleLoginParts();
  for (const auto& unit : kUnits) {
    SCOPED_TRACE(unit.name);
    Reset(unit);
    account_->Set(kZarnDevKeyLoggedIn, "untouched");
    service().AnswerCmdid("", unit.cmdid,
                          FakeReply::Response(LoginReply(unit.cmdid, 0, &parts)).Held());
    WatchedLogin login = Start(unit);
    // The request must have gone out before the cancel, so that there is a task to cancel.
    ASSERT_TRUE(service().WaitForRequests(1));
    login.promise.cancel();
    EXPECT_EQ(service().Calls(FakeCall::Op::kCancelTask).size(), 1u);
    service().ReleaseAllHeld();
    // Lets any late handler run before the checks, so an unchanged account and a runs() of 0 show
    // the reply was really dropped.
    WaitForHandlers();
    EXPECT_EQ(login.runs(), 0);
    EXPECT_EQ(login.promise.state()->status(), qorv::promise_status::rejected);
    EXPECT_EQ(account_->Get(kZarnDevKeyLoggedIn), "untouched");
    EXPECT_TRUE(service().Calls(FakeCall::Op::kAppUpdateSession).empty());
    EXPECT_EQ(ZarnDevAccount(AccountPath()).Get(kZarnDevKeyZarnId), "");
  }
}

// The reply has arrived but its handler still waits in the default executor's queue when the
// login is cancelled: the handler must not write into an account its owner may delete as soon
// as the cancel returns.
TEST_F(ZarnDevLoginTest, CancelledWhileTheReplyWaitsForItsHandlerWritesNothing) {
  const LoginReplyParts parts = SampleLoginParts();
  for (const auto& unit : kUnits) {
    SCOPED_TRACE(unit.name);
    Reset(unit);
    account_->Set(kZarnDevKeyLoggedIn, "untouched");
    service().AnswerCmdid("", unit.cmdid,
                          FakeReply::Response(LoginReply(unit.cmdid, 0, &parts)).Held());
    WatchedLogin login = Start(unit);
    ASSERT_TRUE(service().WaitForRequests(1));
    {
      // While held blocks the default executor, the delivered reply's handler stays queued, so the
      // cancel below happens before it can run; leaving the scope lets it go.
      HeldExecutor held(qorv::get_default_executor());
      service().ReleaseAllHeld();
      ASSERT_TRUE(service().WaitIdle());  // delivered: the handler is queued behind `held`
      login.promise.cancel();
    }
    WaitForHandlers();
    EXPECT_EQ(login.runs(), 0);
    EXPECT_EQ(account_->Get(kZarnDevKeyLoggedIn), "untouched");
    EXPECT_TRUE(service().Calls(FakeCall::Op::kAppUpdateSession).empty());
    EXPECT_EQ(ZarnDevAccount(AccountPath()).Get(kZarnDevKeyZarnId), "");
  }
}

// A cancel and a reply handler that meet must neither deadlock (the cancel holds the login's
// promise while the handler, inside the request layer's promise, resolves it) nor leave a
// half-written account: whatever wins, the handler's writes are whole or absent.
TEST_F(ZarnDevLoginTest, CancelRacingTheReplyNeverDeadlocks) {
  const LoginReplyParts parts = SampleLoginParts();
  for (const auto& unit : kUnits) {
    SCOPED_TRACE(unit.name);
    Reset(unit);
    service().AnswerCmdid("", unit.cmdid, FakeReply::Response(LoginReply(unit.cmdid, 0, &parts)));
    // Repeated to vary which side wins the race; a deadlock would hang the join below.
    for (int round = 0; round < 50; ++round) {
      account_->Set(kZarnDevKeyLoggedIn, "untouched");
      account_->Set(kZarnDevKeyZarnId, "");
      WatchedLogin login = Start(unit);
      std::thread canceller([&login] { login.promise.cancel(); });
      canceller.join();
      WaitForHandlers();
      const std::string logged_in = account_->Get(kZarnDevKeyLoggedIn);
      const std::string zarn_id = account_->Get(kZarnDevKeyZarnId);
      // Either the cancel won, so nothing was written and the watcher never ran, or the handler
      // finished, so both writes are there; a half-written account fails both branches.
      if (logged_in == "untouched") {
        EXPECT_EQ(zarn_id, "");
        EXPECT_EQ(login.runs(), 0);
      } else {
        EXPECT_EQ(logged_in, "1");
        EXPECT_EQ(zarn_id, "zid_lamp_01");
      }
    }
  }
}

TEST_F(ZarnDevLoginTest, RandomSourceFailureSendsNothing) {
  for (const auto& unit : kUnits) {
    SCOPED_TRACE(unit.name);
    Reset(unit);
    // Must survive a login that never got a random key.
    account_->Set(kZarnDevKeyZarnSessionClientRandomKey, "older-key");
    std::optional<LoginOutcome> outcome;
    CaptureAppender capture(4);
    {
      // The random source fails only inside this scope, so the login's later steps are not
      // affected.
      ScopedRandomFailure failure;
      outcome = Start(unit).wait();
    }
    bool said = false;
    for (const auto& line : capture.lines()) {
      if (line.message != "no client random key, login not sent") continue;
      said = true;
      // Matching the unit's source name followed by a dot shows the line came from that unit's own
      // file, whatever its extension.
      EXPECT_NE(line.file.find(std::string(unit.source) + "."), std::string::npos) << line.file;
    }
    EXPECT_TRUE(said);
    ASSERT_TRUE(outcome.has_value());
    // The login resolves with the no-random-key code, sends no request, sets logged-in to 0 and
    // hands over no session.
    EXPECT_EQ(outcome->code, kZarnDevErrNoRandomKey);
    EXPECT_EQ(outcome->zarn_id, "");
    EXPECT_TRUE(service().Requests().empty());
    EXPECT_EQ(account_->Get(kZarnDevKeyLoggedIn), "0");
    EXPECT_EQ(account_->Get(kZarnDevKeyZarnSessionClientRandomKey), "older-key");
    EXPECT_TRUE(service().Calls(FakeCall::Op::kAppUpdateSession).empty());
  }
}

}  // namespace
}  // namespace zarn_test
