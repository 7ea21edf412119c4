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

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_REPLY_LOG_H_
