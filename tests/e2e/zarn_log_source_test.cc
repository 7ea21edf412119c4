// The source file a log line names, as libzarn.so writes it through its exports against the fake
// service: a path in the tree, the same whichever folder the library was built in, for the
// lines of both halves, of the runtime's header templates and of the core object's files that
// name its one source.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/support/capture_appender.h"
#include "tests/support/dev_callback_recorder.h"
#include "tests/support/event_log.h"
#include "tests/support/im_replies.h"
#include "tests/support/temp_dir.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeService;

constexpr char kApp[] = "app-log-source";

// Reports a login and nothing else.
class LoginWaiter : public ZarnImAppCallback {
 public:
  void OnImLoginComplete(int error) override { events_.Add(error); }
  bool Wait() const { return events_.WaitForSize(1); }

 private:
  zarn_test::EventLog<int> events_;
};

// Whether `file` lies in the tree: in the sources, or generated into the build folder.
bool InTree(const std::string& file) {
  return std::filesystem::is_regular_file(std::filesystem::path(ZARN_SOURCE_ROOT) / file) ||
         std::filesystem::is_regular_file(std::filesystem::path(ZARN_BINARY_ROOT) / file);
}

TEST(ZarnLogSourceTest, EveryLineNamesItsSourceAsAPathInTheTree) {
  FakeService& service = FakeService::Instance();
  service.Reset();
  service.AnswerCmdid(kApp, zarn_test::kImAuthCmdid,
                      FakeReply::Response(zarn_test::ImAuthReply(4300000001UL, "im-source")));
  zarn_test::TempDir dir;
  zarn_test::CaptureAppender capture(0);

  ZarnDevInterface* dev = GetZarnDevInterface();
  ASSERT_NE(dev, nullptr);
  dev->Init(zarn_test::MakeDevInitParameter(dir.file("dev")));
  ZarnImAppInterface* im = GetImAppInterface(kApp);
  ASSERT_NE(im, nullptr);
  LoginWaiter login;
  im->SetCallback(&login);
  im->Init(dir.file("im"));
  im->StartImLogin();
  ASSERT_TRUE(login.Wait());
  im->Uninit();
  DestroyImAppInterface(kApp);
  dev->Uninit();
  DestroyZarnDevInterface(dev);
  ASSERT_TRUE(service.WaitIdle());

  std::set<std::string> files;
  for (const zarn_test::CapturedLine& line : capture.lines()) files.insert(line.file);
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    ASSERT_FALSE(file.empty());
    EXPECT_NE(file[0], '/');
    EXPECT_TRUE(InTree(file));
  }
  // Both halves' own files, and the promise template, which logs as the header it stands in.
  for (const char* expected :
       {"zarndev/zarn_dev_interface/zarn_dev_interface.cc", "zarndev/qorv/promise",
        "zarnim/zarn_im_interface/zarn_im_app_interface.cc"}) {
    EXPECT_EQ(files.count(expected), 1u) << expected;
  }
  // The registry's lines carry the core object's tag and so name its one source file.
  bool registry_line = false;
  for (const zarn_test::CapturedLine& line : capture.lines()) {
    if (line.function != "CreateImAppInterface") continue;
    registry_line = true;
    EXPECT_EQ(line.file, "zarnim/zarn_im_interface/zarn_im_app_interface.cc");
  }
  EXPECT_TRUE(registry_line);
}

}  // namespace
