#ifndef TESTS_SUPPORT_ENV_NUMBER_H_
#define TESTS_SUPPORT_ENV_NUMBER_H_

#include <cstdlib>

namespace zarn_test {

// The decimal value of environment variable `name`, or `fallback` when it is unset or empty:
// how a soak run asks a test for more rounds than its quick default.
inline unsigned long EnvNumber(const char* name, unsigned long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoul(value, nullptr, 10) : fallback;
}

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_ENV_NUMBER_H_
