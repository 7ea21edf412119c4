#define VEXO_TAG "ImAppInterfaceImpl"

#include "zarnim/zarn_im_interface/im_message_sender.h"

#include <new>

#include "common/zarn_result_codes.h"
#include "zarndev/qorv/zarn_log.h"
#include "zarndev/qorv/zarn_with_memory.h"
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
  qorv::promise send;
  try {
    send = start();
  } catch (const std::bad_alloc&) {
    // Nothing went out, and nothing else would report it.
    VEXO_LOG(4, "%_ no memory to send cli_msgid=%_, it ends with %_", log_name, cli_msgid,
             kZarnImErrNoMemory);
    core_.Callbacks().ReportToAll(
        *gate, calling(&ZarnImAppCallback::OnSendMsgResult, kZarnImErrNoMemory, cli_msgid));
    return;
  }
  OnSendMsgResult(gate, send, log_name, cli_msgid);
}

void ImMessageSender::OnSendMsgResult(const Gate& gate, qorv::promise send, const char* log_name,
                                      const std::string& cli_msgid) {
  // The message is on its way: its report is made and attached again after a pause rather than
  // lost. A copy each time, since one that could not be attached may have given up what it held.
  zarn_with_memory([&] {
    const auto report = [this, gate, log_name, cli_msgid](int code, unsigned long msgid) {
      ZarnWorkGate::Pass pass(*gate);
      if (!pass) return;
      VEXO_LOG(1, "%_ errCode=%_  msgid=%_", log_name, code, msgid);
      core_.Callbacks().ReportToAll(*gate,
                                    calling(&ZarnImAppCallback::OnSendMsgResult, code, cli_msgid));
    };
    return send.then(report);
  });
}
