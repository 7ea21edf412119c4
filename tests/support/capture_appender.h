#ifndef TESTS_SUPPORT_CAPTURE_APPENDER_H_
#define TESTS_SUPPORT_CAPTURE_APPENDER_H_

#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vexo/logger.h"

namespace zarn_test {

// One committed log line as a test sees it.
struct CapturedLine {
  int level;
  std::string tag;
  std::string function;
  std::string file;
  int line;
  std::string message;
};

// Installs an appender on the process logger for the lifetime of the object, gives the logger
// and the statements `level` (`qorv::log_level`), and keeps every line it receives; both are
// reset on destruction. Lines may arrive on any thread.
// Every line also goes to the running test's dump file when there is one (`LogDump`).
class CaptureAppender {
 public:
  // Runs `write(data)`, the appender's own work on the logging thread: a test that counts and
  // fails the allocations of the library's threads keeps it apart with this (a `FixtureCalls`
  // around it, tests/support/sys_fault.h), so that only lines the library could not make go
  // missing.
  using OwnWork = void (*)(void (*write)(void* data), void* data);

  explicit CaptureAppender(int level = 0, OwnWork own = nullptr);
  ~CaptureAppender();
  CaptureAppender(const CaptureAppender&) = delete;
  CaptureAppender& operator=(const CaptureAppender&) = delete;

  std::vector<CapturedLine> lines() const;
  // Messages only, in order.
  std::vector<std::string> messages() const;
  // True when some message contains `needle` (bytes, so secrets of any value can be searched).
  bool contains(const std::string& needle) const;
  // The lines whose message contains `needle`, in order.
  std::vector<CapturedLine> linesContaining(const std::string& needle) const;
  void clear();

 private:
  struct Store {
    mutable std::mutex mutex;
    std::vector<CapturedLine> lines;
    std::ofstream dump;
  };
  std::shared_ptr<Store> store_;
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_CAPTURE_APPENDER_H_
