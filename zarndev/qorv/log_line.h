#ifndef ZARNDEV_QORV_LOG_LINE_H_
#define ZARNDEV_QORV_LOG_LINE_H_

#include <cstddef>
#include <optional>

#include "vexo/logger.h"

namespace qorv {

// The steps of one log statement through the support library's logger, none of which lets out
// what the logger throws: without memory to format or write a line, the line is cut short or
// dropped, and the code that logs goes on. The support library promises no such thing, and a log
// statement stands in destructors and in stops that must end whole. What the statement's own
// arguments throw while they are evaluated is the caller's. `prepare` and `format` say false
// when their step could not be made: the logger then drops the line, whole, at its commit, and a
// caller that owes the line may make it again later. Any thread.
class log_line {
 public:
  static bool prepare(vexo::Logger& logger, int level, const char* tag, const char* function,
                      const char* file, int line, vexo::Sentry& sentry) noexcept;
  static void commit(vexo::Logger& logger) noexcept;

  template <typename... Args>
  static bool format(vexo::Logger& logger, const char* format, const Args&... args) noexcept {
    const vexo::Variant cells[] = {vexo::Variant(args)..., vexo::Variant(0)};
    return append(logger, format, cells, sizeof...(Args));
  }

  // `format` with its arguments made already.
  static bool append(vexo::Logger& logger, const char* format, const vexo::Variant* cells,
                     std::size_t count) noexcept;

  // Opens `scope` (a trace of a scope's entry and exit); it stays empty when the trace cannot be
  // made.
  template <typename... Args>
  static void open_scope(std::optional<vexo::ScopedLog>& scope, int level, const char* tag,
                         const char* function, const char* file, int line, const char* format,
                         const Args&... args) noexcept {
    const vexo::Variant cells[] = {vexo::Variant(args)..., vexo::Variant(0)};
    open(scope, level, tag, function, file, line, format, cells, sizeof...(Args));
  }

 private:
  static void open(std::optional<vexo::ScopedLog>& scope, int level, const char* tag,
                   const char* function, const char* file, int line, const char* format,
                   const vexo::Variant* cells, std::size_t count) noexcept;
};

}  // namespace qorv

#endif  // ZARNDEV_QORV_LOG_LINE_H_
