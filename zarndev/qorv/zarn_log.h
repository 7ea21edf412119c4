#ifndef ZARNDEV_QORV_ZARN_LOG_H_
#define ZARNDEV_QORV_ZARN_LOG_H_

// The system's log statements. A source file with a tag of its own defines VEXO_TAG before its
// first include; templates log with the tag of the file that expands them, and hand it to the
// inline functions they call.
#include <optional>

#include "vexo/logger.h"
#include "zarndev/qorv/log_level.h"
#include "zarndev/qorv/log_line.h"

#ifndef VEXO_TAG
#define VEXO_TAG "vexo"
#endif

// The source file a line names: the file that holds the statement. One object's operations
// written over several source files name the object's file instead: each of those files defines
// VEXO_MAIN_SOURCE beside its VEXO_TAG, which its own statements name; a header's statements
// keep its name. A file's own statements stand at include level 0, or 1 in a unity build, whose
// generated file includes the source files and defines VEXO_FILE_LEVEL (cmake/ZarnUnity.cmake).
#ifndef VEXO_FILE_LEVEL
#define VEXO_FILE_LEVEL 0
#endif
#ifdef VEXO_MAIN_SOURCE
#define VEXO_SOURCE (__INCLUDE_LEVEL__ == VEXO_FILE_LEVEL ? VEXO_MAIN_SOURCE : __FILE__)
#else
#define VEXO_SOURCE __FILE__
#endif

// The logger when `level` is on, else null. The level the system gave the logger is read inline
// first: most statements are off, and each would otherwise cost a call into the support library.
#define VEXO_LOG_INSTANCE(level) \
  (::qorv::log_level::on(level) ? ::vexo::Logger::instance(level) : nullptr)

// One line: the arguments are evaluated only when the level is on. A line that cannot be made or
// written for lack of memory is cut short or dropped (`qorv::log_line`); what the arguments
// themselves throw leaves the statement.
#define VEXO_LOG(level, ...) VEXO_LOG_TAGGED(level, VEXO_TAG, __VA_ARGS__)

// The same with a tag given at run time: code of which the program keeps one copy, whichever
// file expands it (an inline function), logs with the tag its caller, a template, hands it.
#define VEXO_LOG_TAGGED(level, tag, ...) VEXO_LOG_TAGGED_AS(level, tag, __func__, __VA_ARGS__)

// The same, written as by `function` too: code that every entry of both halves shares logs as
// the entry, under the tag of the file it belongs to.
#define VEXO_LOG_TAGGED_AS(level, tag, function, ...)                                             \
  do {                                                                                            \
    if (::vexo::Logger* vexo_logger_ = VEXO_LOG_INSTANCE(level)) {                                \
      ::vexo::Sentry vexo_sentry_;                                                                \
      ::qorv::log_line::prepare(*vexo_logger_, (level), (tag), (function), VEXO_SOURCE, __LINE__, \
                                vexo_sentry_);                                                    \
      ::qorv::log_line::format(*vexo_logger_, __VA_ARGS__);                                       \
      ::qorv::log_line::commit(*vexo_logger_);                                                    \
    }                                                                                             \
  } while (0)

// One line written in two pieces: `prefix` (a format without arguments) first, then the
// message.
#define VEXO_LOG_PREFIXED(level, prefix, ...) \
  VEXO_LOG_PREFIXED_AT(level, VEXO_SOURCE, __LINE__, prefix, __VA_ARGS__)

// The same, placed at `file` and `line`: a template that several source files share logs as the
// file that calls it (which hands over `__builtin_FILE()` and `__builtin_LINE()`).
#define VEXO_LOG_PREFIXED_AT(level, file, line, prefix, ...) \
  VEXO_LOG_PREFIXED_AS(level, __func__, file, line, prefix, __VA_ARGS__)

// The same, written as by `function` (the name "%@" prints): code that both halves share logs as
// the entry function of the half that calls it.
#define VEXO_LOG_PREFIXED_AS(level, function, file, line, prefix, ...)                        \
  do {                                                                                        \
    if (::vexo::Logger* vexo_logger_ = VEXO_LOG_INSTANCE(level)) {                            \
      ::vexo::Sentry vexo_sentry_;                                                            \
      ::qorv::log_line::prepare(*vexo_logger_, (level), VEXO_TAG, (function), (file), (line), \
                                vexo_sentry_);                                                \
      ::qorv::log_line::format(*vexo_logger_, prefix);                                        \
      ::qorv::log_line::format(*vexo_logger_, __VA_ARGS__);                                   \
      ::qorv::log_line::commit(*vexo_logger_);                                                \
    }                                                                                         \
  } while (0)
#define VEXO_LOG_AT(level, file, line, ...) VEXO_LOG_PREFIXED_AT(level, file, line, "", __VA_ARGS__)
#define VEXO_LOG_AS(level, function, ...) \
  VEXO_LOG_PREFIXED_AS(level, function, VEXO_SOURCE, __LINE__, "", __VA_ARGS__)

// The function name and ": " first, then the message.
#define VEXO_LOG_FN(level, ...) VEXO_LOG_PREFIXED(level, "%@: ", __VA_ARGS__)

#define VEXO_LOG_CONCAT_INNER(a, b) a##b
#define VEXO_LOG_CONCAT(a, b) VEXO_LOG_CONCAT_INNER(a, b)

// Traces the entry and the exit of the enclosing scope; the trace is made, and its text
// formatted, only when the level is on.
#define VEXO_SCOPED_LOG(level, ...) VEXO_SCOPED_LOG_TAGGED(level, VEXO_TAG, __VA_ARGS__)

// The same with a tag given at run time (a scope that traces for its user).
#define VEXO_SCOPED_LOG_TAGGED(level, tag, ...) \
  VEXO_SCOPED_LOG_TAGGED_AT(level, tag, VEXO_SOURCE, __LINE__, __VA_ARGS__)

// The same, placed at `file` and `line` (see VEXO_LOG_PREFIXED_AT).
#define VEXO_SCOPED_LOG_AT(level, file, line, ...) \
  VEXO_SCOPED_LOG_TAGGED_AT(level, VEXO_TAG, file, line, __VA_ARGS__)

#define VEXO_SCOPED_LOG_TAGGED_AT(level, tag, file, line, ...) \
  VEXO_SCOPED_LOG_TAGGED_AS_AT(level, tag, __func__, file, line, __VA_ARGS__)

// The same, traced as by `function`: work that several entry functions share traces as the one
// whose work it is.
#define VEXO_SCOPED_LOG_AS(level, function, ...) \
  VEXO_SCOPED_LOG_TAGGED_AS_AT(level, VEXO_TAG, function, VEXO_SOURCE, __LINE__, __VA_ARGS__)

#define VEXO_SCOPED_LOG_TAGGED_AS_AT(level, tag, function, file, line, ...)                 \
  std::optional<::vexo::ScopedLog> VEXO_LOG_CONCAT(vexo_scoped_log_, __LINE__);             \
  if (::qorv::log_level::on(level))                                                         \
  ::qorv::log_line::open_scope(VEXO_LOG_CONCAT(vexo_scoped_log_, __LINE__), (level), (tag), \
                               (function), (file), (line), __VA_ARGS__)

#endif  // ZARNDEV_QORV_ZARN_LOG_H_
