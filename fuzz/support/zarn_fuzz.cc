#include "fuzz/support/zarn_fuzz.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>

#include "tests/support/temp_dir.h"
#include "vexo/logger.h"
#include "zarndev/qorv/log_level.h"

namespace zarn_fuzz {
namespace {

// The line the promise library writes when something settles a promise that is no longer
// pending. In a target that cancels nothing it always means a second resolution.
constexpr char kSettledTwice[] = "pro_->status_ != promise_status::pending";
constexpr char kPromiseHeader[] = "/promise";

// Off once a target says that it cancels (`AllowSettledTwice`).
std::atomic<bool> settle_guard{true};

bool EndsWith(const char* text, const char* end) {
  const std::size_t length = std::strlen(text);
  const std::size_t end_length = std::strlen(end);
  return length >= end_length && std::strcmp(text + length - end_length, end) == 0;
}

// Sees every log line and fails the input at a second settlement of a promise: the promise
// library's own line, not a line that merely quotes its text (an input may hold it). Called on
// whichever thread logs.
class LogGuard : public vexo::ILogAppender {
 public:
  void doWrite(vexo::LogEntry& entry) override {
    if (!settle_guard.load(std::memory_order_relaxed) || !EndsWith(entry.file, kPromiseHeader)) {
      return;
    }
    const std::string message = entry.message.str();
    if (message.rfind(kSettledTwice, 0) == 0) {
      Fail(entry.file, entry.line, "a promise was settled twice: " + message);
    }
  }
};

// Keeps every line for `TakeLogLines`. Any thread.
class LineKeeper : public vexo::ILogAppender {
 public:
  void doWrite(vexo::LogEntry& entry) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({entry.level, entry.message.str()});
  }

  std::vector<LoggedLine> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<LoggedLine> lines_;
};

void WriteSeeds(const std::string& dir) {
  std::filesystem::create_directories(dir);
  int index = 0;
  for (const std::string& seed : Seeds()) {
    char name[32];
    std::snprintf(name, sizeof(name), "seed-%03d", index++);
    std::ofstream out(std::filesystem::path(dir) / name, std::ios::binary | std::ios::trunc);
    out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
    if (!out) Fail(__FILE__, __LINE__, "cannot write the seed " + std::string(name));
  }
  std::printf("wrote %d seeds to %s\n", index, dir.c_str());
}

}  // namespace

void Fail(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "\n== fuzz check failed at %s:%d: %s\n", file, line, what.c_str());
  std::fflush(stderr);
  std::abort();
}

void AllowSettledTwice() { settle_guard.store(false, std::memory_order_relaxed); }

void InstallLogging(bool guard) {
  if (guard) vexo::Logger::instance().addAppender(new LogGuard);
  qorv::log_level::set(vexo::kLogDetail);
}

std::vector<LoggedLine> TakeLogLines() {
  static LineKeeper* const keeper = [] {
    auto* made = new LineKeeper;  // owned by the logger
    vexo::Logger::instance().addAppender(made);
    return made;
  }();
  return keeper->Take();
}

const std::string& ScratchDir() {
  static const zarn_test::TempDir dir;
  if (dir.path().empty()) Fail(__FILE__, __LINE__, "no scratch directory");
  return dir.path();
}

}  // namespace zarn_fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  constexpr char kWriteSeeds[] = "--write-seeds";
  const std::size_t prefix = std::strlen(kWriteSeeds);
  for (int i = 1; i < *argc; ++i) {
    const char* arg = (*argv)[i];
    if (std::strncmp(arg, kWriteSeeds, prefix) != 0) continue;
    if (arg[prefix] == '=') {
      zarn_fuzz::WriteSeeds(arg + prefix + 1);
    } else if (arg[prefix] == '\0' && i + 1 < *argc) {
      zarn_fuzz::WriteSeeds((*argv)[i + 1]);
    } else {
      zarn_fuzz::Fail(__FILE__, __LINE__, "usage: --write-seeds=DIR");
    }
    std::exit(0);
  }
  zarn_fuzz::InstallLogging(true);
  return 0;
}
