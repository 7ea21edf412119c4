#include "zarndev/zarn_dev_logic/zarn_dev_network.h"

#include <utility>

#include "common/zarn_log.h"
#include "qorv/request_info.h"

ZarnDevNetwork::ZarnDevNetwork(bool attach) : link_("", this) {
  if (attach) Attach();
}

void ZarnDevNetwork::Attach() { link_.Attach(); }

ZarnDevNetwork::~ZarnDevNetwork() { link_.Detach(); }

unsigned int ZarnDevNetwork::SendRequest(const ZarnRequestInfo& info, ResponseFunction response) {
  return link_.Send(info, std::move(response));
}

unsigned int ZarnDevNetwork::SendDevRequest(const ZarnDevRequest& request,
                                            ResponseFunction response) {
  return SendBody(request.cmdid(), request.url().c_str(), request.body().data(),
                  request.body().size(), request.crypto_algo(), std::move(response));
}

unsigned int ZarnDevNetwork::SendBody(unsigned int cmdid, const char* cgi, const char* body,
                                      std::size_t body_length, unsigned int crypto_algo,
                                      ResponseFunction response) {
  if (!qorv::request_body_fits(body_length)) {
    VEXO_LOG(4, "%@(), body of %_ bytes is too long to send, cmdid = %_", body_length, cmdid);
    return 0;
  }
  return SendRequest(qorv::make_request_info(cmdid, cgi, body, body_length, 0, crypto_algo),
                     std::move(response));
}

void ZarnDevNetwork::CancelTask(unsigned int taskid) { link_.CancelTask(taskid); }

void ZarnDevNetwork::CancelAllTask() { link_.CancelAllTask(); }

unsigned long ZarnDevNetwork::GetRealUin() { return link_.GetRealUin(); }

unsigned long ZarnDevNetwork::GetShowUin() { return link_.GetShowUin(); }

void ZarnDevNetwork::SubscribeNotifyCmdids(const unsigned int* ids, unsigned int count) {
  link_.SubscribeNotifyCmdids(ids, count);
}

void ZarnDevNetwork::UnsubscribeNotifyCmdids(const unsigned int* ids, unsigned int count) {
  link_.UnsubscribeNotifyCmdids(ids, count);
}

void ZarnDevNetwork::SubscribeSyncMessageTypes(const unsigned int* ids, unsigned int count) {
  link_.SubscribeSyncMessageTypes(ids, count);
}

void ZarnDevNetwork::UnsubscribeSyncMessageTypes(const unsigned int* ids, unsigned int count) {
  link_.UnsubscribeSyncMessageTypes(ids, count);
}

void ZarnDevNetwork::OnReceiveResponse(unsigned int taskid, int errcode, const char* data,
                                       unsigned int length) {
  VEXO_SCOPED_LOG(1, "taskid = %_, errcode = %_, respbody_len = %_", taskid, errcode, length);
  link_.Deliver(taskid, errcode, data, length);
}

void ZarnDevNetwork::OnReceiveNotify(unsigned int cmdid, const char* data, unsigned int length) {
  VEXO_SCOPED_LOG(1, "cmdid = %_, notifybody_len = %_", cmdid, length);
  notify_signal_.emit(cmdid, data, length);
}

void ZarnDevNetwork::OnReceiveSyncMessage(unsigned int cmdid, const char* data,
                                          unsigned int length) {
  VEXO_SCOPED_LOG(1, "cmdid = %_, cmdbuf_len = %_", cmdid, length);
  sync_message_signal_.emit(cmdid, data, length);
}

void ZarnDevNetwork::OnAppSessionTimeout() {
  VEXO_SCOPED_LOG(1, "");
  timeout_signal_.emit();
}

void ZarnDevNetwork::OnUpdatePushTokenEnd(unsigned int, int, const char*, unsigned int,
                                          unsigned int) {}

void ZarnDevNetwork::OnReportClientIDKeyValueEnd(unsigned int, int) {}
