#include "zarndev/zarn_dev_logic/zarn_dev_network.h"

#include <utility>

#include "common/zarn_log.h"
#include "qorv/request_info.h"

ZarnDevNetwork::ZarnDevNetwork(bool attach)
    : network_object_(CreateZarnNetwork("")), relay_(ZarnNetworkRelay::Acquire(this)) {
  if (attach) Attach();
}

void ZarnDevNetwork::Attach() {
  if (network_object_ != nullptr) network_object_->SetCallback(relay_);
}

ZarnDevNetwork::~ZarnDevNetwork() {
  if (network_object_ != nullptr) {
    network_object_->SetCallback(nullptr);
    network_object_->CancelAllTask();
    DeleteZarnNetwork(network_object_);
    network_object_ = nullptr;
  }
  ZarnNetworkRelay::Release(relay_);
}

unsigned int ZarnDevNetwork::SendRequest(const ZarnRequestInfo& info, ResponseFunction response) {
  if (network_object_ == nullptr) return 0;
  return tasks_.send([this, &info] { return network_object_->SendRequest(info); },
                     std::move(response));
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

void ZarnDevNetwork::CancelTask(unsigned int taskid) {
  if (network_object_ == nullptr) return;
  network_object_->CancelTask(taskid);
  tasks_.remove(taskid);
}

void ZarnDevNetwork::CancelAllTask() {
  if (network_object_ == nullptr) return;
  network_object_->CancelAllTask();
  tasks_.clear();
}

unsigned long ZarnDevNetwork::GetRealUin() {
  return network_object_ != nullptr ? network_object_->GetRealUin() : 0;
}

unsigned long ZarnDevNetwork::GetShowUin() {
  return network_object_ != nullptr ? network_object_->GetShowUin() : 0;
}

void ZarnDevNetwork::SubscribeNotifyCmdids(const unsigned int* ids, unsigned int count) {
  if (network_object_ != nullptr) network_object_->SubscribeNotifyCmdids(ids, count);
}

void ZarnDevNetwork::UnsubscribeNotifyCmdids(const unsigned int* ids, unsigned int count) {
  if (network_object_ != nullptr) network_object_->UnsubscribeNotifyCmdids(ids, count);
}

void ZarnDevNetwork::SubscribeSyncMessageTypes(const unsigned int* ids, unsigned int count) {
  if (network_object_ != nullptr) network_object_->SubscribeSyncMessageTypes(ids, count);
}

void ZarnDevNetwork::UnsubscribeSyncMessageTypes(const unsigned int* ids, unsigned int count) {
  if (network_object_ != nullptr) network_object_->UnsubscribeSyncMessageTypes(ids, count);
}

void ZarnDevNetwork::OnReceiveResponse(unsigned int taskid, int errcode, const char* data,
                                       unsigned int length) {
  VEXO_SCOPED_LOG(1, "taskid = %_, errcode = %_, respbody_len = %_", taskid, errcode, length);
  tasks_.deliver(taskid, errcode, data, length);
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
