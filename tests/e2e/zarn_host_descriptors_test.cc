// What the host process shares with the SDK through its descriptors: a child that the host starts
// while both halves work inherits none of the SDK's files, and a host that closed descriptors 0,
// 1 and 2 before the start finds none of the SDK's files there, so that what it writes to its
// stdout and stderr reaches no file of the SDK.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/dev_callback_recorder.h"
#include "tests/support/dev_login_replies.h"
#include "tests/support/im_callback_recorder.h"
#include "tests/support/im_replies.h"
#include "tests/support/raw_sqlite.h"
#include "tests/support/temp_dir.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;
using zarn_test::DevEvent;

constexpr char kApp[] = "app-host-fds";
constexpr unsigned long kImUin = 4200000123UL;
constexpr char kEchoCgi[] = "/device/echo";
constexpr unsigned int kEchoCmdid = 2001;
constexpr int kPages = 3;
constexpr int kPageSize = 20;
constexpr char kAliased[] = "c-0007";
constexpr char kAlias[] = "Porch Light";
// What the host writes to its stdout and stderr; found in a file of the SDK, it landed there.
constexpr char kStray[] = "#stray-host-write#\n";

// What one run of the application saw, as "key value".
using Seen = std::map<std::string, std::string>;

class ImHeard : public ZarnImAppCallback, public zarn_test::ImEventLog {
 public:
  void OnImLoginComplete(int error) override { Add("login", error); }
  void OnInitContactsComplete(int error) override { Add("download", error); }
  void OnUpdateContactAlias(int error, const std::string& id, const std::string&) override {
    Add("alias", error, id);
  }
  void OnGetPublicAccountQrCode(int error, const std::string& path, unsigned int) override {
    Add("qrcode", error, path);
  }
  // The code of the first report of `kind`, "none" when none came in time.
  std::string Code(const std::string& kind) const {
    if (!WaitFor(kind)) return "none";
    for (const zarn_test::ImEvent& event : Events()) {
      if (event.kind == kind) return std::to_string(event.code);
    }
    return "none";
  }
};

std::string ContactId(int n) {
  char id[16];
  std::snprintf(id, sizeof id, "c-%04d", n);
  return id;
}

void AnswerEverything() {
  FakeService& service = FakeService::Instance();
  service.Reset();
  service.SetRecordBodies(false);
  const zarn_test::LoginReplyParts parts = zarn_test::SampleLoginParts();
  for (unsigned int cmdid :
       {zarn_test::kBindIotCmdid, zarn_test::kAutoAuthCmdid, zarn_test::kManualAuthCmdid}) {
    service.AnswerCmdid("", cmdid, FakeReply::Response(zarn_test::LoginReply(cmdid, 0, &parts)));
  }
  service.AnswerCgi("", kEchoCgi, [](const FakeRequest& request) {
    return FakeReply::Response("echo:" + request.body);
  });
  service.AnswerCmdid(kApp, zarn_test::kImAuthCmdid,
                      FakeReply::Response(zarn_test::ImAuthReply(kImUin, "im-host-fds")));
  service.AnswerCmdid(kApp, zarn_test::kImProfileCmdid,
                      FakeReply::Response(zarn_test::ImProfileReply("Host")));
  service.AnswerCmdid(kApp, zarn_test::kImInitCmdid, [](const FakeRequest& request) {
    zarn::ImInitRequest init;
    init.ParseFromString(request.body);
    const std::string& key = init.currentsynckey();
    const int page = key.rfind("page-", 0) == 0 ? std::stoi(key.substr(5)) : 0;
    std::vector<zarn::CmdItem> cmds;
    for (int i = 0; i < kPageSize; ++i) {
      const std::string id = ContactId(page * kPageSize + i);
      cmds.push_back(zarn_test::ImContactCmd(id, "nick " + id));
    }
    const bool last = page + 1 == kPages;
    return FakeReply::Response(zarn_test::ImInitPage(
        cmds, "page-" + std::to_string(page + 1), "page-" + std::to_string(kPages), last ? 0 : 1));
  });
  service.AnswerCmdid(kApp, zarn_test::kImOplogCmdid,
                      FakeReply::Response(zarn_test::ImOplogReply(0)));
  service.AnswerCmdid(kApp, zarn_test::kImQrcodeCmdid,
                      FakeReply::Response(zarn_test::ImQrcodeReply("qr-image-of-the-host")));
}

