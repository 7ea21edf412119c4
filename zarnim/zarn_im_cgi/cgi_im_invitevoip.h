#ifndef ZARNIM_ZARN_IM_CGI_CGI_IM_INVITEVOIP_H_
#define ZARNIM_ZARN_IM_CGI_CGI_IM_INVITEVOIP_H_

#include "zarn_im_api.pb.h"
#include "zarndev/qorv/promise"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_network.h"

// Invites `ToZarnImId` into the call of the room `Groupid` under the SDK version of `params`
// and the account's VoIP application id as it is when the request is built ("" without
// account or id). Returns a promise made on the request executor, resolved once with
// std::tuple<int>: 0, the transport error, 1 for an unreadable reply or the server's return
// code. Cancelling it cancels the network task.
qorv::promise ZarnImInviteVoipAsync(ImNetwork* network, ImAccount* account,
                                    const ImApiInviteVoipParams& params);

#endif  // ZARNIM_ZARN_IM_CGI_CGI_IM_INVITEVOIP_H_
