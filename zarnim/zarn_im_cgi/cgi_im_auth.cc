#include "zarnim/zarn_im_cgi/cgi_im_auth.h"

#include <optional>
#include <string>
#include <tuple>

#include "common/request_unit.h"
#include "common/util.h"
#include "common/zarn_result_codes.h"
#include "qorv/base64.h"
#include "zarnim/zarn_im_cgi/im_cgi_base.h"
#include "zarnim/zarn_im_logic/im_manager.h"

namespace {

constexpr unsigned long kClientRandomKeySize = 32;

// The session record the network library installs: exactly one of the two session kinds.
zarn::AppSessionInfo MakeSession(const zarn::ImAuthSectResponse& auth) {
  zarn::AppSessionInfo session;
  session.set_clientsessionkey(auth.clientsessionkey());
  session.set_serversessionkey(auth.svrsessionkey());
  session.set_uin(auth.uin());
  if (auth.has_newsessiontype()) {
    session.set_newsessiontype(auth.newsessiontype());
  } else {
    session.set_sessiontype(auth.sessiontype());
  }
  session.set_sessionversion(auth.sessionversion());
  return session;
}

// Runs under the unit's reply guard: the account and the adapter stand until a cancel returns.
std::tuple<int> HandleReply(int code, const zarn::ImAuthResponse* response, ImNetwork* network,
                            ImAccount* account) {
  if (code != 0 || response == nullptr) return std::make_tuple(code);
  // Without its session part the reply installs no session: installing one with empty keys
  // would report a login that cannot talk to the server.
  if (!response->has_authsectresp()) {
    VEXO_LOG(4, "%@: the reply has no session part");
    return std::make_tuple(zarn_common::kUnreadableResponse);
  }
  const zarn::ImAuthSectResponse& auth = response->authsectresp();
  const std::string& zarn_im_id = response->acctsectresp().zarnimid();
  const zarn::AppSessionInfo session = MakeSession(auth);
  {
    ImAccount::Commiter commiter(account);
    commiter.Set<kImIndexZarnImUin>(auth.uin());
    account->Set(kImKeyZarnImId, zarn_im_id);
  }
  VEXO_LOG(1, "uin(%_)", auth.uin());
  VEXO_LOG(1, "set_session_type(%_) set_session_version(%_)", auth.sessiontype(),
           auth.sessionversion());
  VEXO_LOG(1, "zarn_im_id(%_)", zarn_im_id);
  network->UpdateSession(session.SerializeAsString());
  return std::make_tuple(0);
}

}  // namespace

qorv::promise ZarnImLoginAsync(ImNetwork* network, ImAccount* account, const ImAuthParams& params) {
  return qorv::make_promise(get_im_executor(), [network, account, params](qorv::deferred d) {
    // The login's device id and what it answers live in the account.
    if (account == nullptr) {
      d.resolve(kZarnImErrNoAccount);
      return;
    }
    // A predictable key would weaken the session it makes: nothing is sent without one.
    const std::optional<std::string> key = GetRandomString(kClientRandomKeySize);
    if (!key) {
      VEXO_LOG(4, "%@: no random bytes for the client key; nothing sent");
      d.resolve(kZarnImErrNoRandomKey);
      return;
    }
    zarn::ImAuthRequest request;
    request.set_appid(params.appid());
    request.set_gensessionkeyclientrdmkey(*key);
    request.set_deviceid(qorv::base64_decode(account->Get(kImKeyDeviceid)));
    zarn_common::answer_request<zarn::ImAuthResponse>(
        d, ImSendRequestAsync(network, request),
        [network, account](int code, const zarn::ImAuthResponse* response) {
          return HandleReply(code, response, network, account);
        });
  });
}
