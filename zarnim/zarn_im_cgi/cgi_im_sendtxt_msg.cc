/*
 * Sends a text message through the shared message send. Its only field of its own is the content,
 * and the account is not used.
 */
#include "zarnim/zarn_im_cgi/cgi_im_sendtxt_msg.h"

#include "zarnim/zarn_im_cgi/cgi_im_send_msg.h"

qorv::promise ZarnImSendTextMsgAsync(ImNetwork* network, ImAccount*,
                                     const ImApiSendMsgParams& params) {
  return ImSendMsgAsync<zarn::SendTextRequest>(
      network, params, [](const ImApiSendMsgParams& p, zarn::SendTextRequest* request) {
        request->set_content(p.content());
      });
}
