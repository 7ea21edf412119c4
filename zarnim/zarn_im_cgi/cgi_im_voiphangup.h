#ifndef ZARNIM_ZARN_IM_CGI_CGI_IM_VOIPHANGUP_H_
#define ZARNIM_ZARN_IM_CGI_CGI_IM_VOIPHANGUP_H_

#include "zarn_im_api.pb.h"
#include "zarndev/qorv/promise"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_network.h"

// Hangs up the call of the room `Groupid` with `BinderUsername` under the SDK version and
// application id of `params`; the hang-up type goes out unchecked. Returns a promise made on
// the request executor, resolved once with std::tuple<int>: 0, the transport error, 1 for an
// unreadable reply or the server's return code. Cancelling it cancels the network task. The
// account is not read.
qorv::promise ZarnImVoipHangupAsync(ImNetwork* network, ImAccount* account,
                                    const ImApiVoipHangupParams& params);

#endif  // ZARNIM_ZARN_IM_CGI_CGI_IM_VOIPHANGUP_H_
