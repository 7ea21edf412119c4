#ifndef TESTS_SUPPORT_THREAD_FAULT_H_
#define TESTS_SUPPORT_THREAD_FAULT_H_

namespace zarn_test {

// Which thread starts fail, counted from the object's construction (the next start is 1).
enum class ThreadStarts { kOnlyNth, kNthAndLater };

// While an object lives, the chosen starts of a thread anywhere in the process (pthread_create,
// which std::thread and the libraries' threads go through) fail with EAGAIN, as at a thread
// limit. The test executable must list tests/support/thread_fault.cc among its own sources and
// export its symbols (ENABLE_EXPORTS): it replaces the C library's function there only, so it is
// kept out of the shared support library. One object at a time.
class ScopedThreadStartFailure {
 public:
  explicit ScopedThreadStartFailure(int nth, ThreadStarts which = ThreadStarts::kOnlyNth);
  ~ScopedThreadStartFailure();
  ScopedThreadStartFailure(const ScopedThreadStartFailure&) = delete;
  ScopedThreadStartFailure& operator=(const ScopedThreadStartFailure&) = delete;

  // The thread starts asked for since construction, failed ones included.
  int starts() const;
  // The starts that were made to fail.
  int failed() const;
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_THREAD_FAULT_H_
