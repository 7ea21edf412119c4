#include "vexo/logger.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "made_once.h"

namespace vexo {
namespace {

// The innermost line the calling thread is building (a log statement may run inside the
// argument evaluation of another).
thread_local Sentry* t_current = nullptr;

void append_cell(LogString& out, const Variant& cell) {
  char buf[64];
  int n = 0;
  switch (cell.tag) {
    case Variant::kBool:
      out.append(cell.value.b ? "true" : "false");
      return;
    case Variant::kText:
      out.append(cell.value.s, std::strlen(cell.value.s));
      return;
    case Variant::kPointer:
      n = std::snprintf(buf, sizeof buf, "%p", cell.value.p);
      break;
    case Variant::kDouble:
      n = std::snprintf(buf, sizeof buf, "%g", cell.value.d);
      break;
    case Variant::kUnsignedChar:
    case Variant::kUnsignedShort:
    case Variant::kUnsignedInt:
    case Variant::kUnsignedLong:
    case Variant::kUnsignedLongLong:
      n = std::snprintf(buf, sizeof buf, "%llu", cell.value.u);
      break;
    default:
      n = std::snprintf(buf, sizeof buf, "%lld", cell.value.i);
      break;
  }
  if (n > 0) out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

ILogAppender::~ILogAppender() = default;

void typesafeFormat(LogString& out, const char* format, const char* function, const Variant* cells,
                    std::size_t count) {
  if (format == nullptr) return;
  std::size_t next = 0;
  const char* run = format;
  const char* p = format;
  auto flush = [&](const char* end) {
    if (end > run) out.append(run, static_cast<std::size_t>(end - run));
  };
  while (*p != '\0') {
    if (p[0] != '%' || p[1] == '\0') {
      ++p;
      continue;
    }
    const char c = p[1];
    if (c == '_') {
      flush(p);
      if (next < count) append_cell(out, cells[next]);
      ++next;
    } else if (c >= '0' && c <= '3') {
      flush(p);
      const std::size_t index = static_cast<std::size_t>(c - '0');
      if (index < count) append_cell(out, cells[index]);
    } else if (c == '@') {
      flush(p);
      if (function != nullptr) out.append(function, std::strlen(function));
    } else {
      ++p;
      continue;
    }
    p += 2;
    run = p;
  }
  flush(p);
}

// A line left open by a statement that threw (its arguments, or no memory to format them) is
// ended here and dropped, as is one that its appenders cannot take: a destructor lets nothing out.
Sentry::~Sentry() {
  if (!open_ || logger_ == nullptr) return;
  if (std::uncaught_exceptions() > uncaught_) broken_ = true;
  try {
    logger_->commit();
  } catch (...) {
  }
}

Logger& Logger::instance() {
  // Never destroyed: threads log while the process exits.
  return *qorv::made_once([] { return new Logger; });
}

Logger* Logger::instance(int level) {
  Logger& logger = instance();
  if (level < logger.threshold_.load(std::memory_order_acquire)) return nullptr;
  return &logger;
}

void Logger::update_threshold_locked(bool has_appenders) {
  threshold_.store(
      has_appenders ? level_.load(std::memory_order_relaxed) : std::numeric_limits<int>::max(),
      std::memory_order_release);
}

Sentry& Logger::prepare(int level, const char* tag, const char* function, const char* file,
                        int line, Sentry& sentry) {
  sentry.logger_ = this;
  sentry.previous_ = t_current;
  sentry.entry_.level = level;
  sentry.entry_.tag = tag;
  sentry.entry_.function = function;
  sentry.entry_.file = file;
  sentry.entry_.line = line;
  sentry.open_ = true;
  t_current = &sentry;
  return sentry;
}

// A piece that cannot be formatted for lack of memory breaks the line, which its commit then drops:
// a line cut short could read as something it does not say.
Logger& Logger::typesafeFormat_(const char* format, const Variant* cells, std::size_t count) {
  if (Sentry* s = t_current) {
    try {
      typesafeFormat(s->entry_.message, format, s->entry_.function, cells, count);
    } catch (...) {
      s->broken_ = true;
      throw;
    }
  }
  return *this;
}

void Logger::commit() {
  Sentry* s = t_current;
  if (s == nullptr || !s->open_) return;
  s->open_ = false;
  t_current = s->previous_;
  if (s->broken_) return;
  std::shared_ptr<const appender_list> appenders;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    appenders = appenders_;
  }
  for (const auto& a : *appenders) a->doWrite(s->entry_);
}

// Everything is made before the list is swapped in, so that a lack of memory leaves the logger as
// it was (and frees the appender, whose ownership passed with the call).
void Logger::addAppender(ILogAppender* appender) {
  if (appender == nullptr) return;
  std::shared_ptr<ILogAppender> owned(appender);
  std::lock_guard<std::mutex> lock(mutex_);
  auto list = std::make_shared<appender_list>();
  list->reserve(appenders_->size() + 1);
  list->assign(appenders_->begin(), appenders_->end());
  list->push_back(std::move(owned));
  appenders_ = std::move(list);
  update_threshold_locked(true);
}

void Logger::setLevel(int level) {
  std::lock_guard<std::mutex> lock(mutex_);
  level_.store(level, std::memory_order_relaxed);
  update_threshold_locked(!appenders_->empty());
}

// Allocates nothing: it runs in stops, when memory may be short, and a reset that failed half way
// would leave every later line without a list to write to.
void Logger::reset() {
  Logger& logger = instance();
  std::shared_ptr<const appender_list> old;
  {
    std::lock_guard<std::mutex> lock(logger.mutex_);
    old = std::exchange(logger.appenders_, logger.no_appenders_);
    logger.level_.store(kLogDetail, std::memory_order_relaxed);
    logger.update_threshold_locked(false);
  }
  // `old` frees the appenders here, or when the last line still writing to them ends.
}

ScopedLog::ScopedLog(int level, const char* tag, const char* function, const char* file, int line,
                     const char* name, std::string text)
    : level_(level), tag_(tag), function_(function), file_(file), line_(line), name_(name) {
  if (Logger* logger = Logger::instance(level_)) {
    Sentry sentry;
    logger->prepare(level_, tag_, function_, file_, line_, sentry);
    (*logger)("%_ enter %_", name_, text);
    logger->commit();
  }
}

// The leave line is dropped when it cannot be made (no memory): a destructor lets nothing out.
ScopedLog::~ScopedLog() {
  if (Logger* logger = Logger::instance(level_)) {
    try {
      Sentry sentry;
      logger->prepare(level_, tag_, function_, file_, line_, sentry);
      (*logger)("%_ leave", name_);
      logger->commit();
    } catch (...) {
    }
  }
}

std::string hex(const void* data, std::size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

std::string hex(const std::string& bytes) { return hex(bytes.data(), bytes.size()); }

}  // namespace vexo
