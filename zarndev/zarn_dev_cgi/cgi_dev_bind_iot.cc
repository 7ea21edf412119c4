// The binding's own lines and the request layer's lines for it carry this tag.
#define VEXO_TAG "ZarnBindIot"

#include "zarndev/zarn_dev_cgi/cgi_dev_bind_iot.h"

#include <string>

namespace {

// Twice the 16 bytes of the automatic login.
constexpr unsigned long kBindIotKeySize = 32;

}  // namespace

bool BuildBindIotRequest(zarndev::ZarnDevBindIotDeviceRequest* request,
                         const ZarnDevInitParameter& param, ZarnDevAccount* account) {
  zarndev::IotDeviceAuthInfo* info = request->mutable_iotauthinfo();
  // The signature block comes only from the start parameters; the account gives nothing to it.
  ZarnDevFillIotAuthInfo(param, info);
  const std::string key = ZarnDevMakeClientRandomKey(VEXO_TAG, account, kBindIotKeySize);
  // False here means nothing is sent, and the flow resolves with kZarnDevErrNoRandomKey.
  if (key.empty()) return false;
  request->set_genskeyclirdmkey(key);
  request->set_language("zh_CN");
  VEXO_LOG(1, "req.signature() param %_ %_, %_", param.device_signature().size(),
           info->signature().size(), param.device_signature_version());
  return true;
}

qorv::promise ZarnBindIotAsync(ZarnAppInterface* app, ZarnDevNetwork* network,
                               ZarnDevAccount* account, const ZarnDevInitParameter& param) {
  return ZarnDevLoginAsync<zarndev::ZarnDevBindIotDeviceRequest>(
      network, account,
      [&param, account](zarndev::ZarnDevBindIotDeviceRequest* request) {
        return BuildBindIotRequest(request, param, account);
      },
      [app, account, zarn_sn = param.zarn_sn()](const zarndev::ZarnDevBindIotDeviceResponse& resp,
                                                ZarnBindIotResponse* result) {
        VEXO_LOG(1, "uin = %_", resp.uin());
        VEXO_LOG(1, "exportid = %_", resp.exportid());
        const zarndev::AuthSectResponse& auth = resp.authsectresponse();
        const zarndev::AcctSectResponse& acct = resp.acctsectresponse();
        // Taken from the start parameters, since the reply carries no serial number.
        result->zarn_sn = zarn_sn;
        result->zarn_id = acct.username();
        result->zarn_token = auth.thirdtoken();
        // The session's uin is the session part's; the reply's own uin was only logged.
        SessionInfo session = ZarnDevLoginSession(auth, account);
        // The export id is added to the common session fields before the hand-over, so the network
        // library receives it with them.
        session.set_exportid(resp.exportid());
        ZarnDevHandOverSession(app, session);
        // True: the binding stores the new token, which the automatic login later leaves in place.
        ZarnDevWriteLoginKeys(VEXO_TAG, account, auth, acct, /*store_token=*/true);
      });
}
