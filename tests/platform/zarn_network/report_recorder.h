#ifndef TESTS_PLATFORM_ZARN_NETWORK_REPORT_RECORDER_H_
#define TESTS_PLATFORM_ZARN_NETWORK_REPORT_RECORDER_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/event_log.h"
#include "tests/support/one_way_gate.h"
#include "zarn_network/fake_service.h"
#include "zarn_network/zarn_app_callback.h"
#include "zarn_network/zarn_network.h"
#include "zarn_network/zarn_network_callback.h"

namespace zarn_network_test {

// One report as a callback received it.
struct Report {
  std::string what;     // "response", "notify", "sync", "app_timeout", "session_timeout",
                        // "connected", "disconnected"
  unsigned int id = 0;  // task id, command id or type
  int errcode = 0;
  bool null_data = false;
  std::string data;
  std::thread::id thread;
};

// Records the reports of the library's callbacks, which arrive on the library's threads.
// `on_report` (set before the callback is registered) runs inside each report before it is
// recorded, so that a test can block a report or act from inside one. `in_report_` counts the
// reports running at the same time.
class ReportRecorder {
 public:
  std::function<void(const Report&)> on_report;

  std::vector<Report> reports() const { return log_.Events(); }
  bool WaitFor(std::size_t count,
               std::chrono::milliseconds timeout = zarn_network::kFakeWait) const {
    return log_.WaitForSize(count, timeout);
  }
  int max_concurrent() const { return max_concurrent_; }

 protected:
  void Add(Report report) {
    report.thread = std::this_thread::get_id();
    const int now = ++in_report_;
    int seen = max_concurrent_;
    while (now > seen && !max_concurrent_.compare_exchange_weak(seen, now)) {
    }
    if (on_report) on_report(report);
    // Leaves before the record is visible, so that a test that saw the record knows that this
    // report no longer counts as running.
    --in_report_;
    log_.Add(std::move(report));
  }

 private:
  zarn_test::EventLog<Report> log_;
  std::atomic<int> in_report_{0};
  std::atomic<int> max_concurrent_{0};
};

class RecordingNetworkCallback : public ReportRecorder, public ZarnNetworkCallback {
 public:
  void OnReceiveResponse(unsigned int taskid, int errcode, const char* data,
                         unsigned int length) override {
    Add(Make("response", taskid, errcode, data, length));
  }
  void OnReceiveNotify(unsigned int cmdid, const char* data, unsigned int length) override {
    Add(Make("notify", cmdid, 0, data, length));
  }
  void OnReceiveSyncMessage(unsigned int type, const char* data, unsigned int length) override {
    Add(Make("sync", type, 0, data, length));
  }
  void OnAppSessionTimeout() override { Add(Make("app_timeout", 0, 0, nullptr, 0)); }
  void OnUpdatePushTokenEnd(unsigned int, int, const char*, unsigned int, unsigned int) override {}
  void OnReportClientIDKeyValueEnd(unsigned int, int) override {}

  static Report Make(const char* what, unsigned int id, int errcode, const char* data,
                     unsigned int length) {
    Report r;
    r.what = what;
    r.id = id;
    r.errcode = errcode;
    r.null_data = data == nullptr;
    if (data != nullptr) r.data.assign(data, length);
    return r;
  }
};

class RecordingAppCallback : public ReportRecorder, public ZarnAppCallback {
 public:
  void OnSessionTimeout(const char* data, unsigned int length) override {
    Add(RecordingNetworkCallback::Make("session_timeout", 0, 0, data, length));
  }
  void OnLonglinkConnected() override {
    Add(RecordingNetworkCallback::Make("connected", 0, 0, nullptr, 0));
  }
  void OnLonglinkDisconnected() override {
    Add(RecordingNetworkCallback::Make("disconnected", 0, 0, nullptr, 0));
  }
};

// A one-way gate that a report can wait at.
using Gate = zarn_test::OneWayGate;

// Runs `detach` (SetCallback(nullptr) or Stop) while a report is running: `start_report` makes
// the recorder receive one report, which waits at a gate until a bounded watch has seen whether
// `detach` returned. Returns true when `detach` returned while the report was still running.
inline bool DetachReturnsWhileReportRuns(ReportRecorder* recorder,
                                         const std::function<void()>& start_report,
                                         const std::function<void()>& detach) {
  Gate entered;
  Gate release;
  std::atomic<bool> returned{false};
  recorder->on_report = [&](const Report&) {
    entered.Open();
    release.Wait();
  };
  start_report();
  EXPECT_TRUE(entered.Wait());
  std::thread detacher([&] {
    detach();
    returned = true;
  });
  // A wrong implementation returns at once; a right one stays blocked through the watch.
  const bool early = zarn_network::FakeService::Instance().WaitUntil(
      [&] { return returned.load(); }, std::chrono::milliseconds(200));
  release.Open();
  detacher.join();
  return early;
}

// Owns a network object of the stand-in and frees it with `DeleteZarnNetwork`.
struct NetworkDeleter {
  void operator()(ZarnNetwork* network) const { DeleteZarnNetwork(network); }
};
using NetworkPtr = std::unique_ptr<ZarnNetwork, NetworkDeleter>;

}  // namespace zarn_network_test

#endif  // TESTS_PLATFORM_ZARN_NETWORK_REPORT_RECORDER_H_
