#ifndef TESTS_SUPPORT_NETWORK_RECORDERS_H_
#define TESTS_SUPPORT_NETWORK_RECORDERS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// What the tests of the network adapters of both halves hang on them: response functions that
// record, the slots of their signals, and a slot that holds the report thread.
namespace zarn_test {

// What the response functions of one test received: (error, bytes), in order.
struct ResponseRecorder {
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<std::pair<int, std::string>> got;

  std::function<void(int, const char*, unsigned int)> Function() {
    return [this](int errcode, const char* data, unsigned int length) {
      std::lock_guard<std::mutex> lock(mutex);
      got.emplace_back(errcode, std::string(data == nullptr ? "" : data, length));
      cond.notify_all();
    };
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return got.size();
  }
};

// Receives an adapter's signals as text lines: "sync <cmdid> <bytes>", "notify <cmdid> <bytes>",
// "timeout".
struct SignalListener {
  void OnSync(unsigned int cmdid, const char* data, unsigned int length) {
    Add("sync " + std::to_string(cmdid) + " " + std::string(data, length));
  }
  void OnNotify(unsigned int cmdid, const char* data, unsigned int length) {
    Add("notify " + std::to_string(cmdid) + " " + std::string(data, length));
  }
  void OnTimeout() { Add("timeout"); }
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex);
    got.push_back(std::move(line));
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return got.size();
  }
  std::mutex mutex;
  std::vector<std::string> got;
};

// Holds the report thread that enters `Hold` until `Release`, and notes whether the adapter was
// already destroyed (`adapter_gone`, set by the test) when the report went on.
struct HoldingReport {
  void Hold() {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    cond.notify_all();
    cond.wait(lock, [&] { return released; });
    saw_adapter_gone = adapter_gone.load();
  }
  void OnNotify(unsigned int, const char*, unsigned int) { Hold(); }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, std::chrono::seconds(10), [&] { return entered; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    cond.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cond;
  bool entered = false;
  bool released = false;
  std::atomic<bool> adapter_gone{false};
  bool saw_adapter_gone = false;
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_NETWORK_RECORDERS_H_
