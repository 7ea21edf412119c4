#ifndef COMMON_ZARN_LOG_H_
#define COMMON_ZARN_LOG_H_

// The system's log statements. A source file with a tag of its own defines VEXO_TAG before its
// first include; templates and inline functions log with the tag of the file that expands them.
#include <string>

#include "vexo/logger.h"

#ifndef VEXO_TAG
#define VEXO_TAG "vexo"
#endif

// One line: the arguments are evaluated only when the level is on.
#define VEXO_LOG(level, ...)                                                                \
  do {                                                                                      \
    if (::vexo::Logger* vexo_logger_ = ::vexo::Logger::instance(level)) {                   \
      ::vexo::Sentry vexo_sentry_;                                                          \
      vexo_logger_->prepare((level), VEXO_TAG, __func__, __FILE__, __LINE__, vexo_sentry_); \
      (*vexo_logger_)(__VA_ARGS__);                                                         \
      vexo_logger_->commit();                                                               \
    }                                                                                       \
  } while (0)

// One line written in two pieces: `prefix` (a format without arguments) first, then the
// message.
#define VEXO_LOG_PREFIXED(level, prefix, ...) \
  VEXO_LOG_PREFIXED_AT(level, __FILE__, __LINE__, prefix, __VA_ARGS__)

// The same, placed at `file` and `line`: a template that several source files share logs as the
// file that calls it (which hands over `__builtin_FILE()` and `__builtin_LINE()`).
#define VEXO_LOG_PREFIXED_AT(level, file, line, prefix, ...)                            \
  do {                                                                                  \
    if (::vexo::Logger* vexo_logger_ = ::vexo::Logger::instance(level)) {               \
      ::vexo::Sentry vexo_sentry_;                                                      \
      vexo_logger_->prepare((level), VEXO_TAG, __func__, (file), (line), vexo_sentry_); \
      (*vexo_logger_)(prefix);                                                          \
      (*vexo_logger_)(__VA_ARGS__);                                                     \
      vexo_logger_->commit();                                                           \
    }                                                                                   \
  } while (0)
#define VEXO_LOG_AT(level, file, line, ...) VEXO_LOG_PREFIXED_AT(level, file, line, "", __VA_ARGS__)

// The function name and ": " first, then the message.
#define VEXO_LOG_FN(level, ...) VEXO_LOG_PREFIXED(level, "%@: ", __VA_ARGS__)

#define VEXO_LOG_CONCAT_INNER(a, b) a##b
#define VEXO_LOG_CONCAT(a, b) VEXO_LOG_CONCAT_INNER(a, b)

// Traces the entry and the exit of the enclosing scope; the text is formatted only when the
// level is on.
#define VEXO_SCOPED_LOG(level, ...) VEXO_SCOPED_LOG_TAGGED(level, VEXO_TAG, __VA_ARGS__)

// The same with a tag given at run time (a scope that traces for its user).
#define VEXO_SCOPED_LOG_TAGGED(level, tag, ...)                  \
  ::vexo::ScopedLog VEXO_LOG_CONCAT(vexo_scoped_log_, __LINE__)( \
      (level), (tag), __func__, __FILE__, __LINE__, __func__,    \
      ::vexo::Logger::instance(level) ? ::vexo::typesafeFormatString(__VA_ARGS__) : std::string())

#endif  // COMMON_ZARN_LOG_H_
