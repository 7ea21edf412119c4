// A host that loads libzarn.so with dlopen, sets up logging, and unloads it again: after InitLog
// alone, after a start that failed, and after a start that succeeded and was stopped. Nothing of
// the library stays registered with the support library (a line the host logs afterwards reaches
// no code of it); the library leaves the process unless a start gave it threads, which keep it
// loaded and are reused by the next load; the process's descriptors, threads and resident memory
// stay flat over the rounds.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/dev_callback_recorder.h"
#include "tests/support/env_number.h"
#include "tests/support/temp_dir.h"
#include "vexo/logger.h"
#include "zarn_dev_api.pb.h"
#include "zarn_dev_interface/zarn_dev_interface.h"

namespace {

// Resident memory a round may leave behind on average: what the loader and the allocator keep
// of a library loaded and unloaded again, well below the library's own size.
constexpr long kResidentKbPerRound = 16;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer keeps freed memory in quarantine and maps shadow memory for every load: the
// resident size says nothing about the library there.
constexpr bool kResidentSizeTells = false;
#else
constexpr bool kResidentSizeTells = true;
#endif

enum class Mode { kInitLogAlone, kFailedStart, kStartedAndStopped };

// The threads of this process.
int Threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Descriptors of this process, the one that lists them left out.
int OpenDescriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count - 1;
}

long ResidentKb() {
  long pages = 0;
  long resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// One line through the support library's logger, as any code of the host may write one.
void LogALine() {
  if (vexo::Logger* logger = vexo::Logger::instance(vexo::kLogFatal)) {
    vexo::Sentry sentry;
    logger->prepare(vexo::kLogFatal, "host", __func__, __FILE__, __LINE__, sentry);
    (*logger)("a line of the host");
    logger->commit();
  }
}

// Loads the library, runs `mode` through its exports and unloads it.
void Round(Mode mode, const std::string& dir) {
  void* library = ::dlopen(ZARN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  const auto get =
      reinterpret_cast<ZarnDevInterface* (*)()>(::dlsym(library, "GetZarnDevInterface"));
  const auto destroy =
      reinterpret_cast<void (*)(ZarnDevInterface*)>(::dlsym(library, "DestroyZarnDevInterface"));
  ASSERT_NE(get, nullptr);
  ASSERT_NE(destroy, nullptr);
  ZarnDevInterface* dev = get();
  dev->InitLog(dir + "/zarn.log", vexo::kLogTrace);
  if (mode == Mode::kInitLogAlone) {
    // A host that never destroys the interface keeps it: what it holds is its own.
    static auto* never_destroyed = new std::vector<ZarnDevInterface*>;
    never_destroyed->push_back(dev);
  } else {
    ZarnDevInitParameter param = zarn_test::MakeDevInitParameter(dir);
    if (mode == Mode::kFailedStart) param.set_start_conf("\xff is no start configuration");
    dev->Init(param);
    dev->Uninit();
    destroy(dev);
  }
  ASSERT_EQ(::dlclose(library), 0);
  // Without threads of its own nothing keeps the library loaded: the round met what a host that
  // unloads it meets. A start's looper threads, which run its code, keep it.
  void* still = ::dlopen(ZARN_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(still != nullptr, mode == Mode::kStartedAndStopped);
  if (still != nullptr) ::dlclose(still);
  // No appender is left: the logger takes no line at any level.
  EXPECT_EQ(vexo::Logger::instance(vexo::kLogFatal), nullptr);
  LogALine();
}

class ZarnDevUnloadTest : public ::testing::TestWithParam<Mode> {};

TEST_P(ZarnDevUnloadTest, UnloadingLeavesNothingRegisteredAndNothingGrows) {
  const auto rounds = static_cast<long>(zarn_test::EnvNumber("ZARN_UNLOAD_ROUNDS", 50));
  zarn_test::TempDir dir;
  const int descriptors = OpenDescriptors();
  // The first round loads what stays for the process (the platform libraries' own state).
  Round(GetParam(), dir.path());
  EXPECT_EQ(OpenDescriptors(), descriptors);
  const long resident = ResidentKb();
  const int threads = Threads();
  for (long round = 1; round < rounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Round(GetParam(), dir.path());
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(Threads(), threads);
  }
  if (kResidentSizeTells) {
    EXPECT_LE(ResidentKb() - resident, kResidentKbPerRound * rounds);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ZarnDevUnloadTest,
                         ::testing::Values(Mode::kInitLogAlone, Mode::kFailedStart,
                                           Mode::kStartedAndStopped),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                           switch (info.param) {
                             case Mode::kInitLogAlone:
                               return "InitLogAlone";
                             case Mode::kFailedStart:
                               return "FailedStart";
                             case Mode::kStartedAndStopped:
                               return "StartedAndStopped";
                           }
                           return "";
                         });

}  // namespace
