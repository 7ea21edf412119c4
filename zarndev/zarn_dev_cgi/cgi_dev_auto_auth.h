#ifndef ZARNDEV_ZARN_DEV_CGI_CGI_DEV_AUTO_AUTH_H_
#define ZARNDEV_ZARN_DEV_CGI_CGI_DEV_AUTO_AUTH_H_

#include "zarn_dev.pb.h"
#include "zarn_network/zarn_app_interface.h"
#include "zarndev/qorv/promise"
#include "zarndev/zarn_dev_cgi/cgi_dev_login.h"
#include "zarndev/zarn_dev_logic/zarn_dev_account.h"
#include "zarndev/zarn_dev_logic/zarn_dev_network.h"

// The automatic login's result: `zarn_id` and `zarn_token` on success; `zarn_sn` stays empty.
using ZarnAutoAuthResponse = ZarnDevLoginResult<zarndev::ZarnDevAutoAuthRequest>;

// Fills the automatic login from the account: the saved uin and automatic-login key, a new
// 16-byte client random key (also kept in the memory store) and the language. False when the
// random source failed; nothing is kept then.
bool BuildAutoAuthRequest(zarndev::ZarnDevAutoAuthRequest* request, ZarnDevAccount* account);

// Logs the device in with the key its last login saved. On success the new session goes to the
// network library and the new keys to the account. Resolves once on the device executor with
// (int code, ZarnAutoAuthResponse); codes of `ZarnDevLoginAsync`. Called on the device looper;
// `app` and `account` must be valid until the promise has settled or been cancelled.
qorv::promise ZarnAutoAuthAsync(ZarnAppInterface* app, ZarnDevNetwork* network,
                                ZarnDevAccount* account);

#endif  // ZARNDEV_ZARN_DEV_CGI_CGI_DEV_AUTO_AUTH_H_
