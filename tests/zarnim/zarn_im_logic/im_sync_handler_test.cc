#include "zarnim/zarn_im_logic/im_sync_handler.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/capture_appender.h"

namespace {

// The single-command entry traces its command and touches nothing: a handler with no account,
// contact manager or receiver behind it takes it.
TEST(IMSyncHandlerTest, HandleCmdOnlyTracesTheCommand) {
  const ImRunContext context;
  IMSyncHandler handler(context);
  zarn_test::CaptureAppender capture(0);
  const std::string body = "\x0a\x05peer1";
  handler.handleCmd(1, body.data(), body.size());
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 0);
  EXPECT_EQ(lines[0].tag, "vexo");
  EXPECT_EQ(lines[0].message, "handleCmd(1, 7)");
  EXPECT_NE(lines[0].file.find("zarn_im_logic/im_sync_handler"), std::string::npos)
      << lines[0].file;
}

}  // namespace
