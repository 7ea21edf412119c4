#ifndef ZARNIM_ZARN_IM_INTERFACE_IM_MESSAGE_SENDER_H_
#define ZARNIM_ZARN_IM_INTERFACE_IM_MESSAGE_SENDER_H_

#include <memory>
#include <string>

#include "common/zarn_work_gate.h"
#include "zarn_im_api.pb.h"
#include "zarndev/qorv/promise"
#include "zarnim/zarn_im_interface/im_core_context.h"

// The text messages and IoT commands of one core object: each send gets its client message id at
// once and goes out on the dispatch looper; its result goes to every callback. Thread rule: the
// sends come from any thread; the rest runs on the dispatch looper under a pass of the start's
// gate. It keeps no state of its own.
class ImMessageSender {
 public:
  explicit ImMessageSender(ImCoreContext& core) : core_(core) {}
  ImMessageSender(const ImMessageSender&) = delete;
  ImMessageSender& operator=(const ImMessageSender&) = delete;

  std::string SendImTextMsg(const std::string& to_zarnim_id, const std::string& content);
  std::string SendImIotCmd(const std::string& to_zarnim_id, const std::string& type,
                           const std::string& content);

 private:
  using Gate = std::shared_ptr<ZarnWorkGate>;
  void __DoSendTextMsg(const Gate& gate, const ImApiSendMsgParams& params);
  void __DoSendIotCmd(const Gate& gate, const ImApiSendMsgParams& params);
  // Sends the message of `cli_msgid` by `start`, which returns the send's promise, and reports
  // its result; one that cannot begin for lack of memory fails with that code.
  template <typename Start>
  void Send(const Gate& gate, Start start, const char* log_name, const std::string& cli_msgid);
  // The report of the send of `cli_msgid`: a pending promise, with the report installed, that
  // the send's promise is forwarded to once the message is out.
  qorv::promise OnSendMsgResult(const Gate& gate, const char* log_name,
                                const std::string& cli_msgid);
  // Reports that the send of `cli_msgid` could not begin for lack of memory.
  void ReportNoMemory(const Gate& gate, const char* log_name, const std::string& cli_msgid);

  ImCoreContext& core_;
};

#endif  // ZARNIM_ZARN_IM_INTERFACE_IM_MESSAGE_SENDER_H_
