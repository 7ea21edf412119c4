#ifndef FUZZ_SUPPORT_LOGIN_TARGET_H_
#define FUZZ_SUPPORT_LOGIN_TARGET_H_

// What the three login response targets share: the reply to the unit's login request is the
// fuzz input, and it goes the whole way that a server's reply goes (adapter report, request
// layer parse, the unit's reply handler with its session hand-over and account writes, the
// unit's promise on the device executor). Header only: each target instantiates the check with
// its unit.

#include <string>
#include <vector>

#include "fuzz/support/device_harness.h"
#include "fuzz/support/zarn_fuzz.h"
#include "qorv/base64.h"
#include "tests/support/dev_login_replies.h"
#include "zarn_dev.pb.h"
#include "zarn_dev_api.pb.h"
#include "zarn_network/fake_service.h"
#include "zarn_network/zarn_app_interface.h"
#include "zarndev/zarn_dev_cgi/cgi_dev_login.h"
#include "zarndev/zarn_dev_transport/zarn_dev_account.h"

namespace zarn_fuzz {

// The start parameters that the manual login and the binding sign with.
inline const ZarnDevInitParameter& LoginParameters() {
  static const ZarnDevInitParameter* const param = [] {
    auto* made = new ZarnDevInitParameter;
    made->set_zarn_product_id(4711);
    made->set_zarn_sn("sn-fuzz");
    made->set_device_auth_type(1);
    made->set_device_signature_version(2);
    made->set_device_signature_timestamp(1700000000);
    made->set_device_signature(qorv::base64_encode("device-signature"));
    return made;
  }();
  return *param;
}

// Replies to the login of `cmdid`: none, success with every part and without, a refusal, and a
// success followed by a field the schema does not know.
inline std::vector<std::string> LoginSeeds(unsigned int cmdid) {
  const zarn_test::LoginReplyParts parts = zarn_test::SampleLoginParts();
  const std::string success = zarn_test::LoginReply(cmdid, 0, &parts);
  return {
      "",
      success,
      zarn_test::LoginReply(cmdid, 0, nullptr),
      zarn_test::LoginReply(cmdid, -13, nullptr, "refused"),
      zarn_test::LoginReply(cmdid, -2, &parts, std::string("\0\xff%_%@", 6)),
      success + std::string("\xc0\x3e\x05", 3),  // field 1000, varint 5
  };
}

// The parts of the automatic and the manual login, whose replies nest the session and account
// parts in a unified response and carry no export id, and whose requests keep the client random
// key in their authentication block.
template <typename RequestType, typename ResponseType>
struct UnifiedLogin {
  using Request = RequestType;
  using Response = ResponseType;
  static const zarndev::AuthSectResponse& Auth(const Response& r) {
    return r.unifyauthresponse().authsectresp();
  }
  static const zarndev::AcctSectResponse& Acct(const Response& r) {
    return r.unifyauthresponse().acctsectresp();
  }
  static std::string ClientKey(const Request& r) { return r.baseauthrequest().genskeyclirdmkey(); }
  static std::string ExportId(const Response&) { return ""; }
};

// Answers the login that `Unit` sends with `bytes` and checks that its promise resolved once
// with the code that an independent parse of the reply gives (the server's return code, or 1
// for a reply that does not parse), and that the result, the session handed to the network
// library and the account agree with that code and with each other. `Unit` provides:
//   Request, Response                 the wire messages of the login;
//   Send(app, network, account)       starts the unit and returns its promise;
//   Auth(response), Acct(response)    the reply's session part and account part;
//   ClientKey(request)                the client random key that the request carries;
//   ExportId(response)                the export id that the session carries ("" when none);
//   kResultHasSn                      whether a success reports the parameters' serial number.
template <typename Unit>
void CheckLoginInput(const std::string& bytes) {
  using Request = typename Unit::Request;
  using Response = typename Unit::Response;
  using Result = ZarnDevLoginResult<Request>;
  DeviceHarness& harness = DeviceHarness::Instance();
  ZarnDevAccount* account = harness.account();
  // The keys a login writes to the account file; a failed one leaves them as they were.
  const char* const kSaved[] = {kZarnDevKeyZarnId, kZarnDevKeyAutoauthKey, kZarnDevKeyZarnUin,
                                kZarnDevKeyZarnServerId, kZarnDevKeyNickname};
  std::vector<std::string> before;
  for (const char* key : kSaved) before.push_back(account->Get(key));

  ZarnAppInterface* app = GetZarnAppInterface();
  const auto [code, result] = harness.Answer<int, Result>(
      [&] { return Unit::Send(app, harness.network(), account); }, bytes);

  Response response;
  const bool parsed = response.ParseFromString(bytes);
  if (parsed) ZARN_FUZZ_CHECK_PARSED(response);
  const int expected = parsed ? response.baseresponse().ret() : 1;
  ZARN_FUZZ_CHECK(code == expected,
                  "resolved " + std::to_string(code) + ", expected " + std::to_string(expected));
  ZARN_FUZZ_CHECK(
      account->Get(kZarnDevKeyLoggedIn) == (code == 0 ? "1" : "0"),
      "logged-in flag " + account->Get(kZarnDevKeyLoggedIn) + " for code " + std::to_string(code));

  Request request;
  ZARN_FUZZ_CHECK(request.ParseFromString(harness.requests().at(0).body), "request unreadable");
  const std::string client_key = Unit::ClientKey(request);
  ZARN_FUZZ_CHECK(!client_key.empty(), "no client random key sent");
  ZARN_FUZZ_CHECK(account->Get(kZarnDevKeyZarnSessionClientRandomKey) == client_key,
                  "the account keeps another client random key than the one sent");

  std::vector<SessionInfo> sessions;
  for (const zarn_network::FakeCall& call : harness.calls()) {
    if (call.op != zarn_network::FakeCall::Op::kAppUpdateSession) continue;
    ZARN_FUZZ_CHECK(call.kind == 1, "session of kind " + std::to_string(call.kind));
    SessionInfo session;
    ZARN_FUZZ_CHECK(session.ParseFromString(call.bytes), "handed-over session unreadable");
    sessions.push_back(session);
  }

  if (code != 0) {
    ZARN_FUZZ_CHECK(sessions.empty(), "a failed login handed a session over");
    ZARN_FUZZ_CHECK(result.zarn_sn.empty() && result.zarn_id.empty() && result.zarn_token.empty(),
                    "a failed login reported a result");
    for (std::size_t i = 0; i < before.size(); ++i) {
      ZARN_FUZZ_CHECK(account->Get(kSaved[i]) == before[i],
                      std::string("a failed login changed ") + kSaved[i]);
    }
    return;
  }

  const zarndev::AuthSectResponse& auth = Unit::Auth(response);
  const zarndev::AcctSectResponse& acct = Unit::Acct(response);
  ZARN_FUZZ_CHECK(result.zarn_id == acct.username(), "result zarn_id");
  ZARN_FUZZ_CHECK(result.zarn_token == auth.thirdtoken(), "result zarn_token");
  ZARN_FUZZ_CHECK(result.zarn_sn == (Unit::kResultHasSn ? LoginParameters().zarn_sn() : ""),
                  "result zarn_sn");

  ZARN_FUZZ_CHECK(sessions.size() == 1, std::to_string(sessions.size()) + " sessions handed over");
  const SessionInfo& session = sessions[0];
  ZARN_FUZZ_CHECK(session.genskeyclirdmkey() == client_key, "session client key");
  ZARN_FUZZ_CHECK(session.genskeysvrrdmkey() == auth.genskeysvrrdmkey(), "session server key");
  ZARN_FUZZ_CHECK(session.autoauthclienckey() == auth.autoauthclienckey(), "session enc key");
  ZARN_FUZZ_CHECK(session.serverid() == auth.serverid(), "session server id");
  ZARN_FUZZ_CHECK(session.cookie() == auth.cookie(), "session cookie");
  ZARN_FUZZ_CHECK(session.uin() == auth.uin(), "session uin");
  ZARN_FUZZ_CHECK(session.exportid() == Unit::ExportId(response), "session export id");

  // What the next start hands over and sends must be what this session holds.
  ZARN_FUZZ_CHECK(account->Get(kZarnDevKeyZarnId) == acct.username(), "saved zarn id");
  ZARN_FUZZ_CHECK(account->Get(kZarnDevKeyNickname) == acct.nickname(), "saved nickname");
  ZARN_FUZZ_CHECK(qorv::base64_decode(account->Get(kZarnDevKeyAutoauthKey)) == auth.autoauthkey(),
                  "saved automatic-login key");
  ZARN_FUZZ_CHECK(qorv::base64_decode(account->Get(kZarnDevKeyZarnServerId)) == session.serverid(),
                  "saved server id");
  ZARN_FUZZ_CHECK(account->Get<kZarnDevIndexZarnUin>() == session.uin(), "saved uin");
}

}  // namespace zarn_fuzz

#endif  // FUZZ_SUPPORT_LOGIN_TARGET_H_
