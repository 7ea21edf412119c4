// The account file under crashes: a child process commits the account over and over and is
// killed with SIGKILL at random moments; whatever remains must be the last finished commit or
// the one in flight, whole, and owner-only. A test executable of its own, so that no other
// test's threads are running when it forks.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "qorv/ini_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_ceiling.h"
#include "zarndev/zarn_dev_logic/zarn_dev_account.h"

namespace {

constexpr int kRounds = 200;
constexpr char kFileName[] = "dev_account.ini";

// Bytes of every value, so that the file's escaping is exercised.
std::string Binary(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
  return bytes;
}

// The full value set that commit number `generation` writes: set A (large values) on even
// generations, set B (small ones) on odd ones. Every value carries the generation, so that a
// file mixing two commits shows; the uin is the generation itself.
std::map<std::string, std::string> ValuesOf(std::uint64_t generation) {
  const std::string tag = std::to_string(generation);
  if (generation % 2 == 0) {
    return {
        {kZarnDevKeyZarnUin, tag},
        {kZarnDevKeyZarnId, "zarn-id-A-" + tag},
        {kZarnDevKeyDeviceId, std::string(64, 'a') + tag},
        {kZarnDevKeyZarnToken, std::string(4096, 't') + tag},
        {kZarnDevKeyAutoauthKey, Binary(16 * 1024) + tag},
        {kZarnDevKeyZarnServerId, Binary(1024) + tag},
        {kZarnDevKeyNickname, "nickname A " + tag},
    };
  }
  return {
      {kZarnDevKeyZarnUin, tag},
      {kZarnDevKeyZarnId, "zarn-id-B-" + tag},
      {kZarnDevKeyDeviceId, std::string(64, 'b') + tag},
      {kZarnDevKeyZarnToken, "token-B-" + tag},
      {kZarnDevKeyAutoauthKey, Binary(16) + tag},
      {kZarnDevKeyZarnServerId, "server-B-" + tag},
      {kZarnDevKeyNickname, tag},
  };
}

// A child process that commits the account at `path` in a loop, generation after generation
// from `first`, and reports each finished commit on a pipe. Killed by `Kill`, or at the latest
// by the destructor; it also dies with the test process.
class Writer {
 public:
  Writer(const std::string& path, std::uint64_t first) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      Run(path, first, fds[1]);
    }
    close(fds[1]);
    report_fd_ = fds[0];
  }
  ~Writer() {
    if (pid_ > 0) Kill();
    if (report_fd_ >= 0) close(report_fd_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool started() const { return pid_ > 0 && report_fd_ >= 0; }

  // Waits, bounded, until the child has finished at least one commit.
  bool WaitFirstCommit() {
    const auto deadline = std::chrono::steady_clock::now() + zarn_test::kWaitCeiling;
    while (reported_.size() < sizeof(std::uint64_t)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{report_fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      if (!ReadReports()) return false;
    }
    return true;
  }

  // Kills the child and returns whether SIGKILL ended it.
  bool Kill() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGKILL);
    int status = 0;
    const pid_t waited = waitpid(pid_, &status, 0);
    pid_ = -1;
    while (ReadReports()) {
    }
    return waited > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // The generation of the last commit the child reported finished.
  std::uint64_t last_committed() const {
    std::uint64_t generation = 0;
    const std::size_t count = reported_.size() / sizeof generation;
    if (count > 0) {
      std::memcpy(&generation, reported_.data() + (count - 1) * sizeof generation,
                  sizeof generation);
    }
    return generation;
  }

 private:
  [[noreturn]] static void Run(const std::string& path, std::uint64_t first, int report_fd) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    ZarnDevAccount account(path);
    for (std::uint64_t generation = first;; ++generation) {
      {
        ZarnDevAccount::Commiter commiter(&account);
        for (const auto& [key, value] : ValuesOf(generation)) account.Set(key, value);
      }
      if (write(report_fd, &generation, sizeof generation) != sizeof generation) _exit(1);
    }
  }

  // Appends what the pipe holds; false at its end or on an error.
  bool ReadReports() {
    char buffer[4096];
    const ssize_t n = read(report_fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    reported_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int report_fd_ = -1;
  std::string reported_;
};

class ZarnDevAccountCrashTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file(kFileName); }

  // The account file parses, is owner-only, and holds exactly the values of one generation,
  // which it returns (the uin).
  std::uint64_t CheckWhole() {
    qorv::IniFile file;
    EXPECT_TRUE(file.open(path()));
    struct stat st {};
    EXPECT_EQ(lstat(path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ZarnDevAccount account(path());
    const std::uint64_t generation = account.Get<kZarnDevIndexZarnUin>();
    for (const auto& [key, value] : ValuesOf(generation)) {
      if (account.Get(key) != value) {
        ADD_FAILURE() << key << " does not hold its value of generation " << generation
                      << ": a partial file or a mix of two commits";
        break;
      }
    }
    return generation;
  }

  // Beside the account file there may only be temporary files of interrupted commits, which
  // hold the same secrets and so must be owner-only too. Returns their number.
  int CheckDirectory() {
    int temporaries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name == kFileName) continue;
      EXPECT_EQ(name.rfind(std::string(kFileName) + ".", 0), 0u) << name;
      EXPECT_EQ(zarn_test::FileMode(entry.path().string()), 0600) << name;
      ++temporaries;
    }
    return temporaries;
  }

  zarn_test::TempDir dir_;
};

TEST_F(ZarnDevAccountCrashTest, KilledWriterLeavesTheOldOrTheNewSetWhole) {
  std::random_device device;
  const unsigned int seed = device();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  std::uint64_t on_disk = 0;
  int rounds = 0;
  int unchanged = 0;
  for (; rounds < kRounds; ++rounds) {
    SCOPED_TRACE("round " + std::to_string(rounds));
    const auto start = std::chrono::steady_clock::now();
    Writer writer(path(), on_disk + 1);
    ASSERT_TRUE(writer.started());
    ASSERT_TRUE(writer.WaitFirstCommit());
    // The moment: anywhere within about one more commit, however fast this build commits.
    const auto first_us = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
    std::uniform_int_distribution<long long> moment_us(0, first_us);
    std::this_thread::sleep_for(std::chrono::microseconds(moment_us(random)));
    ASSERT_TRUE(writer.Kill());
    const std::uint64_t committed = writer.last_committed();
    const std::uint64_t found = CheckWhole();
    // The last finished commit, or the one the kill interrupted after its rename.
    EXPECT_TRUE(found == committed || found == committed + 1)
        << "found generation " << found << ", last committed " << committed;
    unchanged += found == committed;
    on_disk = found;
    if (HasFailure()) break;
  }
  const int temporaries = CheckDirectory();
  std::printf("%d rounds, %d ended on the last reported commit, %d leftover temporary files\n",
              rounds, unchanged, temporaries);
}

}  // namespace
