#define VEXO_TAG "ImAppInterfaceImpl"
#define VEXO_MAIN_SOURCE "zarnim/zarn_im_interface/zarn_im_app_interface.cc"

#include "zarnim/zarn_im_interface/im_message_sender.h"

#include <new>

#include "common/zarn_result_codes.h"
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
  // Copied before the message is queued: a copy that failed after it would say "not queued" of
  // a message that goes out and reports.
  std::string id = params.climsgid();
  if (!core_.PostOwned([this, params](const Gate& gate) { __DoSendTextMsg(gate, params); })) {
    ImCoreContext::LogNotInit();
    return "";
  }
  return id;
}

std::string ImMessageSender::SendImIotCmd(const std::string& to_zarnim_id, const std::string& type,
                                          const std::string& content) {
  VEXO_SCOPED_LOG(0, "");
  ImApiSendMsgParams params;
  params.set_tozarnimid(to_zarnim_id);
  params.set_type(type);
  params.set_content(content);
  params.set_climsgid(ImClientMsgId::Make());
  std::string id = params.climsgid();
  if (!core_.PostOwned([this, params](const Gate& gate) { __DoSendIotCmd(gate, params); })) {
    ImCoreContext::LogNotInit();
    return "";
  }
  // Only an id that is returned is named: one made for a command that was not queued is dropped.
  VEXO_LOG(1, "imSendIotCmd cli_msgid=%_", id);
  return id;
}

void ImMessageSender::__DoSendTextMsg(const Gate& gate, const ImApiSendMsgParams& params) {
  Send(
      gate, [&] { return ZarnImSendTextMsgAsync(core_.Network(), core_.Account(), params); },
      "imSendTextMsg", params.climsgid());
}

void ImMessageSender::__DoSendIotCmd(const Gate& gate, const ImApiSendMsgParams& params) {
  Send(
      gate, [&] { return ZarnImSendIotCmdAsync(core_.Network(), core_.Account(), params); },
      "imSendIotCmd", params.climsgid());
}

template <typename Start>
void ImMessageSender::Send(const Gate& gate, Start start, const char* log_name,
                           const std::string& cli_msgid) {
  // The report is made before the message goes out, while memory is there: once it is out,
  // nothing its report needs can be missing.
  qorv::promise report;
  qorv::promise send;
  try {
    report = OnSendMsgResult(gate, log_name, cli_msgid);
    send = start();
  } catch (const std::bad_alloc&) {
    // Nothing went out, and nothing else would report it.
    ReportNoMemory(gate, log_name, cli_msgid);
    return;
  }
  send.forward_to(report);
}

qorv::promise ImMessageSender::OnSendMsgResult(const Gate& gate, const char* log_name,
                                               const std::string& cli_msgid) {
  qorv::promise report = qorv::make_promise([](qorv::deferred) {});
  report.then([this, gate, log_name, cli_msgid](int code, unsigned long msgid) {
    ZarnWorkGate::Pass pass(*gate);
    if (!pass) return;
    VEXO_LOG(1, "%_ errCode=%_  msgid=%_", log_name, code, msgid);
    core_.Callbacks().ReportToAll(*gate, &ZarnImAppCallback::OnSendMsgResult, code, cli_msgid);
  });
  return report;
}

void ImMessageSender::ReportNoMemory(const Gate& gate, const char* log_name,
                                     const std::string& cli_msgid) {
  VEXO_LOG(4, "%_ no memory to send cli_msgid=%_, it ends with %_", log_name, cli_msgid,
           kZarnImErrNoMemory);
  core_.Callbacks().ReportToAll(*gate, &ZarnImAppCallback::OnSendMsgResult, kZarnImErrNoMemory,
                                cli_msgid);
}
