#ifndef TESTS_SUPPORT_WAIT_CEILING_H_
#define TESTS_SUPPORT_WAIT_CEILING_H_

#include <chrono>

namespace zarn_test {

// How long a test waits for what must come before it fails. A ceiling costs nothing when the
// event comes, so it is set for the slowest run there is: ThreadSanitizer on a loaded machine of
// two cores, where three 16 MiB round trips took 15 s. The fake service's waits take the same
// (`zarn_network::kFakeWait`).
constexpr std::chrono::seconds kWaitCeiling{60};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_WAIT_CEILING_H_
