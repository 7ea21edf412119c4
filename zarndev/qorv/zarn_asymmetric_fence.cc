#include "zarndev/qorv/zarn_asymmetric_fence.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

void ZarnAsymmetricFence::Heavy() {
  if (!Expedited()) {
    Meet();
    return;
  }
  if (syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0) return;
  // Registered, the call does not fail (a child of fork inherits the registration): should it,
  // registering again is all that is left, since the light sides have no fence of their own, and
  // a cancel lost in silence is worse than a stop.
  if (!Register() || syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
    std::abort();
  }
}

bool ZarnAsymmetricFence::Register() {
  // An older kernel, or a sandbox that filters the call, refuses it: both sides then meet.
  return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}
