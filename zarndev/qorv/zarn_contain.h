#ifndef ZARNDEV_QORV_ZARN_CONTAIN_H_
#define ZARNDEV_QORV_ZARN_CONTAIN_H_

#include <utility>

#include "zarndev/qorv/zarn_log.h"

namespace qorv {

// Runs `work` where what it throws must go no further: an entry that a closed library's thread
// calls (a report, a posted item), whose thread ends the process on an exception. True when
// `work` returned; false when it threw, after a level-4 line `what` (the line is dropped too
// when even it cannot be made, for lack of memory). `what` names what is lost.
template <typename Work>
bool contain(const char* what, Work&& work, const char* tag = VEXO_TAG) noexcept {
  try {
    std::forward<Work>(work)();
    return true;
  } catch (...) {
  }
  try {
    VEXO_LOG_TAGGED(4, tag, "%_", what);
  } catch (...) {
  }
  return false;
}

}  // namespace qorv

#endif  // ZARNDEV_QORV_ZARN_CONTAIN_H_
