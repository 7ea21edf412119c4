#ifndef TESTS_SUPPORT_LOG_LINE_HOLD_H_
#define TESTS_SUPPORT_LOG_LINE_HOLD_H_

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "tests/support/one_way_gate.h"
#include "vexo/logger.h"

namespace zarn_test {

// Holds the thread that logs the first line of `function` in that line until `Open`, so that a
// test can act while that step is under way. Adds an appender to the process logger; a
// `CaptureAppender` of a level low enough must let the line through. Opened on destruction.
class LogLineHold {
 public:
  explicit LogLineHold(std::string function) : state_(std::make_shared<State>()) {
    state_->function = std::move(function);
    vexo::Logger::instance().addAppender(new Appender(state_));
  }
  ~LogLineHold() { Open(); }
  LogLineHold(const LogLineHold&) = delete;
  LogLineHold& operator=(const LogLineHold&) = delete;

  // Whether the line came and is being held (bounded).
  bool WaitHeld() { return state_->held.Wait(); }
  void Open() { state_->open.Open(); }

 private:
  struct State {
    std::string function;
    std::atomic<bool> taken{false};
    OneWayGate held;
    OneWayGate open;
  };
  class Appender : public vexo::ILogAppender {
   public:
    explicit Appender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void doWrite(vexo::LogEntry& entry) override {
      if (state_->function != entry.function || state_->taken.exchange(true)) return;
      state_->held.Open();
      state_->open.Wait();
    }

   private:
    const std::shared_ptr<State> state_;
  };

  const std::shared_ptr<State> state_;
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_LOG_LINE_HOLD_H_
