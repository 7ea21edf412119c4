#ifndef TESTS_SUPPORT_CHILD_END_H_
#define TESTS_SUPPORT_CHILD_END_H_

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace zarn_test {

// How a forked child ended, or that it did not: a child that hangs is the only witness of where it
// waits, so its stacks are taken before it is killed.
struct ChildEnd {
  bool ended = false;
  int status = 0;      // as waitpid gives it, once the child has been reaped
  std::string stacks;  // every thread's stack of a child that hung, as gdb prints them
};

// The stacks of every thread of process `pid`, as gdb prints them, or why there are none.
inline std::string ProcessStacks(pid_t pid) {
  const std::string command =
      "timeout 120 gdb -nx -batch -p " + std::to_string(pid) + " -ex 'thread apply all bt' 2>&1";
  std::string out;
  if (FILE* gdb = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, gdb)) > 0) out.append(buffer, n);
    const int status = ::pclose(gdb);
    if (status != 0) out += "\n(gdb ended with status " + std::to_string(status) + ")";
  } else {
    out = "(gdb could not be started)";
  }
  return out;
}

// Waits up to `limit` for child `pid` to end and reaps it. One that has not ended by then has its
// stacks taken, is killed and reaped. Polls, so that the caller's own threads go on meanwhile.
inline ChildEnd WaitForChild(pid_t pid, std::chrono::milliseconds limit) {
  ChildEnd end;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &end.status, WNOHANG) == pid) {
      end.ended = true;
      return end;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (::waitpid(pid, &end.status, WNOHANG) == pid) {
    end.ended = true;
    return end;
  }
  end.stacks = ProcessStacks(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &end.status, 0);
  return end;
}

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_CHILD_END_H_
