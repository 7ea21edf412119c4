#include "zarndev/zarn_dev_logic/zarn_dev_network.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "common/zarn_log.h"

ZarnDevNetwork::ZarnDevNetwork(bool attach)
    : network_object_(CreateZarnNetwork("")), relay_(ZarnDevNetworkRelay::Acquire(this)) {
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
  ZarnDevNetworkRelay::Release(relay_);
}

unsigned int ZarnDevNetwork::SendRequest(const ZarnRequestInfo& info, ResponseFunction response) {
  if (network_object_ == nullptr) return 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++sends_in_flight_;
  }
  const unsigned int id = network_object_->SendRequest(info);
  std::unique_lock<std::mutex> lock(mutex_);
  --sends_in_flight_;
  auto early = early_.find(id);
  if (early == early_.end()) {
    tasks_[id] = std::move(response);
    if (sends_in_flight_ == 0) early_.clear();
    return id;
  }
  // The library answered before its send returned: deliver here, once, as the report would.
  EarlyResponse answer = std::move(early->second);
  early_.erase(early);
  if (sends_in_flight_ == 0) early_.clear();
  lock.unlock();
  if (response)
    response(answer.errcode, answer.data.data(), static_cast<unsigned>(answer.data.size()));
  return id;
}

unsigned int ZarnDevNetwork::SendDevRequest(const ZarnDevRequest& request,
                                            ResponseFunction response) {
  return SendBody(request.cmdid(), request.url().c_str(), request.body().data(),
                  request.body().size(), request.crypto_algo(), std::move(response));
}

unsigned int ZarnDevNetwork::SendBody(unsigned int cmdid, const char* cgi, const char* body,
                                      std::size_t body_length, unsigned int crypto_algo,
                                      ResponseFunction response) {
  if (body_length > std::numeric_limits<std::uint32_t>::max()) {
    VEXO_LOG(4, "%@(), body of %_ bytes is too long to send, cmdid = %_", body_length, cmdid);
    return 0;
  }
  ZarnRequestInfo info{};
  info.cmdid = cmdid;
  info.cgi = cgi;
  info.body = body;
  info.body_length = static_cast<unsigned int>(body_length);
  info.timeout = 0;
  info.flags = 2;
  info.crypto_algo = crypto_algo;
  return SendRequest(info, std::move(response));
}

void ZarnDevNetwork::CancelTask(unsigned int taskid) {
  if (network_object_ == nullptr) return;
  network_object_->CancelTask(taskid);
  ResponseFunction dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tasks_.find(taskid);
  if (it != tasks_.end()) {
    dropped = std::move(it->second);
    tasks_.erase(it);
  }
}

void ZarnDevNetwork::CancelAllTask() {
  if (network_object_ == nullptr) return;
  network_object_->CancelAllTask();
  std::map<unsigned int, ResponseFunction> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  dropped.swap(tasks_);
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
  ResponseFunction response;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tasks_.find(taskid);
    if (it == tasks_.end()) {
      // Unknown now, but a send still in flight may be about to store this id.
      if (sends_in_flight_ > 0) {
        early_[taskid] = EarlyResponse{
            errcode, std::string(data == nullptr ? "" : data, data == nullptr ? 0 : length)};
      }
      return;
    }
    response = std::move(it->second);
    tasks_.erase(it);
  }
  if (response) response(errcode, data, length);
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
