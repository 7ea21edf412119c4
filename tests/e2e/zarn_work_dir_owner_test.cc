// Who owns a work directory, through the exports: a second process (tests/e2e/zarn_start_probe)
// starts a half on the directory of this one, or starts it short of file descriptors. A start
// that cannot have its account now changes nothing on disk, and the next start finds the same
// identity; a directory in use is one process's only, and one core object's of that process.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qorv/ini_file.h"
#include "tests/support/account_copy.h"
#include "tests/support/capture_appender.h"
#include "tests/support/dev_callback_recorder.h"
#include "tests/support/temp_dir.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_im_interface/zarn_im_app_interface.h"

namespace {

// The probe's application id and the test's serial number (MakeDevInitParameter).
constexpr char kAppId[] = "app-start-probe";
constexpr char kSn[] = "sn-0001";

struct ProbeResult {
  bool started = false;
  std::string output;
};

// Runs the probe on `dir` for `half`, with `free` descriptors left (negative: no shortage).
ProbeResult RunProbe(const std::string& half, const std::string& dir, int free = -1) {
  const std::string command = std::string(ZARN_START_PROBE) + " " + half + " '" + dir + "' " +
                              std::to_string(free) + " 2>&1";
  ProbeResult result;
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return result;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) {
    result.output.append(buffer, n);
  }
  const int status = ::pclose(out);
  EXPECT_EQ(status, 0) << result.output;
  result.started = result.output.rfind("started 1\n", 0) == 0;
  return result;
}

// What each half keeps in its directory, and where.
struct Half {
  const char* name;
  const char* cache;    // below the file directory
  const char* id;       // the directory's name
  const char* account;  // the account file
  const char* device_id_key;
  const char* uin_key;
  const char* busy_code;
  const char* unavailable_code;
};

const Half kDev{
    "dev",  "zarn_cache", kSn, "dev_account.ini", "kZarnDevKeyDeviceId", "kZarnDevKeyZarnUin",
    "-307", "-308"};
const Half kIm{
    "im",   "zarnim_cache", kAppId, "im_account.ini", "kImKeyDeviceid", "kImKeyZarnImUin",
    "-415", "-416"};

class WorkDirOwnerTest : public ::testing::Test {
 protected:
  std::string WorkDir(const Half& half) const {
    return dir_.path() + "/" + half.cache + "/" + half.id;
  }
  std::string AccountPath(const Half& half) const { return WorkDir(half) + "/" + half.account; }
  std::string Read(const Half& half, const char* key) const {
    return zarn_test::AccountValue(AccountPath(half), key);
  }

  zarn_test::TempDir dir_;
};

TEST_F(WorkDirOwnerTest, AStartShortOfDescriptorsChangesNothingAndTheNextStartKeepsTheIdentity) {
  struct Case {
    const Half* half;
    int free;  // none: the lock file cannot be opened; one: the account file cannot
  };
  const Case cases[] = {{&kDev, 0}, {&kDev, 1}, {&kIm, 0}, {&kIm, 1}};
  for (const Case& c : cases) {
    const Half& half = *c.half;
    SCOPED_TRACE(std::string(half.name) + " with free descriptors: " + std::to_string(c.free));
    ASSERT_TRUE(RunProbe(half.name, dir_.path()).started);
    const std::string device_id = Read(half, half.device_id_key);
    ASSERT_FALSE(device_id.empty());
    {
      // A login's result, as the account keeps it.
      qorv::IniFile file;
      file.open(AccountPath(half));
      file.set(half.uin_key, "4242");
      ASSERT_TRUE(file.commit());
    }
    const std::string saved = zarn_test::ReadFile(AccountPath(half));
    const std::vector<std::string> before = zarn_test::TreeListing(dir_.path());

    const ProbeResult short_of_fds = RunProbe(half.name, dir_.path(), c.free);
    EXPECT_FALSE(short_of_fds.started) << short_of_fds.output;
    EXPECT_NE(short_of_fds.output.find("Too many open files (errno 24)"), std::string::npos)
        << short_of_fds.output;
    EXPECT_NE(short_of_fds.output.find(std::string("Init fails with ") + half.unavailable_code),
              std::string::npos)
        << short_of_fds.output;
    EXPECT_EQ(zarn_test::TreeListing(dir_.path()), before);
    EXPECT_EQ(zarn_test::ReadFile(AccountPath(half)), saved);

    EXPECT_TRUE(RunProbe(half.name, dir_.path()).started);
    EXPECT_EQ(Read(half, half.device_id_key), device_id);
    EXPECT_EQ(Read(half, half.uin_key), "4242");
    std::filesystem::remove_all(dir_.path() + "/" + half.cache);
  }
}

