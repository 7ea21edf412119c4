#ifndef ZARNDEV_ZARN_DEV_CGI_CGI_DEV_LOGIN_H_
#define ZARNDEV_ZARN_DEV_CGI_CGI_DEV_LOGIN_H_

// The flow that the three login requests (automatic login, manual login, IoT binding) share:
// the promise on the device executor, the client random key, the reply's code, the session
// hand-over and the account writes. Each request unit instantiates the flow with its own
// request type, so the flow's log lines carry the tag of that unit's source file.

#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>

#include "common/request_unit.h"
#include "common/zarn_result_codes.h"
#include "zarn_dev.pb.h"
#include "zarn_dev_api.pb.h"
#include "zarn_network/zarn_app_interface.h"
#include "zarndev/qorv/promise"
#include "zarndev/zarn_dev_cgi/dev_cgi_base.h"
#include "zarndev/zarn_dev_logic/zarn_dev_account.h"
#include "zarndev/zarn_dev_logic/zarn_dev_manager.h"
#include "zarndev/zarn_dev_logic/zarn_dev_network.h"

// What a login request resolves with, after the code. One type per request type, because the
// promise hands a result only to a continuation of exactly its types.
template <typename Request>
struct ZarnDevLoginResult {
  std::string zarn_sn;
  std::string zarn_id;
  std::string zarn_token;
};

// `size` fresh random bytes as the client random key of the login request being built, kept
// under "kZarnDevKeyZarnSessionClientRandomKey" for its response; "" (and nothing kept) when
// the random source failed. `tag` is the unit's log tag, for the Commiter's traces.
std::string ZarnDevMakeClientRandomKey(const char* tag, ZarnDevAccount* account,
                                       unsigned long size);

// The signature block of the manual login and the IoT binding, from the start parameters.
void ZarnDevFillIotAuthInfo(const ZarnDevInitParameter& param, zarndev::IotDeviceAuthInfo* info);

// The session of a successful login: the six fields of the session part and the stored client
// random key, each marked present even when empty.
SessionInfo ZarnDevLoginSession(const zarndev::AuthSectResponse& auth, ZarnDevAccount* account);

// Installs `session` in the network library as the device session.
void ZarnDevHandOverSession(ZarnAppInterface* app, const SessionInfo& session);

// Writes the keys in the given order in one Commiter scope traced under `tag`.
void ZarnDevWriteKeys(const char* tag, ZarnDevAccount* account,
                      std::initializer_list<std::pair<const char*, std::string>> keys);

// Stores what a successful login gives, in one Commiter scope traced under `tag`: the
// automatic-login key and the server id (in Base64), the uin, the id, the nickname, the token
// when `store_token` (the automatic login keeps the one stored before), then
// "kZarnDevKeyLoggedIn" = "1".
void ZarnDevWriteLoginKeys(const char* tag, ZarnDevAccount* account,
                           const zarndev::AuthSectResponse& auth,
                           const zarndev::AcctSectResponse& acct, bool store_token);

// Sends one login request and resolves a promise made on the device executor with
// (int code, ZarnDevLoginResult<Request>): 0 with the result on success; else the transport
// error, 1 for an unreadable reply, the server's return code or kZarnDevErrNotSent (nothing could
// be sent), with an empty result.
//   build(Request*) fills the request (the request layer completes its header) and returns
//     false when it could not make the client random key; the attempt then ends with
//     kZarnDevErrNoRandomKey and nothing is sent.
//   on_success(const Resp&, Result*) handles a reply with return code 0: it fills the result,
//     logs, hands the session over and writes the keys.
// Any other outcome writes only "kZarnDevKeyLoggedIn" = "0". Cancelling the promise cancels the
// network task; once the cancel has returned the reply handler writes nothing and hands nothing
// over, and a handler that had already begun has finished. Returns an empty handle (state()
// null) when no device looper can be started; nothing is sent then. Its lines read as written
// by the unit that calls it.
template <typename Request, typename Build, typename OnSuccess>
qorv::promise ZarnDevLoginAsync(ZarnDevNetwork* network, ZarnDevAccount* account, Build build,
                                OnSuccess on_success, const char* file = __builtin_FILE(),
                                int line = __builtin_LINE()) {
  using Resp = typename dev_cgi_traits<Request>::RespType;
  using Result = ZarnDevLoginResult<Request>;
  // Made without executor, the promise would report on the default executor instead.
  qorv::executor* exec = get_dev_executor();
  if (exec == nullptr) return qorv::promise();
  return qorv::make_promise(exec, [&](qorv::deferred d) {
    Request request;
    if (!build(&request)) {
      VEXO_LOG_AT(4, file, line, "no client random key, login not sent");
      ZarnDevWriteKeys(VEXO_TAG, account, {{kZarnDevKeyLoggedIn, "0"}});
      d.resolve(kZarnDevErrNoRandomKey, Result());
      return;
    }
    zarn_common::answer_request<Resp>(
        d, ZarnDevSendRequestAsync(network, account, request),
        [account, on_success](int code, const Resp* resp) mutable {
          Result result;
          if (code == 0 && resp != nullptr) {
            on_success(*resp, &result);
          } else {
            ZarnDevWriteKeys(VEXO_TAG, account, {{kZarnDevKeyLoggedIn, "0"}});
          }
          return std::make_tuple(code, std::move(result));
        },
        file, line);
  });
}

#endif  // ZARNDEV_ZARN_DEV_CGI_CGI_DEV_LOGIN_H_
