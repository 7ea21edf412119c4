// The work directory's folder sync: what counts as a folder its file system cannot sync, and
// what still fails.
#include "common/zarn_work_directory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/support/capture_appender.h"
#include "tests/support/io_fault.h"
#include "tests/support/temp_dir.h"

namespace {

// EINVAL or EBADF from the sync, or EACCES from opening the folder, say that its file system
// cannot sync it: the entry counts as synced, said at level 4 at most once in the process. An
// I/O error, or a folder that is not there, is a failure with its errno.
TEST(ZarnWorkDirectoryTest, OnlyAFolderItsFileSystemCannotSyncCountsAsSynced) {
  struct Case {
    const char* name;
    zarn_test::IoStep step;
    int error;
    int result;
  };
  const Case kCases[] = {
      {"fsync EINVAL", zarn_test::IoStep::kFsync, EINVAL, 0},
      {"fsync EBADF", zarn_test::IoStep::kFsync, EBADF, 0},
      {"open EACCES", zarn_test::IoStep::kOpen, EACCES, 0},
      {"fsync EIO", zarn_test::IoStep::kFsync, EIO, EIO},
      {"open EIO", zarn_test::IoStep::kOpen, EIO, EIO},
      {"open ENOENT", zarn_test::IoStep::kOpen, ENOENT, ENOENT},
  };
  const zarn_test::TempDir dir;
  const std::string folder = dir.path().substr(dir.path().rfind('/'));
  zarn_test::CaptureAppender capture(4);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const zarn_test::ScopedIoFailure failure(c.step, c.error, folder);
    EXPECT_EQ(ZarnWorkDirectory::SyncEntry(dir.file("made")), c.result);
  }
  EXPECT_EQ(ZarnWorkDirectory::SyncEntry(dir.file("made")), 0);
  EXPECT_LE(capture.linesContaining("cannot be synced on its file system").size(), 1u);
}

}  // namespace
