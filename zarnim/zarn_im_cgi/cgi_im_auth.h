#ifndef ZARNIM_ZARN_IM_CGI_CGI_IM_AUTH_H_
#define ZARNIM_ZARN_IM_CGI_CGI_IM_AUTH_H_

#include "zarn_im_api.pb.h"
#include "zarndev/qorv/promise"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_network.h"

// Logs the account of `params.appid()` in with a fresh client random key and the stored device
// id. On success the uin and IM id go into the account and the new session to the network
// library (session kind 3). Returns a promise made on the IM request executor, resolved once with
// std::tuple<int>: 0, the transport error, 1 for an unreadable reply (a reply without its session
// part included), the server's `Ret`, or kZarnImErrNoAccount without account or
// kZarnImErrNoRandomKey (nothing sent either way). Cancelling it cancels the network task; once
// the cancel has returned nothing more is written.
qorv::promise ZarnImLoginAsync(ImNetwork* network, ImAccount* account, const ImAuthParams& params);

#endif  // ZARNIM_ZARN_IM_CGI_CGI_IM_AUTH_H_
