#include "common/util.h"

#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "common/zarn_open_file.h"
#include "qorv/file_util.h"
#include "qorv/md5.h"

// getrandom draws from the pool behind "/dev/urandom" but needs no file descriptor (none can run
// out, and a sandbox without /dev works), and early after boot it waits for the pool to be
// seeded instead of handing out guessable bytes for a device id or a login nonce.
bool GetRandomBytes(char* buffer, unsigned long length) {
  unsigned long done = 0;
  while (done < length) {
    const ssize_t n = ::getrandom(buffer + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<unsigned long>(n);
  }
  return true;
}

std::optional<std::string> GetRandomString(unsigned long length) {
  std::string bytes(length, '\0');
  if (!GetRandomBytes(bytes.data(), length)) return std::nullopt;
  return bytes;
}

std::string CalculateMd5String(const std::string& data) {
  unsigned char digest[16] = {};
  MD5_buffer(data.data(), static_cast<unsigned int>(data.size()), digest);
  return qorv::bytesToHexString(digest, sizeof digest);
}

bool WriteBufferToFile(const std::string& path, const std::string& data) {
  const int fd = ZarnOpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

// Reads into a buffer on the stack, so that it needs no memory: it is asked when memory may be
// what failed.
int ReadThrough(const std::string& path) {
  const int fd = ZarnOpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno;
  char buffer[4096];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    if (n < 0) error = errno;
    break;
  }
  ::close(fd);
  return error;
}

std::int64_t GetSystemUptime() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
