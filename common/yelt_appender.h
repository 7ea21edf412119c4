#ifndef COMMON_YELT_APPENDER_H_
#define COMMON_YELT_APPENDER_H_

#include "vexo/logger.h"

// Copies every committed log line into the network library's log facility, so that the
// system's lines and the library's own end up in one log. Called on whichever thread commits
// the line; it holds no state, and the facility serialises the writes.
class YeltAppender : public vexo::ILogAppender {
 public:
  YeltAppender() = default;
  ~YeltAppender() override = default;

  void doWrite(vexo::LogEntry& entry) override;
};

#endif  // COMMON_YELT_APPENDER_H_
