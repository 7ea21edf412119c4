#ifndef COMMON_ZARN_OPEN_FILE_H_
#define COMMON_ZARN_OPEN_FILE_H_

#include <sys/types.h>

#include <string>

// Every descriptor the SDK opens goes through these: it is close-on-exec, so that a child the
// host starts from another thread inherits none of the SDK's files, and it is never 0, 1 or 2,
// so that a write to the host's stdout or stderr (closed by a daemon) cannot land in one of them.

// Keeps the standard descriptors that are free taken (by "/dev/null", read-only) while it lives,
// so that whatever opens a file meanwhile, the SDK or a library it calls (the support library's
// account file, SQLite, the log facility), gets a descriptor above them: never, not even for a
// moment, one a stray write can reach. Holders share the hold; the last to go lets them free
// again, as the host left them. Thread-safe.
class ZarnStdDescriptorsHeld {
 public:
  ZarnStdDescriptorsHeld();
  ~ZarnStdDescriptorsHeld();
  ZarnStdDescriptorsHeld(const ZarnStdDescriptorsHeld&) = delete;
  ZarnStdDescriptorsHeld& operator=(const ZarnStdDescriptorsHeld&) = delete;
};

// ::open of `path` with O_CLOEXEC added, never on 0, 1 or 2. -1 with errno on failure.
int ZarnOpenFile(const std::string& path, int flags, mode_t mode = 0);

// ::mkostemp of `path_template` ("...XXXXXX", filled in) close-on-exec, never on 0, 1 or 2.
// -1 with errno on failure, when nothing is left behind.
int ZarnMakeTempFile(std::string* path_template);

#endif  // COMMON_ZARN_OPEN_FILE_H_
