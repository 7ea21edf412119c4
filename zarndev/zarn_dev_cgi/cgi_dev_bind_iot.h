#ifndef ZARNDEV_ZARN_DEV_CGI_CGI_DEV_BIND_IOT_H_
#define ZARNDEV_ZARN_DEV_CGI_CGI_DEV_BIND_IOT_H_

#include "zarn_dev.pb.h"
#include "zarn_dev_api.pb.h"
#include "zarn_network/zarn_app_interface.h"
#include "zarndev/qorv/promise"
#include "zarndev/zarn_dev_cgi/cgi_dev_login.h"
#include "zarndev/zarn_dev_logic/zarn_dev_account.h"
#include "zarndev/zarn_dev_logic/zarn_dev_network.h"

// The IoT binding's result: on success the serial number of the start parameters, the Zarn id
// and the token.
using ZarnBindIotResponse = ZarnDevLoginResult<zarndev::ZarnDevBindIotDeviceRequest>;

// Fills the binding: the signature block from the start parameters, a new 32-byte client random
// key (also kept in the memory store) and the language; no automatic-login key. False when the
// random source failed; no key is kept then.
bool BuildBindIotRequest(zarndev::ZarnDevBindIotDeviceRequest* request,
                         const ZarnDevInitParameter& param, ZarnDevAccount* account);

// Binds the device by its device signature alone. On success the new session (with the export
// id) goes to the network library and the keys and the device identity to the account.
// Resolves once on the device executor with (int code, ZarnBindIotResponse); codes of
// `ZarnDevLoginAsync`. Called on the device looper; `param` is read before the call returns;
// `app` and `account` must be valid until the promise has settled or been cancelled.
qorv::promise ZarnBindIotAsync(ZarnAppInterface* app, ZarnDevNetwork* network,
                               ZarnDevAccount* account, const ZarnDevInitParameter& param);

#endif  // ZARNDEV_ZARN_DEV_CGI_CGI_DEV_BIND_IOT_H_
