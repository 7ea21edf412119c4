#ifndef TESTS_SUPPORT_DEV_CALLBACK_RECORDER_H_
#define TESTS_SUPPORT_DEV_CALLBACK_RECORDER_H_

// An application's side of the device interface for tests: a `ZarnDevCallback` that records
// every call, and the start parameters of a device. Header only: the including test links the
// device half (its static layers or libzarn.so).

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/event_log.h"
#include "tests/support/test_secrets.h"
#include "zarn_dev_api.pb.h"
#include "zarn_dev_interface/zarn_dev_callback.h"

namespace zarn_test {

// One callback as the application received it.
struct DevEvent {
  enum class Kind { kLonglink, kResponse, kLogin, kLogout };
  Kind kind = Kind::kLonglink;
  int code = 0;               // connected, errcode, login or logout code
  unsigned int taskid = 0;    // kResponse
  bool has_response = false;  // kResponse
  std::string body;           // kResponse: the response's body
  std::thread::id thread;     // the thread it came on
};

// Records the device half's callbacks, which arrive on its threads. Waits are bounded.
class DevCallbackRecorder : public ZarnDevCallback {
 public:
  void OnLonglinkStateChanged(int connected) override {
    Before(DevEvent::Kind::kLonglink);
    Add(DevEvent::Kind::kLonglink, connected);
  }
  void OnReceiveDevResponse(unsigned int taskid, int errcode,
                            const ZarnDevResponse* response) override {
    Before(DevEvent::Kind::kResponse);
    Add(DevEvent::Kind::kResponse, errcode, taskid, response);
  }
  void OnDevLoginComplete(int code) override {
    Before(DevEvent::Kind::kLogin);
    Add(DevEvent::Kind::kLogin, code);
  }
  void OnDevLogoutComplete(int code) override {
    Before(DevEvent::Kind::kLogout);
    Add(DevEvent::Kind::kLogout, code);
  }

  std::vector<DevEvent> Events() const { return log_.Events(); }
  void Clear() { log_.Clear(); }
  std::vector<DevEvent> Events(DevEvent::Kind kind) const {
    std::vector<DevEvent> of_kind;
    for (const DevEvent& event : Events()) {
      if (event.kind == kind) of_kind.push_back(event);
    }
    return of_kind;
  }
  // Waits until `count` callbacks of any kind have arrived; false on time-out.
  bool WaitForSize(std::size_t count,
                   std::chrono::milliseconds timeout = EventLog<DevEvent>::kWait) const {
    return log_.WaitForSize(count, timeout);
  }
  // Waits until `count` callbacks of `kind` have arrived; false on time-out.
  bool WaitFor(DevEvent::Kind kind, std::size_t count = 1,
               std::chrono::milliseconds timeout = EventLog<DevEvent>::kWait) const {
    return log_.WaitFor([kind](const DevEvent& event) { return event.kind == kind; }, count,
                        timeout);
  }

 protected:
  // A test's own reaction to a callback of `kind`, on the callback's thread before it is
  // recorded; none by default.
  virtual void Before(DevEvent::Kind /*kind*/) {}

 private:
  void Add(DevEvent::Kind kind, int code, unsigned int taskid = 0,
           const ZarnDevResponse* response = nullptr) {
    DevEvent event;
    event.kind = kind;
    event.code = code;
    event.taskid = taskid;
    event.has_response = response != nullptr;
    if (response != nullptr) event.body = response->body();
    event.thread = std::this_thread::get_id();
    log_.Add(std::move(event));
  }

  EventLog<DevEvent> log_;
};

// Start parameters of a device whose files go below `file_dir`.
inline ZarnDevInitParameter MakeDevInitParameter(const std::string& file_dir,
                                                 const std::string& sn = "sn-0001") {
  StartConfig config;
  config.set_filedir(file_dir);
  ZarnDevInitParameter param;
  param.set_start_conf(config.SerializeAsString());
  param.set_zarn_product_id(4711);
  param.set_zarn_sn(sn);
  param.set_zarn_token(kDevToken);
  param.set_device_auth_type(1);
  param.set_device_signature_version(2);
  param.set_device_signature_timestamp(1700000000);
  param.set_device_signature(kDevSignatureBase64);
  return param;
}

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_DEV_CALLBACK_RECORDER_H_
