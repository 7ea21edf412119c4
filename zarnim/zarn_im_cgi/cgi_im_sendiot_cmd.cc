/*
 * Sends an IoT command message through the shared message send, adding the command type and
 * content to the common header.
 */
#include "zarnim/zarn_im_cgi/cgi_im_sendiot_cmd.h"

#include "zarnim/zarn_im_cgi/cgi_im_send_msg.h"

qorv::promise ZarnImSendIotCmdAsync(ImNetwork* network, ImAccount*,
                                    const ImApiSendMsgParams& params) {
  return ImSendMsgAsync<zarn::SendIotCmdRequest>(
      network, params, [](const ImApiSendMsgParams& p, zarn::SendIotCmdRequest* request) {
        request->set_type(p.type());
        request->set_content(p.content());
      });
}
