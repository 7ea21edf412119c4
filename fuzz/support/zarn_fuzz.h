#ifndef FUZZ_SUPPORT_ZARN_FUZZ_H_
#define FUZZ_SUPPORT_ZARN_FUZZ_H_

// What every fuzz target shares. A target is one source file that defines
// `LLVMFuzzerTestOneInput` and `zarn_fuzz::Seeds()`; the support object linked into it adds
// `LLVMFuzzerInitialize`, which gives every target
//   - `--write-seeds=DIR`: writes `Seeds()` into DIR, one file each, and exits (the seed corpus);
//   - a log appender at level 0, so that every log statement formats its arguments (outside
//     bytes among them), and which fails the input at once when a promise is settled a second
//     time, since no input may cause that.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zarn_fuzz {

// Valid example inputs of the target; defined by each target.
std::vector<std::string> Seeds();

// Prints `what` and aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] void Fail(const char* file, int line, const std::string& what);

// Installs the log appender of every target (formatting at level 0) again, for targets whose
// input stops the device half, which resets the logger. `guard` adds the check for a promise
// settled twice, which a target that cancels may cause legitimately (a reply racing a cancel).
void InstallLogging(bool guard);
// Turns the check for a promise settled twice off for the rest of the run, for a target whose
// input cancels (directly, by a newer call of the same kind or by `Uninit`).
void AllowSettledTwice();

// A line the logger committed.
struct LoggedLine {
  int level;
  std::string text;
};

// Every line logged since the previous call, on any thread; the first call starts keeping them.
std::vector<LoggedLine> TakeLogLines();

// A fresh directory for the target's files under the system's temporary folder (fuzz/run points
// TMPDIR at memory), made on first use and removed at exit.
const std::string& ScratchDir();

// The fuzz input as bytes.
inline std::string Bytes(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// A seed for the push targets, which take the command id from the end of the input
// (FuzzedDataProvider's integer order) and the body from the rest.
inline std::string PushInput(unsigned int cmdid, const std::string& body) {
  std::string input = body;
  for (int i = 0; i < 4; ++i) input.push_back(static_cast<char>((cmdid >> (8 * i)) & 0xff));
  return input;
}

// What a parse keeps must be canonical: no unknown data survives it (the generated code drops
// it), and serialising and parsing again gives the same bytes.
template <typename Message>
void CheckParsed(const Message& message, const char* file, int line) {
  if (!message.unknown_fields().empty()) Fail(file, line, "unknown fields kept by the parse");
  const std::string once = message.SerializeAsString();
  Message again;
  if (!again.ParseFromString(once)) Fail(file, line, "own serialisation does not parse");
  if (again.SerializeAsString() != once) Fail(file, line, "serialisation is not stable");
}

}  // namespace zarn_fuzz

#define ZARN_FUZZ_CHECK(condition, what)                                              \
  do {                                                                                \
    if (!(condition))                                                                 \
      ::zarn_fuzz::Fail(__FILE__, __LINE__, std::string(#condition) + ": " + (what)); \
  } while (0)

#define ZARN_FUZZ_CHECK_PARSED(message) ::zarn_fuzz::CheckParsed((message), __FILE__, __LINE__)

#endif  // FUZZ_SUPPORT_ZARN_FUZZ_H_
