#ifndef TESTS_SUPPORT_SCOPE_END_H_
#define TESTS_SUPPORT_SCOPE_END_H_

#include <functional>
#include <utility>

namespace zarn_test {

// Runs `end` when its scope closes, however it closes: a failed ASSERT_* returns from the test.
// Declared after what a test without a fixture registers with the library (a recorder, a
// callback), it stops the object before they go, so that a failed wait does not leave the
// object reporting into freed memory. Not thread-safe.
class ScopeEnd {
 public:
  explicit ScopeEnd(std::function<void()> end) : end_(std::move(end)) {}
  ~ScopeEnd() { end_(); }
  ScopeEnd(const ScopeEnd&) = delete;
  ScopeEnd& operator=(const ScopeEnd&) = delete;

 private:
  std::function<void()> end_;
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_SCOPE_END_H_
