#ifndef ZARNIM_ZARN_IM_CGI_CGI_IM_GETPUBLICACCOUNT_QRCODE_H_
#define ZARNIM_ZARN_IM_CGI_CGI_IM_GETPUBLICACCOUNT_QRCODE_H_

#include "zarn_im.pb.h"
#include "zarndev/qorv/promise"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_network.h"

// Fetches the image of the public account's QR code for the account's uin (0 without account
// or uin) and `scene`, which goes out unchecked, also outside the enum. The request is built
// and sent before the call returns, on the calling thread; the promise has no executor.
// Resolved once with std::tuple<int, ImApiGetPublicAccountQrcodeResp>: the code (0, the
// transport error, 1 for an unreadable reply or the server's return code) and, on success, the
// image and its expiry time, else an empty result. Cancelling it cancels the network task.
qorv::promise ZarnImGetPublicAccountQrcodeAsync(ImNetwork* network, ImAccount* account,
                                                zarn::ImTicketScene scene);

#endif  // ZARNIM_ZARN_IM_CGI_CGI_IM_GETPUBLICACCOUNT_QRCODE_H_
