#ifndef TESTS_SUPPORT_DEV_LOGIN_REPLIES_H_
#define TESTS_SUPPORT_DEV_LOGIN_REPLIES_H_

// Server replies to the three device login requests and to the logout, for tests that answer
// them through the fake service, and the sessions the device half hands to the network library.
// Header only: the including test links the device messages.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_secrets.h"
#include "zarn_dev.pb.h"
#include "zarn_dev_api.pb.h"
#include "zarn_network/fake_service.h"

namespace zarn_test {

// Command ids of the automatic login, the manual login, the IoT binding and the logout.
constexpr unsigned int kAutoAuthCmdid = 3022;
constexpr unsigned int kManualAuthCmdid = 3474;
constexpr unsigned int kBindIotCmdid = 3081;
constexpr unsigned int kLogoutCmdid = 3454;

// The session part and the account part of a successful login, every value distinct and long
// enough to be found in a log line.
struct LoginReplyParts {
  zarndev::AuthSectResponse auth;
  zarndev::AcctSectResponse acct;
};

inline LoginReplyParts SampleLoginParts() {
  LoginReplyParts parts;
  parts.auth.set_genskeysvrrdmkey(kDevServerRandomKey);
  parts.auth.set_autoauthkey(kDevAutoAuthKey);
  parts.auth.set_autoauthclienckey(kDevClientEncryptKey);
  parts.auth.set_uin(18446744073709551000ull);  // above the largest signed 64-bit value
  parts.auth.set_serverid(kDevServerId);
  parts.auth.set_cookie(kDevCookie);
  parts.auth.set_thirdtoken(kDevThirdToken);
  parts.acct.set_nickname("Kitchen Lamp");
  parts.acct.set_username("zid_lamp_01");
  return parts;
}

// What the binding reply carries beside its two parts.
constexpr char kBindExportId[] = "export-77";
constexpr std::uint64_t kBindReplyUin = 31337;

// The reply to the login request of `cmdid` with return code `ret`; `parts`, when given, in
// the places that request's reply keeps them.
inline std::string LoginReply(unsigned int cmdid, int ret, const LoginReplyParts* parts,
                              const std::string& errmsg = "") {
  auto fill_unify = [&](zarndev::UnifyAuthResponse* unify) {
    if (parts == nullptr) return;
    *unify->mutable_authsectresp() = parts->auth;
    *unify->mutable_acctsectresp() = parts->acct;
  };
  if (cmdid == kAutoAuthCmdid) {
    zarndev::ZarnDevAutoAuthResponse reply;
    reply.mutable_baseresponse()->set_ret(ret);
    reply.mutable_baseresponse()->set_errmsg(errmsg);
    fill_unify(reply.mutable_unifyauthresponse());
    return reply.SerializeAsString();
  }
  if (cmdid == kManualAuthCmdid) {
    zarndev::ZarnDevManualAuthResponse reply;
    reply.mutable_baseresponse()->set_ret(ret);
    reply.mutable_baseresponse()->set_errmsg(errmsg);
    fill_unify(reply.mutable_unifyauthresponse());
    return reply.SerializeAsString();
  }
  zarndev::ZarnDevBindIotDeviceResponse reply;
  reply.mutable_baseresponse()->set_ret(ret);
  reply.mutable_baseresponse()->set_errmsg(errmsg);
  reply.set_uin(kBindReplyUin);
  reply.set_exportid(kBindExportId);
  if (parts != nullptr) {
    *reply.mutable_authsectresponse() = parts->auth;
    *reply.mutable_acctsectresponse() = parts->acct;
  }
  return reply.SerializeAsString();
}

// Answers each of the three login requests of the device with success, carrying `parts`.
inline void AnswerEveryLogin(const LoginReplyParts& parts) {
  for (unsigned int cmdid : {kAutoAuthCmdid, kManualAuthCmdid, kBindIotCmdid}) {
    zarn_network::FakeService::Instance().AnswerCmdid(
        "", cmdid, zarn_network::FakeReply::Response(LoginReply(cmdid, 0, &parts)));
  }
}

// The reply to the logout with return code `ret` and `errmsg`.
inline std::string LogoutReply(int ret, const std::string& errmsg = "") {
  zarndev::ZarnDevLogoutResponse reply;
  reply.mutable_baseresponse()->set_ret(ret);
  reply.mutable_baseresponse()->set_errmsg(errmsg);
  return reply.SerializeAsString();
}

// The sessions handed to the network library so far (UpdateSession of the application
// object), in order; a session of another kind than 1 is kept as a default message.
inline std::vector<SessionInfo> HandedOverSessions() {
  std::vector<SessionInfo> sessions;
  for (const auto& call :
       zarn_network::FakeService::Instance().Calls(zarn_network::FakeCall::Op::kAppUpdateSession)) {
    SessionInfo session;
    if (call.kind != 1 || !session.ParseFromString(call.bytes)) session.Clear();
    sessions.push_back(session);
  }
  return sessions;
}

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_DEV_LOGIN_REPLIES_H_