// One life of an application on `dir`: the device half sets up its log, starts, logs in (its
// account saved) and sends two requests; the IM id starts, logs in (its account saved),
// downloads its contacts into the database, sets an alias and writes its QR code; both stop.
Seen RunBothHalves(const std::string& dir) {
  Seen seen;
  AnswerEverything();
  zarn_test::DevCallbackRecorder dev_heard;
  ZarnDevInterface* dev = GetZarnDevInterface();
  dev->InitLog(dir + "/zarn.log", 0);
  dev->SetCallback(&dev_heard);
  dev->Init(zarn_test::MakeDevInitParameter(dir));
  seen["zarn_id_at_start"] = dev->GetZarnId();
  dev->StartDevLogin();
  seen["dev_login"] = dev_heard.WaitFor(DevEvent::Kind::kLogin)
                          ? std::to_string(dev_heard.Events(DevEvent::Kind::kLogin)[0].code)
                          : "none";
  for (int i = 0; i < 2; ++i) {
    ZarnDevRequest request;
    request.set_cmdid(kEchoCmdid);
    request.set_url(kEchoCgi);
    request.set_body("ping " + std::to_string(i));
    dev->SendDevRequest(request);
  }
  seen["dev_requests"] = dev_heard.WaitFor(DevEvent::Kind::kResponse, 2) ? "2" : "none";
  seen["zarn_id"] = dev->GetZarnId();

  ImHeard im_heard;
  ZarnImAppInterface* im = GetImAppInterface(kApp);
  im->Init(dir);
  im->SetCallback(&im_heard);
  seen["uin_at_start"] = std::to_string(im->GetRealUin());
  im->StartImLogin();
  seen["im_login"] = im_heard.Code("login");
  im->InitImContact();
  seen["download"] = im_heard.Code("download");
  im->UpdateContactAlias(kAliased, kAlias);
  seen["alias"] = im_heard.Code("alias");
  im->GetImPublicAccountQrcode(1);
  seen["qrcode"] = im_heard.Code("qrcode");
  seen["uin"] = std::to_string(im->GetRealUin());
  seen["contacts"] = std::to_string(im->GetAllImContact().size());
  im->Uninit();
  DestroyImAppInterface(kApp);
  dev->Uninit();
  DestroyZarnDevInterface(dev);
  return seen;
}

const Seen kWorked = {{"dev_login", "0"}, {"dev_requests", "2"}, {"im_login", "0"},
                      {"download", "0"},  {"alias", "0"},        {"qrcode", "0"}};

// Checks the operations of `seen` that `kWorked` names.
void ExpectWorked(const Seen& seen) {
  for (const auto& [key, value] : kWorked) {
    const auto it = seen.find(key);
    EXPECT_EQ(it != seen.end() ? it->second : "missing", value) << key;
  }
}

// Reads `fd` to its end.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// What "ls -l /proc/self/fd" lists in a child of fork() and execv(), as the host starts one.
// Only async-signal-safe calls between the fork and the exec: other threads hold locks.
std::string ListChildDescriptors() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe2 failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    const char* const argv[] = {"ls", "-l", "/proc/self/fd", nullptr};
    ::execv("/bin/ls", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);
  const std::string listing = child > 0 ? ReadAll(out[0]) : "fork failed";
  ::close(out[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  return listing;
}

TEST(ZarnHostDescriptorsTest, ChildrenTheHostStartsMeanwhileInheritNoneOfTheSdksFiles) {
  const zarn_test::TempDir dir;
  std::atomic<bool> stop{false};
  std::atomic<int> children{0};
  std::vector<std::string> inherited;
  std::thread host([&] {
    while (!stop.load()) {
      const std::string listing = ListChildDescriptors();
      ++children;
      std::istringstream lines(listing);
      for (std::string line; std::getline(lines, line);) {
        if (line.find(dir.path()) != std::string::npos) inherited.push_back(line);
      }
    }
  });
  // Several lives: each saves both accounts again and writes to the database.
  for (int life = 0; life < 4; ++life) ExpectWorked(RunBothHalves(dir.path()));
  stop.store(true);
  host.join();
  EXPECT_GT(children.load(), 0);
  EXPECT_EQ(inherited, std::vector<std::string>{});
}

// Every regular file below `root` that holds `text`.
std::vector<std::string> FilesHolding(const std::string& root, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    if (zarn_test::ReadFile(entry.path()).find(text) != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// Files kept aside as unreadable below `root`.
std::vector<std::string> KeptAside(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".unreadable-") != std::string::npos) found.push_back(name);
  }
  return found;
}

// The device id that the device account file below `root` holds, "" when none.
std::string DeviceId(const std::string& root) {
  const std::string key = "kZarnDevKeyDeviceId=";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().filename() != "dev_account.ini") continue;
    std::istringstream lines(zarn_test::ReadFile(entry.path()));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(key, 0) == 0) return line.substr(key.size());
    }
  }
  return "";
}

