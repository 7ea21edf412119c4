#include "zarnim/zarn_im_logic/im_network.h"

#include <utility>

#include "common/zarn_log.h"
#include "qorv/request_info.h"

namespace {

// The library's session kind of an IM session.
constexpr int kImSessionKind = 3;

}  // namespace

ImNetwork::ImNetwork(const std::string& app_id, bool attach) : link_(app_id, this) {
  if (attach) Attach();
}

void ImNetwork::Attach() { link_.Attach(); }

void ImNetwork::Detach() { link_.Detach(); }

ImNetwork::~ImNetwork() { link_.Detach(); }

unsigned int ImNetwork::SendAppRequestBase(const ZarnRequestInfo& info, ResponseFunction response) {
  VEXO_SCOPED_LOG(0, "");
  return link_.Send(info, std::move(response));
}

unsigned int ImNetwork::SendAppRequest(const ImAppRequest& request, ResponseFunction response) {
  VEXO_SCOPED_LOG(0, "");
  if (!qorv::request_body_fits(request.body().size())) {
    VEXO_LOG(4, "%@(), body of %_ bytes is too long to send, cmdid = %_", request.body().size(),
             request.cmdid());
    return 0;
  }
  return SendAppRequestBase(
      qorv::make_request_info(request.cmdid(), request.url().c_str(), request.body(),
                              request.timeout(), request.crypto_algo()),
      std::move(response));
}

void ImNetwork::CancelTask(unsigned int taskid) { link_.CancelTask(taskid); }

void ImNetwork::CancelAllTask() { link_.CancelAllTask(); }

void ImNetwork::UpdateSession(const std::string& session) {
  link_.UpdateSession(session, kImSessionKind);
}

unsigned long ImNetwork::GetRealUin() { return link_.GetRealUin(); }

unsigned long ImNetwork::GetShowUin() { return link_.GetShowUin(); }

void ImNetwork::SubscribeNotifyCmdids(const unsigned int* ids, unsigned int count) {
  link_.SubscribeNotifyCmdids(ids, count);
}

void ImNetwork::UnsubscribeNotifyCmdids(const unsigned int* ids, unsigned int count) {
  VEXO_SCOPED_LOG(1, "");
  link_.UnsubscribeNotifyCmdids(ids, count);
}

void ImNetwork::SubscribeSyncMessageTypes(const unsigned int* types, unsigned int count) {
  link_.SubscribeSyncMessageTypes(types, count);
}

void ImNetwork::UnsubscribeSyncMessageTypes(const unsigned int* types, unsigned int count) {
  link_.UnsubscribeSyncMessageTypes(types, count);
}

void ImNetwork::OnReceiveResponse(unsigned int taskid, int errcode, const char* data,
                                  unsigned int length) {
  VEXO_SCOPED_LOG(1, "taskid = %_, errcode = %_, respbody_len = %_", taskid, errcode, length);
  link_.Deliver(taskid, errcode, data, length);
}

void ImNetwork::OnReceiveNotify(unsigned int cmdid, const char* data, unsigned int length) {
  VEXO_SCOPED_LOG(1, "cmdid = %_, notifybody_len = %_", cmdid, length);
  notify_signal_.emit(cmdid, data, length);
}

void ImNetwork::OnReceiveSyncMessage(unsigned int cmdid, const char* data, unsigned int length) {
  VEXO_SCOPED_LOG(1, "cmdid = %_, cmdbuf_len = %_", cmdid, length);
  sync_message_signal_.emit(cmdid, data, length);
}

void ImNetwork::OnAppSessionTimeout() {
  VEXO_SCOPED_LOG(1, "");
  session_timeout_signal_.emit();
}

void ImNetwork::OnUpdatePushTokenEnd(unsigned int, int, const char*, unsigned int, unsigned int) {}

void ImNetwork::OnReportClientIDKeyValueEnd(unsigned int, int) {}
