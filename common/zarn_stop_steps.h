#ifndef COMMON_ZARN_STOP_STEPS_H_
#define COMMON_ZARN_STOP_STEPS_H_

#include <memory>
#include <type_traits>
#include <utility>

#include "zarndev/qorv/zarn_log.h"

// The steps of one stop of a core object (`Uninit`, a release). A stop cannot fail half way: it
// allocates nothing and throws nothing, since what it needs was made when the object started.
// Its steps that call what promises nothing (a closed library's cancel or removal, which may run
// out of memory) run here: each runs whatever the one before did, and one that did not end (it
// threw, or said false) may have left a step of the start running. What such a step may still
// use is then kept alive, leaked and said at level 4, rather than freed under it: a leak beats a
// use-after-free. What is kept stays reachable from a fixed table of the process (a deliberate
// keep, not a lost block: a leak checker finds it), as long as the table has room; past that it
// is still kept, and the line says it is lost to the table. One stop, on one thread; `tag` is
// the object's log tag.
class ZarnStopSteps {
 public:
  explicit ZarnStopSteps(const char* tag) noexcept : tag_(tag) {}
  ZarnStopSteps(const ZarnStopSteps&) = delete;
  ZarnStopSteps& operator=(const ZarnStopSteps&) = delete;

  // Runs `step`, which returns nothing, or false when what it stops may still run; `what` names
  // what was not stopped.
  template <typename Step>
  void Run(const char* what, Step&& step) noexcept {
    bool ended = false;
    try {
      if constexpr (std::is_same_v<decltype(std::forward<Step>(step)()), bool>) {
        ended = std::forward<Step>(step)();
      } else {
        std::forward<Step>(step)();
        ended = true;
      }
    } catch (...) {
    }
    if (ended) return;
    ended_ = false;
    Say(what);
  }

  // Whether every step so far ended.
  bool Ended() const noexcept { return ended_; }

  // Deletes `owned` once every step so far ended; otherwise leaks it. `what` names it.
  template <typename T>
  void Free(std::unique_ptr<T>& owned, const char* what) noexcept {
    if (ended_ || owned == nullptr) {
      owned.reset();
      return;
    }
    Say(what, Keep(owned.release())
                  ? " is kept, not freed: a step of the stop did not end, and its work may still "
                    "use it"
                  : " is kept, not freed: a step of the stop did not end, and its work may still "
                    "use it; the table of kept objects is full, so nothing refers to it any more");
  }

  // How many objects the process's table of kept objects holds at most.
  static constexpr int kKeptMax = 512;

 private:
  // Enters `kept` into the process's table of kept objects; false when the table is full. Takes
  // no lock and allocates nothing.
  static bool Keep(const void* kept) noexcept;

  void Say(const char* what, const char* why = " did not end") noexcept {
    try {
      VEXO_LOG_TAGGED(4, tag_, "%_%_", what, why);
    } catch (...) {
    }
  }

  const char* const tag_;
  bool ended_ = true;
};

#endif  // COMMON_ZARN_STOP_STEPS_H_
