#ifndef ZARNDEV_QORV_ZARN_ROLE_H_
#define ZARNDEV_QORV_ZARN_ROLE_H_

#include "zarndev/qorv/zarn_thread_annotations.h"

// A role that one thread at a time plays, such as "the step of the running run", for clang's
// thread-safety analysis: members marked ZARN_GUARDED_BY(role) may be touched only between
// `Take` and `HandOver`, so a step that reads one after it handed the role on (to a reply in
// flight, to the next run on another thread) fails the build as a read after an unlock does.
// It checks and costs nothing at run time: whoever takes the role says at that line why it is
// theirs there (a flag set under a lock, a continuation the holder registered).
class ZARN_CAPABILITY("role") ZarnRole {
 public:
  void Take() const ZARN_ACQUIRE() {}
  void HandOver() const ZARN_RELEASE() {}
};

#endif  // ZARNDEV_QORV_ZARN_ROLE_H_
