#ifndef TESTS_SUPPORT_RANDOM_FAULT_H_
#define TESTS_SUPPORT_RANDOM_FAULT_H_

namespace zarn_test {

// While an object lives, the process's random source (the getrandom call behind
// GetRandomBytes and GetRandomString) fails. The test executable must list
// tests/support/random_fault.cc among its own sources: it replaces getrandom there only, so it
// is kept out of the shared support library. One object at a time.
class ScopedRandomFailure {
 public:
  ScopedRandomFailure();
  ~ScopedRandomFailure();
  ScopedRandomFailure(const ScopedRandomFailure&) = delete;
  ScopedRandomFailure& operator=(const ScopedRandomFailure&) = delete;
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_RANDOM_FAULT_H_
