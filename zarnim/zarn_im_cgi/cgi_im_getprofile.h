#ifndef ZARNIM_ZARN_IM_CGI_CGI_IM_GETPROFILE_H_
#define ZARNIM_ZARN_IM_CGI_CGI_IM_GETPROFILE_H_

#include "zarndev/qorv/promise"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_network.h"

// Fetches the own profile of the account's uin (0 without account or uin). Returns a promise
// made on the IM request executor, resolved once with std::tuple<int, zarn::ModUserInfo>: the code
// (0, the transport error, 1 for an unreadable reply, the server's `Ret`) and the reply's
// profile, empty unless the code is 0. Stores nothing. Cancelling it cancels the network task.
qorv::promise ZarnImGetProfileAsync(ImNetwork* network, ImAccount* account);

#endif  // ZARNIM_ZARN_IM_CGI_CGI_IM_GETPROFILE_H_
