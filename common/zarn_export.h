#ifndef COMMON_ZARN_EXPORT_H_
#define COMMON_ZARN_EXPORT_H_

#include <type_traits>
#include <utility>

#include "common/zarn_fork_watch.h"

// Writes the level-4 line of an export that stopped on an exception: the export's name, what was
// thrown, and that it goes no further. Called only inside a catch handler; writes nothing when
// the line itself cannot be made (no memory for it).
void zarn_export_failed(const char* tag, const char* operation) noexcept;

// The boundary of every export of libzarn, in both halves. An application that does not catch
// must not be ended by an exception of ours, and std::bad_alloc can come from almost any step.
// `body` is the export's work. What it throws stops here, is logged at level 4 under `tag` as
// `operation`'s, and `failed` makes the export's failure instead: it undoes what the work had
// begun, reports a failure the export owes, and gives the result (a null object, an empty value,
// task id 0). What `failed` throws in turn stops here too; the export then returns the empty value
// of its type. In a child of fork() neither runs: the export returns that empty value at once (see
// `ZarnForkWatch`). Any thread.
template <typename Body, typename Failed>
auto zarn_export(const char* tag, const char* operation, Body&& body, Failed&& failed) noexcept
    -> std::invoke_result_t<Body&> {
  using Result = std::invoke_result_t<Body&>;
  // First, before any log line, lock or allocation: the child has none of the parent's threads,
  // and one of them may have held any of those locks (the allocator's under AddressSanitizer
  // too) at the fork, for ever.
  if (ZarnForkWatch::InChild()) return Result();
  try {
    return body();
  } catch (...) {
    zarn_export_failed(tag, operation);
  }
  try {
    return failed();
  } catch (...) {
    zarn_export_failed(tag, operation);
  }
  return Result();
}

// The same for an export whose failure is the empty value of its type and nothing else.
template <typename Body>
auto zarn_export(const char* tag, const char* operation, Body&& body) noexcept
    -> std::invoke_result_t<Body&> {
  using Result = std::invoke_result_t<Body&>;
  return zarn_export(tag, operation, std::forward<Body>(body), [] { return Result(); });
}

#endif  // COMMON_ZARN_EXPORT_H_
