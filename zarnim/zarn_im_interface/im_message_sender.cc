#define VEXO_TAG "ImAppInterfaceImpl"

#include "zarnim/zarn_im_interface/im_message_sender.h"

#include "zarndev/qorv/zarn_log.h"
#include "zarnim/zarn_im_cgi/cgi_im_sendiot_cmd.h"
#include "zarnim/zarn_im_cgi/cgi_im_sendtxt_msg.h"
#include "zarnim/zarn_im_interface/im_client_msg_id.h"

std::string ImMessageSender::SendImTextMsg(const std::string& to_zarnim_id,
                                           const std::string& content) {
  VEXO_SCOPED_LOG(0, "");
  ImApiSendMsgParams params;
  params.set_tozarnimid(to_zarnim_id);
  params.set_content(content);
  params.set_climsgid(ImClientMsgId::Make());
  if (!core_.PostOwned([this, params](const Gate& gate) { __DoSendTextMsg(gate, params); })) {
    ImCoreContext::LogNotInit();
    return "";
  }
  return params.climsgid();
}

std::string ImMessageSender::SendImIotCmd(const std::string& to_zarnim_id, const std::string& type,
                                          const std::string& content) {
  VEXO_SCOPED_LOG(0, "");
  ImApiSendMsgParams params;
  params.set_tozarnimid(to_zarnim_id);
  params.set_type(type);
  params.set_content(content);
  params.set_climsgid(ImClientMsgId::Make());
  if (!core_.PostOwned([this, params](const Gate& gate) { __DoSendIotCmd(gate, params); })) {
    ImCoreContext::LogNotInit();
    return "";
  }
  // Only an id that is returned is named: one made for a command that was not queued is dropped.
  VEXO_LOG(1, "imSendIotCmd cli_msgid=%_", params.climsgid());
  return params.climsgid();
}

void ImMessageSender::__DoSendTextMsg(const Gate& gate, const ImApiSendMsgParams& params) {
  OnSendMsgResult(gate, ZarnImSendTextMsgAsync(core_.Network(), core_.Account(), params),
                  "imSendTextMsg", params.climsgid());
}

void ImMessageSender::__DoSendIotCmd(const Gate& gate, const ImApiSendMsgParams& params) {
  OnSendMsgResult(gate, ZarnImSendIotCmdAsync(core_.Network(), core_.Account(), params),
                  "imSendIotCmd", params.climsgid());
}

void ImMessageSender::OnSendMsgResult(const Gate& gate, qorv::promise send, const char* log_name,
                                      const std::string& cli_msgid) {
  send.then([this, gate, log_name, cli_msgid](int code, unsigned long msgid) {
    ZarnWorkGate::Pass pass(*gate);
    if (!pass) return;
    VEXO_LOG(1, "%_ errCode=%_  msgid=%_", log_name, code, msgid);
    core_.Callbacks().ReportToAll(*gate,
                                  calling(&ZarnImAppCallback::OnSendMsgResult, code, cli_msgid));
  });
}
