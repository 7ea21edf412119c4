// The digest of the support library when memory runs short. OpenSSL, which computes it here,
// initialises itself on first use; a first use that ran out of memory used to leave it without a
// lock it needs, and the next digest crashed. The test's own executable, so that no other test
// has taken a digest before.

#include <gtest/gtest.h>

#include <string>

#include "qorv/file_util.h"
#include "qorv/md5.h"
#include "tests/support/child_point.h"
#include "tests/support/sys_fault.h"

namespace {

using zarn_test::SysCall;
using zarn_test::SysFault;

// Each point in a child, so that it meets the first digest of a process: the first digest with
// its k-th allocation failing, then one with memory, which must be whole.
TEST(Md5AllocFaultTest, AFirstDigestWithoutMemoryLeavesTheNextOneWhole) {
  for (unsigned long k = 1; k < 10000; ++k) {
    const zarn_test::ChildPoint end = zarn_test::RunPointInChild([k](bool* reached) {
      unsigned char digest[16];
      SysFault::Arm(SysCall::kAlloc, k, /*persistent=*/false);
      {
        const zarn_test::LibraryCalls library;
        MD5_buffer("0:", 2, digest);
      }
      *reached = SysFault::Met();
      SysFault::Disarm();
      MD5_buffer("abc", 3, digest);
      return qorv::bytesToHexString(digest, 16) == "900150983cd24fb0d6963f7d28e17f72";
    });
    if (!end.met()) break;
    EXPECT_TRUE(end.whole()) << "allocation " << k << ": the next digest "
                             << (WIFSIGNALED(end.status) ? "crashed" : "was wrong");
  }
}

}  // namespace
