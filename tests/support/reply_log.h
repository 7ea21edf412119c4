#ifndef TESTS_SUPPORT_REPLY_LOG_H_
#define TESTS_SUPPORT_REPLY_LOG_H_

#include <gtest/gtest.h>

#include <string>

#include "tests/support/capture_appender.h"

namespace zarn_test {

// Checks the lines a request unit logs for a reply: "get resp: error = <error>", and a line of
// the base response ("ret = ..., errmsg = ...") exactly when `ret_line`, its expected text, is
// not null.
inline void ExpectReplyLogged(const CaptureAppender& capture, int error, const char* ret_line) {
  EXPECT_TRUE(capture.contains("get resp: error = " + std::to_string(error)));
  bool logged_ret = false;
  for (const auto& m : capture.messages()) logged_ret |= m.rfind("ret = ", 0) == 0;
  EXPECT_EQ(logged_ret, ret_line != nullptr);
  if (ret_line != nullptr) {
    EXPECT_TRUE(capture.contains(ret_line));
  }
}

// Checks that the lines a request unit logs in its reply handler (function "operator()", the
// unit's `tag`) were written as from the unit's own source file, `source` (such as
// "zarn_im_cgi/cgi_im_oplog"), and that there is at least one.
inline void ExpectReplyLinesFrom(const CaptureAppender& capture, const std::string& source,
                                 const std::string& tag = "vexo") {
  int reply_lines = 0;
  for (const auto& line : capture.lines()) {
    if (line.function != "operator()" || line.tag != tag) continue;
    ++reply_lines;
    EXPECT_NE(line.file.find(source + "."), std::string::npos)
        << "\"" << line.message << "\" is written as from " << line.file;
  }
  EXPECT_GT(reply_lines, 0);
}

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_REPLY_LOG_H_
