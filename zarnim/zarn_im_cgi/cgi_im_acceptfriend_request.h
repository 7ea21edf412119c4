#ifndef ZARNIM_ZARN_IM_CGI_CGI_IM_ACCEPTFRIEND_REQUEST_H_
#define ZARNIM_ZARN_IM_CGI_CGI_IM_ACCEPTFRIEND_REQUEST_H_

#include <string>

#include "zarndev/qorv/promise"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_network.h"

// Accepts the friend request of the user `zarnimid` with its verification ticket. Returns a
// promise made on the request executor, resolved once with std::tuple<int>: 0, the transport
// error, 1 for an unreadable reply, or the server's return code. Cancelling it cancels the
// network task. The ticket is never logged, only its length.
qorv::promise ZarnImAcceptFriendRequestAsync(ImNetwork* network, ImAccount* account,
                                             const std::string& zarnimid,
                                             const std::string& ticket);

#endif  // ZARNIM_ZARN_IM_CGI_CGI_IM_ACCEPTFRIEND_REQUEST_H_
