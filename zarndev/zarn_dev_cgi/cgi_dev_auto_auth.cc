/*
 * Builds and sends the automatic login through `ZarnDevLoginAsync`. `BuildAutoAuthRequest` fills
 * the request from what the account holds: the uin and the automatic-login key. A fresh random key
 * is also made and stored. The reply handler copies the id and token into the result, hands the
 * session over and stores the new login keys, keeping the token stored before.
 */
#include "zarndev/zarn_dev_cgi/cgi_dev_auto_auth.h"

#include <string>

#include "qorv/base64.h"

namespace {

// The automatic login sends half the key length of the other two login requests.
constexpr unsigned long kAutoAuthKeySize = 16;

}  // namespace

bool BuildAutoAuthRequest(zarndev::ZarnDevAutoAuthRequest* request, ZarnDevAccount* account) {
  VEXO_SCOPED_LOG(0, "");
  request->mutable_baserequest()->set_uin(account->Get<kZarnDevIndexZarnUin>());
  zarndev::BaseAuthRequest* auth = request->mutable_baseauthrequest();
  // The account holds the key as Base64 text, as `ZarnDevWriteLoginKeys` wrote it; the request
  // carries the raw bytes.
  auth->set_autoauthkey(qorv::base64_decode(account->Get(kZarnDevKeyAutoauthKey)));
  VEXO_LOG_PREFIXED(1, "autoauthkey ", "baseAuthRequest->autoauthkey().size() = %_",
                    auth->autoauthkey().size());
  // The key is also written to the account, where `ZarnDevLoginSession` reads it back when the
  // reply comes.
  const std::string key = ZarnDevMakeClientRandomKey(VEXO_TAG, account, kAutoAuthKeySize);
  // An empty key means the random source failed; false makes `ZarnDevLoginAsync` end with
  // kZarnDevErrNoRandomKey and send nothing.
  if (key.empty()) return false;
  auth->set_genskeyclirdmkey(key);
  auth->set_language("zh_CN");
  return true;
}

qorv::promise ZarnAutoAuthAsync(ZarnAppInterface* app, ZarnDevNetwork* network,
                                ZarnDevAccount* account) {
  return ZarnDevLoginAsync<zarndev::ZarnDevAutoAuthRequest>(
      network, account,
      [account](zarndev::ZarnDevAutoAuthRequest* request) {
        return BuildAutoAuthRequest(request, account);
      },
      [app, account](const zarndev::ZarnDevAutoAuthResponse& resp, ZarnAutoAuthResponse* result) {
        // Unlike the binding, this reply nests both parts inside `unifyauthresponse`.
        const zarndev::AuthSectResponse& auth = resp.unifyauthresponse().authsectresp();
        const zarndev::AcctSectResponse& acct = resp.unifyauthresponse().acctsectresp();
        result->zarn_id = acct.username();
        result->zarn_token = auth.thirdtoken();
        VEXO_LOG(1, "zarn_id = %_ uin=%_", result->zarn_id, auth.uin());
        ZarnDevHandOverSession(app, ZarnDevLoginSession(auth, account));
        // False keeps the token that an earlier binding stored.
        ZarnDevWriteLoginKeys(VEXO_TAG, account, auth, acct, /*store_token=*/false);
      });
}
