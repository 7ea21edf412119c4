#include "common/zarn_network_link.h"

#include <utility>

#include "common/request_info.h"
#include "zarndev/qorv/zarn_contain.h"
#include "zarndev/qorv/zarn_log.h"

ZarnNetworkLink::ZarnNetworkLink(const std::string& app_id, const char* file, int line)
    : file_(file), line_(line) {
  network_ = CreateZarnNetwork(app_id.c_str());
  try {
    relay_ = ZarnNetworkRelay::Acquire();
  } catch (...) {
    // No destructor runs for a link that is not made: the library's network object it made goes
    // here, or it would stay registered with the library for good.
    Detach();
    throw;
  }
}

ZarnNetworkLink::~ZarnNetworkLink() { Detach(); }

void ZarnNetworkLink::Attach() {
  if (network_ == nullptr) return;
  // Only now, with the adapter whole, may a report reach it.
  relay_->Attach(this);
  network_->SetCallback(relay_);
}

void ZarnNetworkLink::Detach() {
  if (network_ != nullptr) {
    // A stop goes on when the library cannot do a step (no memory for it): deleting its network
    // object drops what it still holds, the relay's release stops its reports, and a destructor
    // calls this.
    qorv::contain("the network library's callback could not be cleared",
                  [this] { network_->SetCallback(nullptr); });
    qorv::contain("the network library's tasks could not be cancelled, the object goes with them",
                  [this] { network_->CancelAllTask(); });
    DeleteZarnNetwork(network_);
    network_ = nullptr;
  }
  // A report that the library let run past SetCallback(nullptr) finishes before the tasks and
  // signals go.
  if (relay_ != nullptr) {
    ZarnNetworkRelay::Release(relay_);
    relay_ = nullptr;
  }
  tasks_.Clear();
}

unsigned int ZarnNetworkLink::SendRequest(const ZarnRequestInfo& info,
                                          zarn_common::ResponseFunction response) {
  if (network_ == nullptr) return 0;
  return tasks_.Send([this, &info] { return network_->SendRequest(info); }, std::move(response));
}

void ZarnNetworkLink::CancelTask(unsigned int taskid) {
  if (network_ == nullptr) return;
  network_->CancelTask(taskid);
  tasks_.Remove(taskid);
}

void ZarnNetworkLink::CancelAllTask() {
  if (network_ == nullptr) return;
  network_->CancelAllTask();
  tasks_.Clear();
}

bool ZarnNetworkLink::BodyFits(std::size_t length, unsigned int cmdid, const char* function,
                               const char* file, int line) {
  if (zarn_common::request_body_fits(length)) return true;
  VEXO_LOG_PREFIXED_AS(4, function, file, line, "%@(), ",
                       "body of %_ bytes is too long to send, cmdid = %_", length, cmdid);
  return false;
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
  VEXO_SCOPED_LOG_AT(1, file_, line_, "");
  if (network_ != nullptr) network_->UnsubscribeNotifyCmdids(ids, count);
}

void ZarnNetworkLink::SubscribeSyncMessageTypes(const unsigned int* types, unsigned int count) {
  if (network_ != nullptr) network_->SubscribeSyncMessageTypes(types, count);
}

void ZarnNetworkLink::UnsubscribeSyncMessageTypes(const unsigned int* types, unsigned int count) {
  if (network_ != nullptr) network_->UnsubscribeSyncMessageTypes(types, count);
}

// Nothing thrown goes back into the library's thread (it would end the process): what cannot be
// handled, for lack of memory, is dropped with a level-4 line.

void ZarnNetworkLink::OnReceiveResponse(unsigned int taskid, int errcode, const char* data,
                                        unsigned int length) {
  const char* const function = __func__;  // the trace names the entry, not its lambda
  // Delivered once: a response function ends its request whatever memory is left (a reply that
  // cannot be kept ends it as unreadable, with an end made when it was sent), and a trace that
  // cannot be made is left out without throwing.
  qorv::contain("a response could not be handled", [&] {
    VEXO_SCOPED_LOG_TAGGED_AS_AT(1, VEXO_TAG, function, file_, line_,
                                 "taskid = %_, errcode = %_, respbody_len = %_", taskid, errcode,
                                 length);
    tasks_.Deliver(taskid, errcode, data, length);
  });
}

void ZarnNetworkLink::OnReceiveNotify(unsigned int cmdid, const char* data, unsigned int length) {
  const char* const function = __func__;  // the trace names the entry, not its lambda
  qorv::contain("a push could not be handled and is dropped", [&] {
    VEXO_SCOPED_LOG_TAGGED_AS_AT(1, VEXO_TAG, function, file_, line_,
                                 "cmdid = %_, notifybody_len = %_", cmdid, length);
    notify_signal_.emit(cmdid, data, length);
  });
}

void ZarnNetworkLink::OnReceiveSyncMessage(unsigned int cmdid, const char* data,
                                           unsigned int length) {
  const char* const function = __func__;  // the trace names the entry, not its lambda
  qorv::contain("a sync message could not be handled and is dropped", [&] {
    VEXO_SCOPED_LOG_TAGGED_AS_AT(1, VEXO_TAG, function, file_, line_, "cmdid = %_, cmdbuf_len = %_",
                                 cmdid, length);
    sync_message_signal_.emit(cmdid, data, length);
  });
}

void ZarnNetworkLink::OnAppSessionTimeout() {
  const char* const function = __func__;  // the trace names the entry, not its lambda
  qorv::contain("a session time-out could not be handled and is dropped", [&] {
    VEXO_SCOPED_LOG_TAGGED_AS_AT(1, VEXO_TAG, function, file_, line_, "");
    session_timeout_signal_.emit();
  });
}

void ZarnNetworkLink::OnUpdatePushTokenEnd(unsigned int, int, const char*, unsigned int,
                                           unsigned int) {}

void ZarnNetworkLink::OnReportClientIDKeyValueEnd(unsigned int, int) {}
