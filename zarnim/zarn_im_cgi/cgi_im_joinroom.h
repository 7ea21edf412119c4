#ifndef ZARNIM_ZARN_IM_CGI_CGI_IM_JOINROOM_H_
#define ZARNIM_ZARN_IM_CGI_CGI_IM_JOINROOM_H_

#include "zarn_im_api.pb.h"
#include "zarndev/qorv/promise"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_network.h"

// Joins the voice-call room of `Groupid` under the SDK version and application id of `params`.
// Returns a promise made on the request executor, resolved once with
// std::tuple<int, unsigned long, bool>: the code (0, the transport error, 1 for an unreadable
// reply or the server's return code), the room id on success (else 0), and whether the server
// calls the room valid (whenever it answered, also with an error; else false). Cancelling it
// cancels the network task. The account is not read.
qorv::promise ZarnImJoinRoomAsync(ImNetwork* network, ImAccount* account,
                                  const ImApiJoinRoomParams& params);

#endif  // ZARNIM_ZARN_IM_CGI_CGI_IM_JOINROOM_H_
