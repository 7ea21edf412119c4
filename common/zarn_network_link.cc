#include "common/zarn_network_link.h"

#include <utility>

ZarnNetworkLink::ZarnNetworkLink(const std::string& app_id, ZarnNetworkCallback* adapter)
    : network_(CreateZarnNetwork(app_id.c_str())), relay_(ZarnNetworkRelay::Acquire(adapter)) {}

ZarnNetworkLink::~ZarnNetworkLink() { Detach(); }

void ZarnNetworkLink::Attach() {
  if (network_ != nullptr) network_->SetCallback(relay_);
}

void ZarnNetworkLink::Detach() {
  if (network_ != nullptr) {
    network_->SetCallback(nullptr);
    network_->CancelAllTask();
    DeleteZarnNetwork(network_);
    network_ = nullptr;
  }
  // A report that the library let run past SetCallback(nullptr) finishes before the adapter's
  // tasks and signals go.
  if (relay_ != nullptr) {
    ZarnNetworkRelay::Release(relay_);
    relay_ = nullptr;
  }
  tasks_.clear();
}

unsigned int ZarnNetworkLink::Send(const ZarnRequestInfo& info, qorv::response_function response) {
  if (network_ == nullptr) return 0;
  return tasks_.send([this, &info] { return network_->SendRequest(info); }, std::move(response));
}

void ZarnNetworkLink::Deliver(unsigned int taskid, int errcode, const char* data,
                              unsigned int length) {
  tasks_.deliver(taskid, errcode, data, length);
}

void ZarnNetworkLink::CancelTask(unsigned int taskid) {
  if (network_ == nullptr) return;
  network_->CancelTask(taskid);
  tasks_.remove(taskid);
}

void ZarnNetworkLink::CancelAllTask() {
  if (network_ == nullptr) return;
  network_->CancelAllTask();
  tasks_.clear();
}

void ZarnNetworkLink::UpdateSession(const std::string& session, int kind) {
  if (network_ == nullptr) return;
  network_->UpdateSession(session.data(), static_cast<unsigned int>(session.size()), kind);
}

unsigned long ZarnNetworkLink::GetRealUin() {
  return network_ != nullptr ? network_->GetRealUin() : 0;
}

unsigned long ZarnNetworkLink::GetShowUin() {
  return network_ != nullptr ? network_->GetShowUin() : 0;
}

void ZarnNetworkLink::SubscribeNotifyCmdids(const unsigned int* ids, unsigned int count) {
  if (network_ != nullptr) network_->SubscribeNotifyCmdids(ids, count);
}

void ZarnNetworkLink::UnsubscribeNotifyCmdids(const unsigned int* ids, unsigned int count) {
  if (network_ != nullptr) network_->UnsubscribeNotifyCmdids(ids, count);
}

void ZarnNetworkLink::SubscribeSyncMessageTypes(const unsigned int* types, unsigned int count) {
  if (network_ != nullptr) network_->SubscribeSyncMessageTypes(types, count);
}

void ZarnNetworkLink::UnsubscribeSyncMessageTypes(const unsigned int* types, unsigned int count) {
  if (network_ != nullptr) network_->UnsubscribeSyncMessageTypes(types, count);
}
