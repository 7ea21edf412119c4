#ifndef TESTS_SUPPORT_FILE_SAVES_H_
#define TESTS_SUPPORT_FILE_SAVES_H_

#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace zarn_test {

// Counts the saves of the file `name` in the directory `dir` from its making on: a file moved
// onto it (how an account is saved) or written there and closed. The kernel queues each event
// before the call that made it returns, so `Count` sees every save made before it is called.
// One thread.
class FileSaves {
 public:
  FileSaves(const std::string& dir, std::string name)
      : name_(std::move(name)), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~FileSaves() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileSaves(const FileSaves&) = delete;
  FileSaves& operator=(const FileSaves&) = delete;

  // The saves so far; -1 when the directory cannot be watched.
  int Count() {
    if (fd_ < 0) return -1;
    alignas(inotify_event) char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd_, buffer, sizeof(buffer))) > 0) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && name_ == event->name) ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count_;
  }

 private:
  const std::string name_;
  const int fd_;
  int count_ = 0;
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_FILE_SAVES_H_
