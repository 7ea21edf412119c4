/*
 * Makes chosen thread starts anywhere in the process fail with EAGAIN by standing in for
 * pthread_create, and passes every other start to the next definition. The interceptor and
 * ScopedThreadStartFailure share the process-wide atomics. The constructor resets the counters and
 * then arms a start number, and the destructor disarms it. Starts are counted only while armed.
 */
#include "tests/support/thread_fault.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {

constexpr int kDisarmed = 0;
std::atomic<int> g_nth{kDisarmed};
std::atomic<bool> g_and_later{false};
std::atomic<int> g_starts{0};
std::atomic<int> g_failed{0};

bool Fails() {
  const int nth = g_nth.load();
  if (nth == kDisarmed) return false;
  // Numbers this start from 1 since arming. With nth 2 and kNthAndLater, start 1 goes through and
  // starts 2, 3 and onward fail.
  const int start = g_starts.fetch_add(1) + 1;
  const bool fails = start == nth || (g_and_later.load() && start > nth);
  if (fails) g_failed.fetch_add(1);
  return fails;
}

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

// Takes the place of the C library's function in the executable that links this file; exported,
// so that the shared libraries' calls reach it too.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                                     const pthread_attr_t* attr,
                                                                     void* (*start)(void*),
                                                                     void* arg) {
  static const auto next = reinterpret_cast<PthreadCreate>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (Fails()) return EAGAIN;
  return next(thread, attr, start, arg);
}

namespace zarn_test {

ScopedThreadStartFailure::ScopedThreadStartFailure(int nth, ThreadStarts which) {
  g_starts.store(0);
  g_failed.store(0);
  g_and_later.store(which == ThreadStarts::kNthAndLater);
  // Stored last, so the counters are already zero when Fails first sees an armed value.
  g_nth.store(nth);
}

ScopedThreadStartFailure::~ScopedThreadStartFailure() { g_nth.store(kDisarmed); }

int ScopedThreadStartFailure::starts() const { return g_starts.load(); }

int ScopedThreadStartFailure::failed() const { return g_failed.load(); }

}  // namespace zarn_test
