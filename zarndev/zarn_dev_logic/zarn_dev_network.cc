#include "zarndev/zarn_dev_logic/zarn_dev_network.h"

#include <utility>

#include "common/zarn_log.h"
#include "qorv/request_info.h"

ZarnDevNetwork::ZarnDevNetwork(bool attach) : network_object_(CreateZarnNetwork("")) {
  if (attach) Attach();
}

void ZarnDevNetwork::Attach() {
  if (network_object_ != nullptr) network_object_->SetCallback(this);
}

ZarnDevNetwork::~ZarnDevNetwork() {
  if (network_object_ != nullptr) {
    network_object_->SetCallback(nullptr);
    network_object_->CancelAllTask();
    DeleteZarnNetwork(network_object_);
    network_object_ = nullptr;
  }
}

unsigned int ZarnDevNetwork::SendRequest(const ZarnRequestInfo& info, ResponseFunction response) {
  if (network_object_ == nullptr) return 0;
  return tasks_.send([this, &info] { return network_object_->SendRequest(info); },
                     std::move(response));
}

unsigned int ZarnDevNetwork::SendDevRequest(const ZarnDevRequest& request,
                                            ResponseFunction response) {
  return SendRequest(qorv::make_request_info(request.cmdid(), request.url().c_str(), request.body(),
                                             0, request.crypto_algo()),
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
