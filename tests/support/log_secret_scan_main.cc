// log_secret_scan DIR: looks for every secret the tests use (and those they noted at run time)
// in the log lines the tests left in DIR (see LogDump); prints each one found and exits 1 when
// there is any. ctest runs it after every other test.

#include <cstdio>

#include "tests/support/secret_scanner.h"
#include "tests/support/test_secrets.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  zarn_test::SecretScanner scanner;
  for (const zarn_test::TestSecret& secret : zarn_test::TestSecrets()) {
    scanner.Add(secret.name, secret.value);
  }
  scanner.AddNoted(argv[1]);
  std::size_t files = 0;
  const auto found = scanner.ScanDirectory(argv[1], &files);
  for (const zarn_test::SecretFinding& f : found) {
    std::printf("%s: %s (%s) in: %s\n", f.file.c_str(), f.secret.c_str(), f.form.c_str(),
                f.line.c_str());
  }
  std::printf("%zu log files scanned for %zu secret forms: %zu found\n", files, scanner.size(),
              found.size());
  return found.empty() ? 0 : 1;
}
