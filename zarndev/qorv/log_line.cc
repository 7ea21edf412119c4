/*
 * Runs each step of a log statement through the logger inside a try block, so nothing the logger
 * throws reaches the code that logs; prepare and append turn a failure into false, while commit
 * and open drop it.
 */
#include "zarndev/qorv/log_line.h"

namespace qorv {

bool log_line::prepare(vexo::Logger& logger, int level, const char* tag, const char* function,
                       const char* file, int line, vexo::Sentry& sentry) noexcept {
  try {
    logger.prepare(level, tag, function, file, line, sentry);
    return true;
  } catch (...) {
    // The logger is left to drop the whole line at its commit.
    return false;
  }
}

void log_line::commit(vexo::Logger& logger) noexcept {
  try {
    logger.commit();
  } catch (...) {
  }
}

bool log_line::append(vexo::Logger& logger, const char* format, const vexo::Variant* cells,
                      std::size_t count) noexcept {
  try {
    logger.typesafeFormat_(format, cells, count);
    return true;
  } catch (...) {
    return false;
  }
}

void log_line::open(std::optional<vexo::ScopedLog>& scope, int level, const char* tag,
                    const char* function, const char* file, int line, const char* format,
                    const vexo::Variant* cells, std::size_t count) noexcept {
  try {
    vexo::LogString text;
    vexo::typesafeFormat(text, format, "", cells, count);
    // Emplaced only once the text is fully formatted, so a throw in formatting or construction
    // leaves the scope empty.
    scope.emplace(level, tag, function, file, line, function, text.str());
  } catch (...) {
  }
}

}  // namespace qorv
