#ifndef ZARNIM_ZARN_IM_CGI_CGI_IM_OPLOG_H_
#define ZARNIM_ZARN_IM_CGI_CGI_IM_OPLOG_H_

#include "zarn_im_api.pb.h"
#include "zarndev/qorv/promise"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_network.h"

// Sends one operation-log entry: `params.Type` and the serialised entry `params.Buf`, both passed
// through unchanged. Returns a promise made on the request executor, resolved once with
// std::tuple<int>: 0, the transport error, 1 for an unreadable reply, or the server's return
// code. Cancelling it cancels the network task.
qorv::promise ZarnImOplogsAsync(ImNetwork* network, ImAccount* account,
                                const ImOplogParams& params);

#endif  // ZARNIM_ZARN_IM_CGI_CGI_IM_OPLOG_H_
