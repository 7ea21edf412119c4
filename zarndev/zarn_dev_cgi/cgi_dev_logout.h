#ifndef ZARNDEV_ZARN_DEV_CGI_CGI_DEV_LOGOUT_H_
#define ZARNDEV_ZARN_DEV_CGI_CGI_DEV_LOGOUT_H_

#include "zarndev/qorv/promise"
#include "zarndev/zarn_dev_logic/zarn_dev_account.h"
#include "zarndev/zarn_dev_logic/zarn_dev_network.h"

// Tells the server that the device logs out. Returns a promise made on the device executor,
// resolved once with std::tuple<int>: 0, the transport error, 1 for an unreadable reply, the
// server's return code, or kZarnDevErrNotSent when nothing could be sent. Cancelling it cancels
// the network task. Called on the device looper.
qorv::promise ZarnDevLogoutAsync(ZarnDevNetwork* network, ZarnDevAccount* account);

#endif  // ZARNDEV_ZARN_DEV_CGI_CGI_DEV_LOGOUT_H_
