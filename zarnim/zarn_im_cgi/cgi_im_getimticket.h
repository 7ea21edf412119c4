#ifndef ZARNIM_ZARN_IM_CGI_CGI_IM_GETIMTICKET_H_
#define ZARNIM_ZARN_IM_CGI_CGI_IM_GETIMTICKET_H_

#include "zarndev/qorv/promise"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_network.h"

// Fetches an IM ticket for the account's uin (0 without account or uin), always for scene 1.
// Returns a promise made on the request executor, resolved once with
// std::tuple<int, ImApiGetImTicketResp>: the code (0, the transport error, 1 for an unreadable
// reply or the server's return code) and, on success, the ticket and its expiry time, else an
// empty result. Cancelling it cancels the network task.
qorv::promise ZarnImGetTicketAsync(ImNetwork* network, ImAccount* account);

#endif  // ZARNIM_ZARN_IM_CGI_CGI_IM_GETIMTICKET_H_
