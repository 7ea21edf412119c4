/*
 * Implements the process-wide application object. Each entry point records its call with the fake
 * service. The service's side queues session-timeout and long-link events onto the object's report
 * thread. That thread starts disabled: Init enables it and Stop disables it, so events queued
 * outside that window are dropped and their Queue call returns false.
 */
#include "zarn_app_interface_impl.h"

#include <system_error>
#include <utility>

namespace zarn_network {

ZarnAppInterfaceImpl& ZarnAppInterfaceImpl::Instance() {
  // Never freed, so the report thread outlives every caller. If the constructor throws, the static
  // stays uninitialized and the next call tries again.
  static auto* instance = new ZarnAppInterfaceImpl;
  return *instance;
}

void ZarnAppInterfaceImpl::Record(FakeCall::Op op, const char* bytes, unsigned int length, int kind,
                                  bool has_callback) {
  FakeCall call;
  call.op = op;
  if (bytes != nullptr) call.bytes.assign(bytes, length);
  call.kind = kind;
  call.has_callback = has_callback;
  FakeService::Instance().Record(std::move(call));
}

void ZarnAppInterfaceImpl::Init(const char* start_conf, unsigned int length) {
  Record(FakeCall::Op::kAppInit, start_conf, length);
  reports_.SetEnabled(true);
}

void ZarnAppInterfaceImpl::Uninit() { Record(FakeCall::Op::kAppUninit); }

void ZarnAppInterfaceImpl::Stop() {
  Record(FakeCall::Op::kAppStop);
  // Returns only once no event report is running, unless called from inside a report or the
  // service's switch says not to wait.
  reports_.SetEnabled(false);
}

void ZarnAppInterfaceImpl::UpdateSession(const char* session, unsigned int length, int kind) {
  Record(FakeCall::Op::kAppUpdateSession, session, length, kind);
}

void ZarnAppInterfaceImpl::SetCallback(ZarnAppCallback* callback) {
  Record(FakeCall::Op::kAppSetCallback, nullptr, 0, 0, callback != nullptr);
  reports_.SetCallback(callback);
}

void ZarnAppInterfaceImpl::SetProxyInfo(const char* proxy, unsigned int length) {
  Record(FakeCall::Op::kAppSetProxyInfo, proxy, length);
}

bool ZarnAppInterfaceImpl::QueueSessionTimeout(std::string data) {
  return reports_.Post([data = std::move(data)](ZarnAppCallback* callback) {
    // The string lives in the report until it has run, so the pointer handed to the callback stays
    // valid for the whole call.
    callback->OnSessionTimeout(data.data(), static_cast<unsigned int>(data.size()));
  });
}

bool ZarnAppInterfaceImpl::QueueLonglinkEvent(bool connected) {
  return reports_.Post([connected](ZarnAppCallback* callback) {
    if (connected) {
      callback->OnLonglinkConnected();
    } else {
      callback->OnLonglinkDisconnected();
    }
  });
}

ReportThread<ZarnAppCallback>::IdleWaiter ZarnAppInterfaceImpl::MakeIdleWaiter() const {
  return reports_.MakeIdleWaiter();
}

}  // namespace zarn_network

extern "C" ZarnAppInterface* GetZarnAppInterface() {
  try {
    return &zarn_network::ZarnAppInterfaceImpl::Instance();
  } catch (const std::system_error&) {
    // Its report thread could not start: no object, as when a network object cannot be made;
    // a later call tries again.
    return nullptr;
  }
}
