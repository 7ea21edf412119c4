#ifndef ZARNIM_ZARN_IM_CGI_CGI_IM_REFRESH_AVATAR_H_
#define ZARNIM_ZARN_IM_CGI_CGI_IM_REFRESH_AVATAR_H_

#include <string>

#include "zarndev/qorv/promise"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_network.h"

// Makes the picture at `url` the account's avatar. Returns a promise made on the request
// executor, resolved once with std::tuple<int>: 0, the transport error, 1 for an unreadable
// reply, or the server's return code. Cancelling it cancels the network task.
qorv::promise ZarnImRefreshAvatarAsync(ImNetwork* network, ImAccount* account,
                                       const std::string& url);

#endif  // ZARNIM_ZARN_IM_CGI_CGI_IM_REFRESH_AVATAR_H_
