/*
 * Supplies the millisecond clock that loopers use for delayed items, monotonic unless a caller
 * installs another; installing one or advancing a manual one wakes every looper to reread it.
 */
#include "qorv/looper_clock.h"

#include <time.h>

#include <memory>

#include "made_once.h"

namespace qorv {

void wake_all_loopers();  // looper.cc

namespace {

class monotonic_clock : public looper_clock {
 public:
  std::uint64_t now_ms() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, truncated: 2 s and 3,500,000 ns give 2003.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  }
  // Not manual, so a sleeping looper waits only until its earliest due item.
  bool is_manual() const override { return false; }
};

// Never destroyed: looper threads read it while the process exits.
std::shared_ptr<looper_clock>& installed_clock() {
  return *made_once(
      [] { return new std::shared_ptr<looper_clock>(std::make_shared<monotonic_clock>()); });
}

}  // namespace

looper_clock::~looper_clock() = default;

void set_looper_clock(std::shared_ptr<looper_clock> clock) {
  // A null clock restores the monotonic one.
  if (!clock) clock = std::make_shared<monotonic_clock>();
  std::atomic_store(&installed_clock(), std::move(clock));
  wake_all_loopers();
}

std::shared_ptr<looper_clock> get_looper_clock() { return std::atomic_load(&installed_clock()); }

void manual_clock::advance(std::uint64_t ms) {
  now_.fetch_add(ms);
  wake_all_loopers();
}

}  // namespace qorv
