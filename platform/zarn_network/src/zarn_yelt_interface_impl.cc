#include "zarn_yelt_interface_impl.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

namespace zarn_network {
namespace {

const char* Text(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

ZarnYeltInterfaceImpl& ZarnYeltInterfaceImpl::Instance() {
  static auto* instance = new ZarnYeltInterfaceImpl;
  return *instance;
}

void ZarnYeltInterfaceImpl::Open(const char* path, int /*format*/, int /*flags*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked();
  if (path == nullptr) return;
  // A link is not followed and a FIFO or device is refused without blocking; a new file is the
  // owner's only.
  int fd = -1;
  do {
    fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 && fd <= 2) {  // never where a write to the host's stdout or stderr goes
    const int low = fd;
    fd = ::fcntl(low, F_DUPFD_CLOEXEC, 3);
    ::close(low);
  }
  if (fd < 0) return;
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

void ZarnYeltInterfaceImpl::Write(int level, const char* tag, const char* file, int line,
                                  const char* function, const char* message, unsigned long length) {
  std::string out;
  try {
    out = "[" + std::to_string(level) + "][" + Text(tag) + "][" + Text(file) + ":" +
          std::to_string(line) + "][" + Text(function) + "] ";
    if (message != nullptr) out.append(message, length);
    out.push_back('\n');
  } catch (const std::bad_alloc&) {
    return;  // no memory for the line loses it, as a full disk does
  }

  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t done = 0;
  while (fd_ >= 0 && done < out.size()) {
    const ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a full disk loses the line; logging never fails its caller
    }
    done += static_cast<std::size_t>(n);
  }
}

void ZarnYeltInterfaceImpl::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  CloseLocked();
}

void ZarnYeltInterfaceImpl::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace zarn_network

extern "C" ZarnYeltInterface* GetZarnYeltInterface() {
  return &zarn_network::ZarnYeltInterfaceImpl::Instance();
}
