#ifndef TESTS_ZARNDEV_QORV_COPY_COUNTER_H_
#define TESTS_ZARNDEV_QORV_COPY_COUNTER_H_

namespace zarn_test {

// An argument that counts its copies (moves are free), so that a test sees how often a bound
// call copies what it passes on.
struct CopyCounter {
  explicit CopyCounter(int* copies) : copies(copies) {}
  CopyCounter(const CopyCounter& other) : copies(other.copies) { ++*copies; }
  CopyCounter(CopyCounter&& other) noexcept = default;
  CopyCounter& operator=(const CopyCounter&) = delete;
  int* copies;
};

}  // namespace zarn_test

#endif  // TESTS_ZARNDEV_QORV_COPY_COUNTER_H_
