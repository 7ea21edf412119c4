#ifndef VEXO_LOGGER_H_
#define VEXO_LOGGER_H_

#include <atomic>
#include <cstddef>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace vexo {

// 0 detail traces, 1 operation traces, 3 settling a settled promise, 4 errors, 5 assertion.
enum LogLevel {
  kLogDetail = 0,
  kLogTrace = 1,
  kLogInfo = 2,
  kLogWarning = 3,
  kLogError = 4,
  kLogFatal = 5,
};

// One formatting argument: a machine word and a type tag.
struct Variant {
  enum Tag {
    kBool = 0,
    kChar = 1,
    kSignedChar = 2,
    kUnsignedChar = 3,
    kShort = 4,
    kUnsignedShort = 5,
    kInt = 6,
    kUnsignedInt = 7,
    kLong = 8,
    kUnsignedLong = 9,
    kLongLong = 10,
    kUnsignedLongLong = 11,
    kDouble = 13,
    kPointer = 15,
    kText = 16,
  };
  union {
    bool b;
    long long i;
    unsigned long long u;
    double d;
    const void* p;
    const char* s;
  } value;
  int tag;

  Variant(bool v) : tag(kBool) { value.b = v; }
  Variant(char v) : tag(kChar) { value.i = v; }
  Variant(signed char v) : tag(kSignedChar) { value.i = v; }
  Variant(unsigned char v) : tag(kUnsignedChar) { value.u = v; }
  Variant(short v) : tag(kShort) { value.i = v; }
  Variant(unsigned short v) : tag(kUnsignedShort) { value.u = v; }
  Variant(int v) : tag(kInt) { value.i = v; }
  Variant(unsigned int v) : tag(kUnsignedInt) { value.u = v; }
  Variant(long v) : tag(kLong) { value.i = v; }
  Variant(unsigned long v) : tag(kUnsignedLong) { value.u = v; }
  Variant(long long v) : tag(kLongLong) { value.i = v; }
  Variant(unsigned long long v) : tag(kUnsignedLongLong) { value.u = v; }
  Variant(float v) : tag(kDouble) { value.d = v; }
  Variant(double v) : tag(kDouble) { value.d = v; }
  Variant(const char* v) : tag(kText) { value.s = v ? v : "(null)"; }
  Variant(char* v) : Variant(static_cast<const char*>(v)) {}
  Variant(const std::string& v) : tag(kText) { value.s = v.c_str(); }
  template <typename T>
  Variant(T* v) : tag(kPointer) {
    value.p = static_cast<const void*>(v);
  }
  // Enumerations print as their number.
  template <typename T, typename = std::enable_if_t<std::is_enum<T>::value>>
  Variant(T v) : Variant(static_cast<std::underlying_type_t<T>>(v)) {}
};

// The text of one line under construction.
class LogString {
 public:
  LogString() = default;
  const std::string& str() const { return text_; }
  void append(const char* data, std::size_t length) { text_.append(data, length); }
  void append(const std::string& s) { text_.append(s); }
  void append(char c) { text_.push_back(c); }

 private:
  std::string text_;
};

// One committed line as the appenders receive it.
struct LogEntry {
  int level = 0;
  LogString message;
  const char* tag = "";
  const char* function = "";
  const char* file = "";
  int line = 0;
};

// Receives every committed line. Called on whichever thread commits the line.
class ILogAppender {
 public:
  virtual ~ILogAppender();
  virtual void doWrite(LogEntry& entry) = 0;
};

// Formats `format` into `out`: "%_" takes the next argument, "%0" to "%3" the argument of that
// index, "%@" stands for `function`; a placeholder without its argument prints nothing. Every
// other character, "%4" and the like included, is copied as it stands.
void typesafeFormat(LogString& out, const char* format, const char* function, const Variant* cells,
                    std::size_t count);

class Logger;

// The line one log statement is building. A statement left by an exception before
// `Logger::commit` has its line ended here, unwritten: a line is written whole or not at all.
class Sentry {
 public:
  Sentry() : uncaught_(std::uncaught_exceptions()) {}
  ~Sentry();
  Sentry(const Sentry&) = delete;
  Sentry& operator=(const Sentry&) = delete;

 private:
  friend class Logger;
  Logger* logger_ = nullptr;
  Sentry* previous_ = nullptr;
  LogEntry entry_;
  bool open_ = false;
  bool broken_ = false;  // a piece could not be formatted: the commit drops the line
  int uncaught_;         // exceptions in flight when the statement began
};

// The process-wide logger. A statement takes `instance(level)`, opens its line with `prepare`,
// appends pieces with `typesafeFormat_` (or the `operator()` templates) and ends it with
// `commit`; the line under construction belongs to the calling thread. Appenders may be added
// while other threads log: the list is copied on write under `mutex_`. Without memory, a piece
// throws std::bad_alloc and its line is dropped at the commit; every change of the appenders or
// the level is made whole or not at all.
class Logger {
 public:
  // The logger, or null while `level` is off (below the set level, or nobody listens).
  static Logger* instance(int level);
  static Logger& instance();

  Sentry& prepare(int level, const char* tag, const char* function, const char* file, int line,
                  Sentry& sentry);
  Logger& typesafeFormat_(const char* format, const Variant* cells, std::size_t count);
  void commit();

  template <typename... Args>
  Logger& operator()(const char* format, const Args&... args) {
    const Variant cells[] = {Variant(args)..., Variant(0)};
    return typesafeFormat_(format, cells, sizeof...(Args));
  }

  // Takes ownership of the appender. Without memory it throws std::bad_alloc, frees the appender
  // and leaves the logger as it was.
  void addAppender(ILogAppender* appender);
  void setLevel(int level);
  int level() const { return level_.load(std::memory_order_relaxed); }
  // Removes (and frees) every appender and restores the default level; never fails.
  static void reset();

 private:
  using appender_list = std::vector<std::shared_ptr<ILogAppender>>;
  Logger() = default;

  // Sets `threshold_` from the level and the appenders; the caller holds `mutex_`.
  void update_threshold_locked(bool has_appenders);

  // The lowest level on: the set level while an appender listens, above every level otherwise.
  // Written under `mutex_`; read without it.
  std::atomic<int> threshold_{std::numeric_limits<int>::max()};
  std::atomic<int> level_{kLogDetail};
  std::mutex mutex_;
  // Made with the logger, so that `reset` needs no memory.
  const std::shared_ptr<const appender_list> no_appenders_ = std::make_shared<appender_list>();
  // Never null.
  std::shared_ptr<const appender_list> appenders_ = no_appenders_;
};

// Formats like a log statement and returns the text.
template <typename... Args>
std::string typesafeFormatString(const char* format, const Args&... args) {
  const Variant cells[] = {Variant(args)..., Variant(0)};
  LogString out;
  typesafeFormat(out, format, "", cells, sizeof...(Args));
  return out.str();
}

// Logs the entry of a scope when made and its exit when destroyed.
class ScopedLog {
 public:
  ScopedLog(int level, const char* tag, const char* function, const char* file, int line,
            const char* name, std::string text);
  ~ScopedLog();
  ScopedLog(const ScopedLog&) = delete;
  ScopedLog& operator=(const ScopedLog&) = delete;

 private:
  int level_;
  const char* tag_;
  const char* function_;
  const char* file_;
  int line_;
  const char* name_;
};

// Lower-case hex of bytes, for log lines.
std::string hex(const std::string& bytes);
std::string hex(const void* data, std::size_t length);

}  // namespace vexo

#endif  // VEXO_LOGGER_H_
