// A second process for the tests of who owns a work directory: starts one half through the
// exports, prints what came of it and stops it again.
//
//   zarn_start_probe dev|im <file directory> [<free descriptors>]
//
// With a number of free descriptors, the start runs with only that many left below the limit
// of open files. Prints "started 1" or "started 0", then the level-4 lines of the start, one
// "log: <message>" each. Exits 0 unless it was called wrongly.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/capture_appender.h"
#include "tests/support/dev_callback_recorder.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_im_interface/zarn_im_app_interface.h"

namespace {

constexpr char kAppId[] = "app-start-probe";
constexpr rlim_t kLimit = 64;

// Leaves `free` descriptors below a limit of kLimit open files until it ends.
class DescriptorShortage {
 public:
  explicit DescriptorShortage(int free) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = kLimit;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    for (int i = 0; i < free && !taken_.empty(); ++i) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~DescriptorShortage() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// Starts the half once on a scratch directory of its own and stops it again, so that a start
// short of descriptors finds done what a sanitizer's checks do on first use and cannot do then.
void WarmUp(const std::string& half) {
  char scratch[] = "/tmp/zarn-start-probe-XXXXXX";
  if (::mkdtemp(scratch) == nullptr) return;
  zarn_test::CaptureAppender every_line;
  if (half == "dev") {
    GetZarnDevInterface()->Init(zarn_test::MakeDevInitParameter(scratch));
    GetZarnDevInterface()->Uninit();
  } else {
    GetImAppInterface(kAppId)->Init(scratch);
    GetImAppInterface(kAppId)->Uninit();
  }
  std::filesystem::remove_all(scratch);
}

// Starts the half; true when it started.
bool Start(const std::string& half, const std::string& dir, int free) {
  const ZarnDevInitParameter param = zarn_test::MakeDevInitParameter(dir);
  ZarnDevInterface* dev = GetZarnDevInterface();
  ZarnImAppInterface* im = GetImAppInterface(kAppId);
  {
    std::unique_ptr<DescriptorShortage> shortage;
    if (free >= 0) shortage = std::make_unique<DescriptorShortage>(free);
    if (half == "dev") {
      dev->Init(param);
    } else {
      im->Init(dir);
    }
  }
  // A started device has its account, which holds the token; an IM id its account object.
  const bool started = half == "dev" ? !dev->GetToken().empty() : im->AppAccount() != nullptr;
  DestroyZarnDevInterface(dev);
  im->Uninit();
  DestroyImAppInterface(kAppId);
  return started;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s dev|im <file directory> [<free descriptors>]\n", argv[0]);
    return 2;
  }
  const std::string half = argv[1];
  if (half != "dev" && half != "im") return 2;
  const int free = argc > 3 ? std::atoi(argv[3]) : -1;
  if (free >= 0) WarmUp(half);
  zarn_test::CaptureAppender capture(4);
  const bool started = Start(half, argv[2], free);
  std::printf("started %d\n", started ? 1 : 0);
  for (const std::string& message : capture.messages()) std::printf("log: %s\n", message.c_str());
  return 0;
}