// Set to the work directory in the process that runs the host without descriptors 0-2.
constexpr char kHostDirEnv[] = "ZARN_HOST_WITHOUT_STD_DIR";
constexpr char kReportFile[] = "host-report";

// The host's side of a process without descriptors 0, 1 and 2: a life of the application while
// a thread of the host writes to 1 and 2 without pause, then what it saw, as "key value" lines,
// in `dir`'s report file.
[[noreturn]] void RunWithoutStandardDescriptors(const std::string& dir) {
  for (int fd = 0; fd <= 2; ++fd) ::close(fd);
  // As a daemon does: a pipe that another part of the process opens for a moment on 1 or 2 (the
  // sanitizers' runtime checks memory through one) must not end the host when the writer hits it
  // after its reading end was closed.
  ::signal(SIGPIPE, SIG_IGN);
  std::atomic<bool> stop{false};
  std::thread writer([&stop] {
    while (!stop.load(std::memory_order_relaxed)) {
      for (int fd : {1, 2}) {
        [[maybe_unused]] const ssize_t n = ::write(fd, kStray, sizeof kStray - 1);
      }
    }
  });
  const Seen seen = RunBothHalves(dir);
  stop.store(true);
  writer.join();
  std::string text;
  for (const auto& [key, value] : seen) text += key + " " + value + "\n";
  std::ofstream(dir + "/" + kReportFile) << text;
  ::_exit(0);
}

// This test again in a process of its own, which runs the host without descriptors 0-2 on
// `dir`; its wait status, -1 when it hung.
int RunHostProcess(const std::string& dir) {
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const std::string filter =
      "--gtest_filter=ZarnHostDescriptorsTest."
      "AHostWithoutStandardDescriptorsFindsTheSdksFilesWhole";
  std::vector<std::string> env = {std::string(kHostDirEnv) + "=" + dir};
  for (char** var = environ; *var != nullptr; ++var) env.emplace_back(*var);
  std::vector<char*> envp;
  for (std::string& var : env) envp.push_back(var.data());
  envp.push_back(nullptr);
  char* const argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()),
                        nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Its gtest lines are not the test's; what else the test's process had open is not its.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close_range(3, ~0U, 0);
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  const bool ended = FakeService::Instance().WaitUntil(
      [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(120));
  if (ended) return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST(ZarnHostDescriptorsTest, AHostWithoutStandardDescriptorsFindsTheSdksFilesWhole) {
#if defined(__SANITIZE_THREAD__)
  // The host's thread writes to 1 and 2 while the SDK holds them with "/dev/null" on purpose:
  // ThreadSanitizer reports every such write as a race on the descriptor.
  GTEST_SKIP() << "the host races the SDK on descriptors 1 and 2 by design";
#endif
  if (const char* host_dir = std::getenv(kHostDirEnv)) RunWithoutStandardDescriptors(host_dir);
  const zarn_test::TempDir dir;
  const int status = RunHostProcess(dir.path());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the host ended with " << status;
  Seen seen;
  std::istringstream lines(zarn_test::ReadFile(dir.file(kReportFile)));
  for (std::string key, value; lines >> key && std::getline(lines, value);) {
    seen[key] = value.substr(value.empty() ? 0 : 1);
  }
  ExpectWorked(seen);

  // No byte of the host's in any file, the log included; nothing was found damaged.
  EXPECT_EQ(FilesHolding(dir.path(), "stray-host-write"), std::vector<std::string>{});
  EXPECT_NE(zarn_test::ReadFile(dir.file("zarn.log")), "");
  const std::string device_id = DeviceId(dir.path());
  EXPECT_NE(device_id, "");
  // The next start finds the same accounts and a sound database.
  const Seen again = RunBothHalves(dir.path());
  ExpectWorked(again);
  EXPECT_EQ(DeviceId(dir.path()), device_id);
  EXPECT_NE(seen["zarn_id"], "");
  EXPECT_EQ(again.at("zarn_id_at_start"), seen["zarn_id"]);
  EXPECT_EQ(again.at("uin_at_start"), std::to_string(kImUin));
  EXPECT_EQ(again.at("contacts"), std::to_string(kPages * kPageSize));
  EXPECT_EQ(KeptAside(dir.path()), std::vector<std::string>{});
  zarn_test::RawSqlite sqlite(dir.path() + "/zarnim_cache/" + kApp + "/main.sqlite");
  EXPECT_EQ(sqlite.Value("PRAGMA integrity_check"), "ok");
}

}  // namespace
