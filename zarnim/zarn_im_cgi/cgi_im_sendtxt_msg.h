#ifndef ZARNIM_ZARN_IM_CGI_CGI_IM_SENDTXT_MSG_H_
#define ZARNIM_ZARN_IM_CGI_CGI_IM_SENDTXT_MSG_H_

#include "zarn_im_api.pb.h"
#include "zarndev/qorv/promise"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_network.h"

// Sends the text `Content` of `params` to `ToZarnImId` under the client message id `CliMsgid`.
// Returns a promise made on the request executor, resolved once with
// std::tuple<int, unsigned long>: the code (0, the transport error, 1 for an unreadable reply or
// the server's return code) and, on success, the server's message id, else 0. Cancelling it
// cancels the network task. The account is not read.
qorv::promise ZarnImSendTextMsgAsync(ImNetwork* network, ImAccount* account,
                                     const ImApiSendMsgParams& params);

#endif  // ZARNIM_ZARN_IM_CGI_CGI_IM_SENDTXT_MSG_H_
