#ifndef TESTS_SUPPORT_IO_FAULT_H_
#define TESTS_SUPPORT_IO_FAULT_H_

#include <string>

namespace zarn_test {

// A step of saving a file that a test makes fail (kMkstemp: making the temporary file, with
// mkstemp or mkostemp), the opening of a file by name, or the making of a directory.
enum class IoStep { kMkstemp, kWrite, kFsync, kRename, kOpen, kMkdir };

// While an object lives, every call of `step` in the process fails with `error` (writes only on
// descriptors above 2, so that the test's own output goes on; `open` and `fsync` only of a path
// that ends with `name`, and only the first `times` of them when that is not negative). The test
// executable must list tests/support/io_fault.cc among its own sources and export its symbols
// (ENABLE_EXPORTS): it replaces the C library's functions there only, so it is kept out of the
// shared support library. One object at a time.
class ScopedIoFailure {
 public:
  ScopedIoFailure(IoStep step, int error, std::string name = "", int times = -1);
  ~ScopedIoFailure();
  ScopedIoFailure(const ScopedIoFailure&) = delete;
  ScopedIoFailure& operator=(const ScopedIoFailure&) = delete;
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_IO_FAULT_H_
