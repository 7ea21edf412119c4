#ifndef TESTS_SUPPORT_KEPT_OBJECTS_H_
#define TESTS_SUPPORT_KEPT_OBJECTS_H_

#include <memory>
#include <utility>
#include <vector>

namespace zarn_test {

// The objects a test hands to the library or to the fake service by address (a callback, a
// recorder, a count or a log that a fake reply writes into), made here and kept until the keeper
// goes. A fixture keeps them in a member and stops what it started in its TearDown, before its
// members go: a case that fails a wait returns from the test with work still running that reports
// and writes into them, and a local of the test would be gone by then. Not thread-safe: the
// test's own thread makes them.
class KeptObjects {
 public:
  template <typename T, typename... Args>
  T& Make(Args&&... args) {
    auto object = std::make_shared<T>(std::forward<Args>(args)...);
    T& made = *object;
    objects_.push_back(std::move(object));
    return made;
  }

 private:
  std::vector<std::shared_ptr<void>> objects_;
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_KEPT_OBJECTS_H_
