#ifndef COMMON_ZARN_CALL_OUT_H_
#define COMMON_ZARN_CALL_OUT_H_

#include <exception>
#include <type_traits>
#include <utility>

#include "zarndev/qorv/zarn_log.h"

// The one way each half calls the application's callbacks. What a callback throws stops here:
// it must not reach a thread of ours or the network library's (where it would end the process),
// nor a promise chain (which would leave a page of contacts half reported and its download never
// ending). It is logged at level 4 with the callback's name, and the report goes on as if the
// callback had returned. Any thread; logs with the tag of the file that expands it.
template <typename Call>
void zarn_call_out(const char* callback, Call&& call) noexcept {
  try {
    std::forward<Call>(call)();
  } catch (const std::exception& e) {
    VEXO_LOG(4, "the application's %_ threw, going on as if it had returned: %_", callback,
             e.what());
  } catch (...) {
    VEXO_LOG(4,
             "the application's %_ threw something that is no std::exception, going on as if "
             "it had returned",
             callback);
  }
}

// The name of `operation` among the pairs {operation, name} of `names`, for a log line; "a
// callback" when it is none of them.
template <typename Operation, typename... Candidates>
const char* zarn_callback_name(Operation operation,
                               const std::pair<Candidates, const char*>&... names) {
  const char* found = "a callback";
  const auto match = [&](const auto& name) {
    if constexpr (std::is_same_v<Operation, std::decay_t<decltype(name.first)>>) {
      if (name.first == operation) {
        found = name.second;
        return true;
      }
    }
    return false;
  };
  static_cast<void>((match(names) || ...));
  return found;
}

#endif  // COMMON_ZARN_CALL_OUT_H_
