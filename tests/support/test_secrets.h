#ifndef TESTS_SUPPORT_TEST_SECRETS_H_
#define TESTS_SUPPORT_TEST_SECRETS_H_

// The secrets the tests hand to the library or have the fake service return: tokens,
// signatures, keys, session and server ids, tickets. Each is long and distinctive enough to be
// searched for, and none may reach a log line in any form; the suite's log scan
// (log_secret_scan) looks for every one of them. A test that makes up a secret of its own takes
// it from here, or notes one made at run time (a device id) with `LogDump::NoteSecret`.

#include <string>
#include <vector>

namespace zarn_test {

// The device half's start parameters (`MakeDevInitParameter`).
inline constexpr char kDevToken[] = "token-of-the-app-SECRET";
inline constexpr char kDevSignature[] = "signature-of-the-device-SECRET";
// What the application passes: the signature in Base64.
inline constexpr char kDevSignatureBase64[] = "c2lnbmF0dXJlLW9mLXRoZS1kZXZpY2UtU0VDUkVU";

// The session and account parts of a device login (`SampleLoginParts`).
inline const std::string kDevServerRandomKey("svr-random-key-\x01\x02\x03-0123");
inline const std::string kDevAutoAuthKey("next-auto-auth-key-\xfe\xff-4567");
inline const std::string kDevClientEncryptKey("cli-enc-key-\x10\x20-89ab");
inline const std::string kDevServerId("server-id-\x7f\x80-cdef");
inline const std::string kDevCookie("cookie-\x11\x22-0011");
inline const std::string kDevThirdToken("third-token-\x33\x44-2233");

// The IM half: session keys of a login, the IM ticket, a friend request's verification ticket.
inline constexpr char kImClientSessionKey[] = "client-session-key";
inline constexpr char kImServerSessionKey[] = "server-session-key";
inline constexpr char kImTicket[] = "im-ticket-SECRET";
inline constexpr char kImVerifyTicket[] = "verify-ticket-SECRET";

struct TestSecret {
  const char* name;
  std::string value;
};

// Values some unit tests make up where they check the library keeps them out of the log:
// saved account values, friend-request tickets, a session buffer.
inline constexpr const char* kUnitTestSecrets[] = {
    "saved-auto-auth-key", "saved-server-id",       "saved-token",
    "param-token",         "SECRET-TICKET-1",       "SECRET-TICKET-2",
    "v1_SECRET_TICKET",    "v-ticket-never-logged", "secret-session",
};

inline std::vector<TestSecret> TestSecrets() {
  std::vector<TestSecret> secrets = {
      {"device token", kDevToken},
      {"device signature", kDevSignature},
      {"device signature (Base64 as passed)", kDevSignatureBase64},
      {"server random key", kDevServerRandomKey},
      {"auto-auth key", kDevAutoAuthKey},
      {"client encryption key", kDevClientEncryptKey},
      {"server id", kDevServerId},
      {"cookie", kDevCookie},
      {"third token", kDevThirdToken},
      {"IM client session key", kImClientSessionKey},
      {"IM server session key", kImServerSessionKey},
      {"IM ticket", kImTicket},
      {"verification ticket", kImVerifyTicket},
  };
  for (const char* value : kUnitTestSecrets) secrets.push_back({"unit test secret", value});
  return secrets;
}

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_TEST_SECRETS_H_
