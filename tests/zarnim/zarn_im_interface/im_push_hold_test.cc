#include "zarnim/zarn_im_interface/im_push_hold.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

// A hold whose posts run the work at once, each push's work recording its name.
class ImPushHoldTest : public ::testing::Test {
 protected:
  ImPushHold::Work Push(const std::string& name) {
    return [this, name](const ImCoreContext::Gate&) { posted_.push_back(name); };
  }

  std::vector<std::string> posted_;
  // Called before each post, to play a push that arrives meanwhile.
  std::function<void()> on_post_;
  ImPushHold hold_{[this](ImPushHold::Work work) {
    if (on_post_) std::exchange(on_post_, nullptr)();
    work(nullptr);
    return true;
  }};
};

TEST_F(ImPushHoldTest, KeptPushesGoOutInArrivalOrderAheadOfThoseThatComeLater) {
  hold_.Pass(Push("before the start"));
  hold_.Hold();
  hold_.Pass(Push("a"));
  hold_.Pass(Push("b"));
  EXPECT_EQ(posted_, std::vector<std::string>{"before the start"});

  // One that arrives while the kept ones are being posted goes out after them.
  on_post_ = [this] { hold_.Pass(Push("during the release")); };
  hold_.Release();
  hold_.Pass(Push("after"));
  EXPECT_EQ(posted_, (std::vector<std::string>{"before the start", "a", "b", "during the release",
                                               "after"}));
}

}  // namespace
