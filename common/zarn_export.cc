#include "common/zarn_export.h"

#include <exception>
#include <new>

#include "zarndev/qorv/zarn_log.h"

void zarn_export_failed(const char* tag, const char* operation) noexcept {
  try {
    try {
      throw;
    } catch (const std::bad_alloc& e) {
      VEXO_LOG_TAGGED_AS(4, tag, operation, "%@(), out of memory (%_), the call fails", e.what());
    } catch (const std::exception& e) {
      VEXO_LOG_TAGGED_AS(4, tag, operation, "%@(), stopped by an exception, the call fails: %_",
                         e.what());
    } catch (...) {
      VEXO_LOG_TAGGED_AS(4, tag, operation,
                         "%@(), stopped by an exception that is no std::exception, the call fails");
    }
  } catch (...) {
    // The line could not be made either; the call still fails as it should.
  }
}
