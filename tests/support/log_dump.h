#ifndef TESTS_SUPPORT_LOG_DUMP_H_
#define TESTS_SUPPORT_LOG_DUMP_H_

#include <string>

namespace zarn_test {

// Where the running test leaves its captured log lines and the secrets it made at run time,
// when the environment variable ZARN_LOG_DUMP_DIR names a directory (ctest sets it for every
// test): one file per test, "<program>.<suite>.<test>.log" and ".secrets", so that one scan
// after the suite (log_secret_scan) sees the lines of every test. Any thread.
class LogDump {
 public:
  // The file of the running test with `suffix` appended, or "" when nothing is dumped.
  static std::string PathFor(const std::string& suffix);
  // Records `value` (a device id, a generated key) as a secret no log line may hold; lines of
  // the ".secrets" file are the values in lower-case hex.
  static void NoteSecret(const std::string& value);
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_LOG_DUMP_H_
