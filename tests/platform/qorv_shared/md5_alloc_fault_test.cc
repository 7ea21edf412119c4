// The digest of the support library when memory runs short. OpenSSL, which computes it here,
// initialises itself on first use; a first use that ran out of memory used to leave it without a
// lock it needs, and the next digest crashed. The test's own executable, so that no other test
// has taken a digest before.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "qorv/file_util.h"
#include "qorv/md5.h"
#include "tests/support/sys_fault.h"

namespace {

using zarn_test::SysCall;
using zarn_test::SysFault;

// In a child, so that each point meets the first digest of a process: the first digest with its
// k-th allocation failing, then one with memory, which must be whole. Its exit status says which.
int FirstDigestWithoutMemory(unsigned long k, bool* met) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    unsigned char digest[16];
    SysFault::Arm(SysCall::kAlloc, k, /*persistent=*/false);
    {
      const zarn_test::LibraryCalls library;
      MD5_buffer("0:", 2, digest);
    }
    const bool reached = SysFault::Met();
    SysFault::Disarm();
    MD5_buffer("abc", 3, digest);
    const bool whole = qorv::bytesToHexString(digest, 16) == "900150983cd24fb0d6963f7d28e17f72";
    ::_exit(whole ? (reached ? 0 : 3) : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  *met = WIFEXITED(status) && WEXITSTATUS(status) != 3;
  return status;
}

TEST(Md5AllocFaultTest, AFirstDigestWithoutMemoryLeavesTheNextOneWhole) {
  if (!zarn_test::SysFaultAvailable(SysCall::kAlloc)) GTEST_SKIP() << "the sanitizer owns malloc";
  for (unsigned long k = 1; k < 10000; ++k) {
    bool met = false;
    const int status = FirstDigestWithoutMemory(k, &met);
    if (!met && WIFEXITED(status)) break;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "allocation " << k << ": the next digest "
        << (WIFSIGNALED(status) ? "crashed" : "was wrong");
  }
}

}  // namespace
