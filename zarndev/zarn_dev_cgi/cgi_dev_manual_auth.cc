/*
 * Builds and runs the device's manual login. BuildManualAuthRequest fills the request from the
 * start parameters and the account. ZarnManualAuthAsync hands that builder and a response handler
 * to ZarnDevLoginAsync. The handler copies the serial number, Zarn id and token into the result,
 * passes the new session to `app` and writes the login keys back to the account.
 */
#include "zarndev/zarn_dev_cgi/cgi_dev_manual_auth.h"

#include <string>

#include "qorv/base64.h"

namespace {

// Length in bytes of the client random key asked of ZarnDevMakeClientRandomKey.
constexpr unsigned long kManualAuthKeySize = 32;

}  // namespace

bool BuildManualAuthRequest(zarndev::ZarnDevManualAuthRequest* request,
                            const ZarnDevInitParameter& param, ZarnDevAccount* account) {
  ZarnDevFillIotAuthInfo(param, request->mutable_iotauthinfo());
  zarndev::BaseAuthRequest* auth = request->mutable_baseauthrequest();
  auth->set_autoauthkey(qorv::base64_decode(account->Get(kZarnDevKeyAutoauthKey)));
  const std::string key = ZarnDevMakeClientRandomKey(VEXO_TAG, account, kManualAuthKeySize);
  // Returning false leaves the signature block and automatic-login key already set in the request.
  if (key.empty()) return false;
  auth->set_genskeyclirdmkey(key);
  auth->set_language("zh_CN");
  return true;
}

qorv::promise ZarnManualAuthAsync(ZarnAppInterface* app, ZarnDevNetwork* network,
                                  ZarnDevAccount* account, const ZarnDevInitParameter& param) {
  return ZarnDevLoginAsync<zarndev::ZarnDevManualAuthRequest>(
      network, account,
      [&param, account](zarndev::ZarnDevManualAuthRequest* request) {
        return BuildManualAuthRequest(request, param, account);
      },
      [app, account, zarn_sn = param.zarn_sn()](const zarndev::ZarnDevManualAuthResponse& resp,
                                                ZarnManualAuthResponse* result) {
        const zarndev::AuthSectResponse& auth = resp.unifyauthresponse().authsectresp();
        const zarndev::AcctSectResponse& acct = resp.unifyauthresponse().acctsectresp();
        // The serial number was copied into the handler at the call, since `param` is only read
        // before ZarnManualAuthAsync returns.
        result->zarn_sn = zarn_sn;
        result->zarn_id = acct.username();
        result->zarn_token = auth.thirdtoken();
        VEXO_LOG(1, "zarn_id = %_", result->zarn_id);
        const SessionInfo session = ZarnDevLoginSession(auth, account);
        // Only the length of the new automatic-login key is logged, never its bytes.
        VEXO_LOG_PREFIXED(1, "autoauthkey ", "auth_resp.autoauthkey().size() = %_",
                          auth.autoauthkey().size());
        ZarnDevHandOverSession(app, session);
        ZarnDevWriteLoginKeys(VEXO_TAG, account, auth, acct, /*store_token=*/true);
      });
}
