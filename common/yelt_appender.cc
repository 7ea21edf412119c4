#include "common/yelt_appender.h"

#include <string>

#include "zarn_network/zarn_yelt_interface.h"

void YeltAppender::doWrite(vexo::LogEntry& entry) {
  // Fetched anew for every line: the facility belongs to the network library.
  ZarnYeltInterface* yelt = GetZarnYeltInterface();
  if (yelt == nullptr) return;
  const std::string& text = entry.message.str();
  yelt->Write(entry.level, entry.tag, entry.file, entry.line, entry.function, text.data(),
              text.size());
}
