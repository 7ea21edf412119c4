#ifndef QORV_LOOPER_CLOCK_H_
#define QORV_LOOPER_CLOCK_H_

#include <atomic>
#include <cstdint>
#include <memory>

namespace qorv {

// The time source of every looper's delayed items, in milliseconds. By default a monotonic
// clock; tests install a `manual_clock` so that retry schedules of seconds run instantly.
class looper_clock {
 public:
  virtual ~looper_clock();
  virtual std::uint64_t now_ms() const = 0;
  // True when time only moves by `advance`, so that loopers wait for a wake-up, not a timeout.
  virtual bool is_manual() const = 0;
};

// Installs `clock` for all loopers (null: the monotonic clock) and wakes them.
void set_looper_clock(std::shared_ptr<looper_clock> clock);
std::shared_ptr<looper_clock> get_looper_clock();

// A clock that moves only when a test advances it.
class manual_clock : public looper_clock {
 public:
  explicit manual_clock(std::uint64_t start_ms = 1000000) : now_(start_ms) {}
  std::uint64_t now_ms() const override { return now_.load(); }
  bool is_manual() const override { return true; }

  // Moves time forward and wakes every looper so that items now due run.
  void advance(std::uint64_t ms);

 private:
  std::atomic<std::uint64_t> now_;
};

}  // namespace qorv

#endif  // QORV_LOOPER_CLOCK_H_