// The half of `half` started in this process on the test's directory.
class StartedHere {
 public:
  StartedHere(const Half& half, const std::string& dir) : half_(half) {
    if (&half_ == &kDev) {
      GetZarnDevInterface()->Init(zarn_test::MakeDevInitParameter(dir));
    } else {
      GetImAppInterface(kAppId)->Init(dir);
    }
  }
  ~StartedHere() {
    if (&half_ == &kDev) {
      DestroyZarnDevInterface(GetZarnDevInterface());
    } else {
      GetImAppInterface(kAppId)->Uninit();
      DestroyImAppInterface(kAppId);
    }
  }
  StartedHere(const StartedHere&) = delete;
  StartedHere& operator=(const StartedHere&) = delete;

 private:
  const Half& half_;
};

TEST_F(WorkDirOwnerTest, ASecondProcessDoesNotStartOnADirectoryInUseAndTouchesNothing) {
  for (const Half* half : {&kDev, &kIm}) {
    SCOPED_TRACE(half->name);
    {
      StartedHere started(*half, dir_.path());
      // The temporary file of a save in flight here: only its writer may remove it.
      const std::string temp = AccountPath(*half) + ".Tmp4uQ";
      std::ofstream(temp) << "a save in flight";
      const std::vector<std::string> before = zarn_test::TreeListing(dir_.path());

      const ProbeResult second = RunProbe(half->name, dir_.path());
      EXPECT_FALSE(second.started) << second.output;
      EXPECT_NE(second.output.find("is another process's: Init fails with " +
                                   std::string(half->busy_code)),
                std::string::npos)
          << second.output;
      EXPECT_EQ(zarn_test::TreeListing(dir_.path()), before);
      EXPECT_EQ(zarn_test::ReadFile(temp), "a save in flight");
    }
    // Once this process has let it go, the directory is the next one's.
    EXPECT_TRUE(RunProbe(half->name, dir_.path()).started);
  }
}

// A second core object of one id in one process, on any spelling of the id's directory, is
// refused as a second process is: two would each write the account file over the other's. It
// starts once the first has stopped.
TEST_F(WorkDirOwnerTest, ASecondObjectOfOneIdInOneProcessIsRefusedUntilTheFirstStops) {
  ZarnImAppInterface* first = GetImAppInterface(kAppId);
  ZarnImAppInterface* second = CreateImAppInterface(kAppId);
  ASSERT_NE(first, second);
  first->Init(dir_.path());
  ASSERT_NE(first->AppAccount(), nullptr);
  for (const std::string& spelling : {dir_.path(), dir_.path() + "/.", dir_.path() + "//"}) {
    SCOPED_TRACE(spelling);
    zarn_test::CaptureAppender capture(4);
    second->Init(spelling);
    EXPECT_EQ(second->AppAccount(), nullptr);
    EXPECT_TRUE(capture.contains("is another started object's of this process: Init fails with " +
                                 std::string(kIm.busy_code)));
  }
  EXPECT_NE(first->AppAccount(), nullptr);
  EXPECT_FALSE(RunProbe("im", dir_.path()).started);

  first->Uninit();
  second->Init(dir_.path() + "/.");
  EXPECT_NE(second->AppAccount(), nullptr);
  EXPECT_FALSE(RunProbe("im", dir_.path()).started);
  second->Uninit();
  EXPECT_TRUE(RunProbe("im", dir_.path()).started);
  delete second;
  DestroyImAppInterface(kAppId);
}

}  // namespace
