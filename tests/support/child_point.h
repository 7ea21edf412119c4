#ifndef TESTS_SUPPORT_CHILD_POINT_H_
#define TESTS_SUPPORT_CHILD_POINT_H_

#include <sys/wait.h>
#include <unistd.h>

namespace zarn_test {

// How a point run in a child process of its own ended.
struct ChildPoint {
  int status = 0;  // as waitpid gives it
  // The child ended and its fault was met, or it did not end normally: either way there is a
  // point here, and the ones after it may be met too.
  bool met() const { return !WIFEXITED(status) || WEXITSTATUS(status) != kNotMet; }
  // The fault was met, and what the point checked after it held.
  bool whole() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

  static constexpr int kNotWhole = 1;
  static constexpr int kNotMet = 3;
};

// Runs `point` in a forked child, so that each point meets a process's first use of what it
// tries. `point(&reached)` sets `reached` to whether the fault it armed was met and returns
// whether what it checks afterwards held; the child ends with its exit status.
template <typename Point>
ChildPoint RunPointInChild(Point point) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    bool reached = false;
    const bool whole = point(&reached);
    ::_exit(whole ? (reached ? 0 : ChildPoint::kNotMet) : ChildPoint::kNotWhole);
  }
  ChildPoint end;
  ::waitpid(pid, &end.status, 0);
  return end;
}

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_CHILD_POINT_H_
