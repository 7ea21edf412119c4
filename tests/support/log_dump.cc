/*
 * Builds per-test file paths under the directory that ZARN_LOG_DUMP_DIR names, from the
 * executable's name and the running test's suite and test names. It also appends secrets, in hex,
 * to the test's ".secrets" file. An unset or empty variable turns both off.
 */
#include "tests/support/log_dump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "vexo/logger.h"

namespace zarn_test {
namespace {

std::string ProgramName() {
  char path[4096];
  // readlink does not terminate the path; on failure or an empty result the name falls back to
  // "test".
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return "test";
  const std::string full(path, static_cast<std::size_t>(n));
  return full.substr(full.find_last_of('/') + 1);
}

// Test names may hold '/' (parameters) and other characters no file name should.
std::string FileNamePart(std::string text) {
  for (char& c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
    // For example, "Im/NetworkAdapterContract/0" becomes "Im_NetworkAdapterContract_0".
    if (!plain) c = '_';
  }
  return text;
}

}  // namespace

std::string LogDump::PathFor(const std::string& suffix) {
  const char* dir = std::getenv("ZARN_LOG_DUMP_DIR");
  if (dir == nullptr || *dir == '\0') return "";
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  std::string test = "outside_tests";
  // Outside a running test there is no test info, and the name "outside_tests" stays.
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    test = FileNamePart(info->test_suite_name()) + "." + FileNamePart(info->name());
  }
  return std::string(dir) + "/" + ProgramName() + "." + test + suffix;
}

void LogDump::NoteSecret(const std::string& value) {
  const std::string path = PathFor(".secrets");
  if (path.empty() || value.empty()) return;
  // One mutex for the process keeps appends from several threads from interleaving.
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::ofstream(path, std::ios::app | std::ios::binary) << vexo::hex(value) << '\n';
}

}  // namespace zarn_test
