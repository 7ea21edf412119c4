#ifndef ZARNDEV_ZARN_DEV_CGI_CGI_DEV_MANUAL_AUTH_H_
#define ZARNDEV_ZARN_DEV_CGI_CGI_DEV_MANUAL_AUTH_H_

#include "zarn_dev.pb.h"
#include "zarn_dev_api.pb.h"
#include "zarn_network/zarn_app_interface.h"
#include "zarndev/qorv/promise"
#include "zarndev/zarn_dev_cgi/cgi_dev_login.h"
#include "zarndev/zarn_dev_logic/zarn_dev_account.h"
#include "zarndev/zarn_dev_logic/zarn_dev_network.h"

// The manual login's result: on success the serial number of the start parameters, the Zarn
// id and the token.
using ZarnManualAuthResponse = ZarnDevLoginResult<zarndev::ZarnDevManualAuthRequest>;

// Fills the manual login: the signature block from the start parameters, the saved
// automatic-login key, a new 32-byte client random key (also kept in the memory store) and the
// language. False when the random source failed; no key is kept then.
bool BuildManualAuthRequest(zarndev::ZarnDevManualAuthRequest* request,
                            const ZarnDevInitParameter& param, ZarnDevAccount* account);

// Logs the device in with its device signature and the saved automatic-login key. On success
// the new session goes to the network library and the keys and the device identity to the
// account. Resolves once on the device executor with (int code, ZarnManualAuthResponse); codes
// of `ZarnDevLoginAsync`. Called on the device looper; `param` is read before the call returns;
// `app` and `account` must be valid until the promise has settled or been cancelled.
qorv::promise ZarnManualAuthAsync(ZarnAppInterface* app, ZarnDevNetwork* network,
                                  ZarnDevAccount* account, const ZarnDevInitParameter& param);

#endif  // ZARNDEV_ZARN_DEV_CGI_CGI_DEV_MANUAL_AUTH_H_
