#ifndef TESTS_SUPPORT_SHARED_RANDOM_H_
#define TESTS_SUPPORT_SHARED_RANDOM_H_

#include <mutex>
#include <random>

namespace zarn_test {

// A seeded generator several threads draw from: a run is repeated from its seed, though which
// thread draws which number depends on their timing. Thread-safe.
class SharedRandom {
 public:
  explicit SharedRandom(unsigned int seed) : engine_(seed) {}
  // A number in [0, bound).
  unsigned int Below(unsigned int bound) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::uniform_int_distribution<unsigned int>(0, bound - 1)(engine_);
  }
  bool Chance(unsigned int percent) { return Below(100) < percent; }

 private:
  std::mutex mutex_;
  std::mt19937 engine_;
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_SHARED_RANDOM_H_
