#include "zarndev/zarn_dev_logic/zarn_dev_account.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/capture_appender.h"
#include "tests/support/temp_dir.h"

namespace {

class ZarnDevAccountTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("dev_account.ini"); }
  zarn_test::TempDir dir_;
};

TEST_F(ZarnDevAccountTest, FileKeysSurviveARestartAndMemoryKeysDoNot) {
  struct Key {
    const char* name;
    bool in_file;
  };
  const Key keys[] = {
      {kZarnDevKeyZarnId, true},
      {kZarnDevKeyDeviceId, true},
      {kZarnDevKeyWorkDirectory, true},
      {kZarnDevKeyZarnToken, true},
      {kZarnDevKeyZarnUin, true},
      {kZarnDevKeyAutoauthKey, true},
      {kZarnDevKeyZarnServerId, true},
      {kZarnDevKeyNickname, true},
      {kZarnDevKeyZarnProductId, false},
      {kZarnDevKeyZarnSn, false},
      {kZarnDevKeyZarnClientVer, false},
      {kZarnDevKeyLoggedIn, false},
      {kZarnDevKeyZarnSessionClientRandomKey, false},
  };
  {
    ZarnDevAccount account(path());
    ZarnDevAccount::Commiter commiter(&account);
    for (const auto& k : keys) account.Set(k.name, std::string("value\0of ", 9) + k.name);
  }
  ZarnDevAccount reopened(path());
  const std::string file = zarn_test::ReadFile(path());
  for (const auto& k : keys) {
    EXPECT_EQ(reopened.Get(k.name), k.in_file ? std::string("value\0of ", 9) + k.name : "")
        << k.name;
    EXPECT_EQ(file.find(k.name) != std::string::npos, k.in_file) << k.name;
  }
  EXPECT_EQ(zarn_test::FileMode(path()), 0600);
}

TEST_F(ZarnDevAccountTest, CommiterSavesOnceAtScopeEndEvenForMemoryOnlyWrites) {
  ZarnDevAccount account(path());
  account.Set(kZarnDevKeyZarnId, "outside a scope");
  EXPECT_EQ(zarn_test::FileMode(path()), -1);  // nothing saved yet
  {
    ZarnDevAccount::Commiter commiter(&account);
    account.Set(kZarnDevKeyLoggedIn, "1");
    EXPECT_EQ(zarn_test::FileMode(path()), -1);
  }
  EXPECT_EQ(ZarnDevAccount(path()).Get(kZarnDevKeyZarnId), "outside a scope");
}

TEST_F(ZarnDevAccountTest, WritesWithoutAScopeAreLostWithTheAccount) {
  {
    ZarnDevAccount account(path());
    account.Set(kZarnDevKeyZarnToken, "lost");
  }
  EXPECT_EQ(ZarnDevAccount(path()).Get(kZarnDevKeyZarnToken), "");
}

TEST_F(ZarnDevAccountTest, UinReadsAsUnsigned64BitAndUnreadableAsZero) {
  struct Case {
    std::string text;
    std::uint64_t uin;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 0},
      {"42", 42},
      {"  17", 17},
      {"12abc", 12},
      {"9223372036854775808", 9223372036854775808ull},
      {"18446744073709551615", 18446744073709551615ull},
  };
  ZarnDevAccount account(path());
  for (const auto& c : cases) {
    account.Set(kZarnDevKeyZarnUin, c.text);
    EXPECT_EQ(account.Get<kZarnDevIndexZarnUin>(), c.uin) << c.text;
  }
}

TEST_F(ZarnDevAccountTest, CommiterTracesCarryTheUsersTag) {
  zarn_test::CaptureAppender capture;
  ZarnDevAccount account(path());
  { ZarnDevAccount::Commiter commiter(&account, "UserTag"); }
  const auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  bool saw_constructor = false;
  bool saw_destructor = false;
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, 0);
    EXPECT_EQ(l.tag, "UserTag");
    EXPECT_NE(l.file.find("zarn_dev_account"), std::string::npos) << l.file;
    saw_constructor |= l.function == "Commiter";
    saw_destructor |=
        l.function == "~Commiter" && l.message.find("account_ = ") != std::string::npos;
  }
  EXPECT_TRUE(saw_constructor);
  EXPECT_TRUE(saw_destructor);
}

}  // namespace
