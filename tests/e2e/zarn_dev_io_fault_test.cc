// Injected I/O faults under the device half's exports, with the fake service as the server.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/account_copy.h"
#include "tests/support/capture_appender.h"
#include "tests/support/dev_callback_recorder.h"
#include "tests/support/dev_login_replies.h"
#include "tests/support/file_saves.h"
#include "tests/support/io_fault.h"
#include "tests/support/scope_end.h"
#include "tests/support/temp_dir.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeService;
using zarn_test::DevEvent;

// Every sync of the device's folder fails while it starts and logs in: each save of its account
// says so at level 4 and the login is reported all the same, as after any failed save. Once the
// folder can be synced, the next save writes the account again, although the second login sets
// every key to what the first one set: what the failed saves wrote may not outlive a power loss.
TEST(ZarnDevIoFaultTest, ASaveWhoseFolderCannotBeSyncedSaysSoAndTheNextSaveWritesAgain) {
  FakeService& service = FakeService::Instance();
  service.Reset();
  const zarn_test::LoginReplyParts parts = zarn_test::SampleLoginParts();
  for (unsigned int cmdid : {zarn_test::kBindIotCmdid, zarn_test::kAutoAuthCmdid}) {
    service.AnswerCmdid("", cmdid, FakeReply::Response(zarn_test::LoginReply(cmdid, 0, &parts)));
  }
  zarn_test::TempDir dir;
  const std::string folder = "/zarn_cache/sn-0001";
  const std::string account_file = dir.path() + folder + "/dev_account.ini";
  zarn_test::DevCallbackRecorder recorder;
  // Stops the device before the recorder goes, also when a failed wait ends the test.
  const zarn_test::ScopeEnd stop([] { DestroyZarnDevInterface(GetZarnDevInterface()); });
  ZarnDevInterface* dev = GetZarnDevInterface();
  ASSERT_NE(dev, nullptr);
  dev->SetCallback(&recorder);
  zarn_test::CaptureAppender capture(4);
  {
    zarn_test::ScopedIoFailure failure(zarn_test::IoStep::kFsync, EIO, folder);
    dev->Init(zarn_test::MakeDevInitParameter(dir.path()));
    dev->StartDevLogin();
    ASSERT_TRUE(recorder.WaitFor(DevEvent::Kind::kLogin));
  }
  EXPECT_EQ(recorder.Events(DevEvent::Kind::kLogin)[0].code, 0);
  const std::string failed = "saving " + account_file + " failed: ";
  const auto lines = capture.linesContaining(failed + std::strerror(EIO));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].level, 4);

  zarn_test::FileSaves saves(dir.path() + folder, "dev_account.ini");
  dev->StartDevLogin();
  ASSERT_TRUE(recorder.WaitFor(DevEvent::Kind::kLogin, 2));
  EXPECT_EQ(recorder.Events(DevEvent::Kind::kLogin)[1].code, 0);
  EXPECT_GE(saves.Count(), 1);
  EXPECT_EQ(capture.linesContaining(failed).size(), lines.size());
  EXPECT_EQ(zarn_test::AccountValue(account_file, "kZarnDevKeyZarnId"), parts.acct.username());
  dev->Uninit();
  DestroyZarnDevInterface(dev);
}

}  // namespace
