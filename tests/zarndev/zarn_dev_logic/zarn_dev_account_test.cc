#include "zarndev/zarn_dev_logic/zarn_dev_account.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/capture_appender.h"
#include "tests/support/file_saves.h"
#include "tests/support/io_fault.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_ceiling.h"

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

// What lies beside the account file under a name that starts with "dev_account.ini.unreadable-".
std::vector<std::string> KeptAside(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("dev_account.ini.unreadable-", 0) == 0) names.push_back(entry.path().string());
  }
  return names;
}

TEST_F(ZarnDevAccountTest, WhatCannotBeReadIsKeptAsideOwnerOnlyBeforeStartingAfresh) {
  enum class Kind { kFile, kFifo, kLink, kDirectory };
  struct Case {
    const char* name;
    Kind kind;
    std::string content;
  };
  const Case cases[] = {
      {"cut mid-line", Kind::kFile, "# qorv ini 1\nkZarnDevKeyZarnId=zid\nkZarnDevKeyDevi"},
      {"stray bytes", Kind::kFile, std::string("\x01\x02garbage\0", 11)},
      {"FIFO", Kind::kFifo, ""},
      {"link", Kind::kLink, ""},
      {"directory", Kind::kDirectory, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarn_test::TempDir dir;
    const std::string file = dir.file("dev_account.ini");
    const std::string target = dir.file("elsewhere.ini");
    switch (c.kind) {
      case Kind::kFile:
        std::ofstream(file, std::ios::binary) << c.content;
        ::chmod(file.c_str(), 0644);
        break;
      case Kind::kFifo:
        ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
        break;
      case Kind::kLink: {
        qorv::IniFile other;
        other.open(target);
        other.set(kZarnDevKeyZarnId, "not mine");
        ASSERT_TRUE(other.commit());
        ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
        break;
      }
      case Kind::kDirectory:
        ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);
        break;
    }
    zarn_test::CaptureAppender capture(4);
    auto opened = std::async(std::launch::async, [&file] {
      ZarnDevAccount account(file);
      return account.Get(kZarnDevKeyZarnId);
    });
    if (opened.wait_for(zarn_test::kWaitCeiling) != std::future_status::ready) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);  // lets the open go
      ADD_FAILURE() << "the account blocked on the file";
      opened.wait();
      if (fd >= 0) ::close(fd);
      continue;
    }
    EXPECT_EQ(opened.get(), "");
    const std::vector<std::string> aside = KeptAside(dir.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(capture.contains("kept as " + aside[0] + ", starting afresh"));
    if (c.kind == Kind::kFile) {
      EXPECT_EQ(zarn_test::ReadFile(aside[0]), c.content);
      EXPECT_EQ(zarn_test::FileMode(aside[0]), 0600);
    }
    if (c.kind == Kind::kDirectory) {
      EXPECT_EQ(zarn_test::FileMode(aside[0]), 0700);
    }
    // Starting afresh saves a new file in its place; a link's target is left alone.
    ZarnDevAccount account(file);
    {
      ZarnDevAccount::Commiter commiter(&account);
      account.Set(kZarnDevKeyZarnId, "mine");
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
    EXPECT_EQ(KeptAside(dir.path()).size(), 1u);
    if (c.kind == Kind::kLink) {
      qorv::IniFile other;
      other.open(target);
      EXPECT_EQ(other.get(kZarnDevKeyZarnId, ""), "not mine");
    }
  }
}

// A file that is there and cannot be opened or read now is not damaged: the account says why,
// saves nothing over it and keeps nothing aside, and the next opening reads it whole.
TEST_F(ZarnDevAccountTest, AFileThatCannotBeOpenedNowIsLeftAsItIs) {
  {
    ZarnDevAccount account(path());
    ZarnDevAccount::Commiter commiter(&account);
    account.Set(kZarnDevKeyDeviceId, "the device id");
    account.Set(kZarnDevKeyZarnUin, "4242");
  }
  const std::string saved = zarn_test::ReadFile(path());
  for (int error : {EMFILE, ENFILE, ENOMEM, EIO, EACCES, EINTR}) {
    SCOPED_TRACE(std::strerror(error));
    zarn_test::CaptureAppender capture(4);
    std::optional<zarn_test::ScopedIoFailure> failure;
    failure.emplace(zarn_test::IoStep::kOpen, error, "/dev_account.ini");
    ZarnDevAccount account(path());
    failure.reset();
    EXPECT_EQ(account.open_error(), error);
    EXPECT_TRUE(capture.contains(std::string(std::strerror(error)) + " (errno " +
                                 std::to_string(error) + ")"));
    EXPECT_EQ(account.Get(kZarnDevKeyDeviceId), "");
    account.Set(kZarnDevKeyDeviceId, "a new device id");
    EXPECT_FALSE(account.Commit());
    EXPECT_EQ(zarn_test::ReadFile(path()), saved);
    EXPECT_TRUE(KeptAside(dir_.path()).empty());
    ZarnDevAccount reopened(path());
    EXPECT_EQ(reopened.open_error(), 0);
    EXPECT_EQ(reopened.Get(kZarnDevKeyDeviceId), "the device id");
    EXPECT_EQ(reopened.Get<kZarnDevIndexZarnUin>(), 4242u);
  }
}

// The support library says only that it could not load the file: a failure that has passed
// when the account looks for itself is not taken for damage either.
TEST_F(ZarnDevAccountTest, AnOpenThatFailsOnceIsTriedAgain) {
  {
    ZarnDevAccount account(path());
    ZarnDevAccount::Commiter commiter(&account);
    account.Set(kZarnDevKeyDeviceId, "the device id");
  }
  zarn_test::ScopedIoFailure failure(zarn_test::IoStep::kOpen, EINTR, "/dev_account.ini", 1);
  ZarnDevAccount account(path());
  EXPECT_EQ(account.open_error(), 0);
  EXPECT_EQ(account.Get(kZarnDevKeyDeviceId), "the device id");
  EXPECT_TRUE(KeptAside(dir_.path()).empty());
}

TEST_F(ZarnDevAccountTest, AFailedCommitSaysWhyAndTheOldFileSurvives) {
  struct Case {
    zarn_test::IoStep step;
    int error;
  };
  const Case cases[] = {
      {zarn_test::IoStep::kMkstemp, EROFS},
      {zarn_test::IoStep::kWrite, ENOSPC},  // a full disk
      {zarn_test::IoStep::kFsync, EIO},
      {zarn_test::IoStep::kRename, EACCES},
  };
  ZarnDevAccount account(path());
  {
    ZarnDevAccount::Commiter commiter(&account);
    account.Set(kZarnDevKeyZarnId, "old");
  }
  const std::string saved = zarn_test::ReadFile(path());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    zarn_test::CaptureAppender capture(4);
    account.Set(kZarnDevKeyZarnId, "new");
    {
      zarn_test::ScopedIoFailure failure(c.step, c.error);
      EXPECT_FALSE(account.Commit());
    }
    EXPECT_TRUE(capture.contains("saving " + path() + " failed: " + std::strerror(c.error)));
    EXPECT_EQ(zarn_test::ReadFile(path()), saved);
    EXPECT_EQ(ZarnDevAccount(path()).Get(kZarnDevKeyZarnId), "old");
    // No temporary copy is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                            std::filesystem::directory_iterator()),
              1);
  }
  EXPECT_TRUE(account.Commit());
  EXPECT_EQ(ZarnDevAccount(path()).Get(kZarnDevKeyZarnId), "new");
}

// A save whose file or folder cannot be synced failed, whatever the file holds now: it says why,
// and the next save writes again, with the same values, and also with values set back to what
// the file held before that save, which a replaced file no longer holds.
TEST_F(ZarnDevAccountTest, AFailedSyncFailsTheSaveAndTheNextSaveWritesAgain) {
  const std::string folder = dir_.path().substr(dir_.path().rfind('/'));
  struct Case {
    const char* name;
    zarn_test::IoStep step;
    std::string path;  // the end of the paths whose step fails; "" for every path
    bool replaced;     // the file was renamed into place before the failure
  };
  const Case cases[] = {
      {"the file's fsync", zarn_test::IoStep::kFsync, "", false},
      {"the folder's open", zarn_test::IoStep::kOpen, folder, true},
      {"the folder's fsync", zarn_test::IoStep::kFsync, folder, true},
  };
  const auto failing_save = [](ZarnDevAccount& account, const Case& c) {
    zarn_test::ScopedIoFailure failure(c.step, EIO, c.path);
    return account.Commit();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZarnDevAccount account(path());
    {
      ZarnDevAccount::Commiter commiter(&account);
      account.Set(kZarnDevKeyZarnId, "old");
    }
    zarn_test::CaptureAppender capture(4);
    account.Set(kZarnDevKeyZarnId, "new");
    EXPECT_FALSE(failing_save(account, c));
    EXPECT_TRUE(capture.contains("saving " + path() + " failed: " + std::strerror(EIO)));
    // The file on disk is whole: the old one, or the new one when it was renamed into place.
    ZarnDevAccount on_disk(path());
    EXPECT_EQ(on_disk.open_error(), 0);
    EXPECT_EQ(on_disk.Get(kZarnDevKeyZarnId), c.replaced ? "new" : "old");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                            std::filesystem::directory_iterator()),
              1);

    zarn_test::FileSaves saves(dir_.path(), "dev_account.ini");
    EXPECT_TRUE(account.Commit());
    EXPECT_EQ(saves.Count(), 1);
    EXPECT_EQ(ZarnDevAccount(path()).Get(kZarnDevKeyZarnId), "new");

    account.Set(kZarnDevKeyZarnId, "newer");
    EXPECT_FALSE(failing_save(account, c));
    account.Set(kZarnDevKeyZarnId, "new");
    EXPECT_TRUE(account.Commit());
    EXPECT_EQ(ZarnDevAccount(path()).Get(kZarnDevKeyZarnId), "new");
  }
}

// A folder whose file system cannot sync it (a sync that answers EINVAL or EBADF, a folder that
// can be written but not opened, EACCES) is no failed save: the save holds, and the next writes
// nothing more. An I/O error at either step still fails it. What cannot be synced is said at
// level 4 at most once in the process.
TEST_F(ZarnDevAccountTest, AFolderItsFileSystemCannotSyncIsNoFailedSave) {
  const std::string folder = dir_.path().substr(dir_.path().rfind('/'));
  struct Case {
    const char* name;
    zarn_test::IoStep step;
    int error;
    bool saved;
  };
  const Case kCases[] = {
      {"fsync EINVAL", zarn_test::IoStep::kFsync, EINVAL, true},
      {"fsync EBADF", zarn_test::IoStep::kFsync, EBADF, true},
      {"open EACCES", zarn_test::IoStep::kOpen, EACCES, true},
      {"fsync EIO", zarn_test::IoStep::kFsync, EIO, false},
      {"open EIO", zarn_test::IoStep::kOpen, EIO, false},
  };
  zarn_test::CaptureAppender capture(4);
  int value = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ZarnDevAccount account(path());
    const std::string written = "id-" + std::to_string(++value);
    account.Set(kZarnDevKeyZarnId, written);
    bool saved = false;
    {
      zarn_test::ScopedIoFailure failure(c.step, c.error, folder);
      saved = account.Commit();
    }
    EXPECT_EQ(saved, c.saved);
    EXPECT_EQ(ZarnDevAccount(path()).Get(kZarnDevKeyZarnId), written);
    // A save that held leaves nothing to write again.
    zarn_test::FileSaves saves(dir_.path(), "dev_account.ini");
    EXPECT_TRUE(account.Commit());
    EXPECT_EQ(saves.Count(), c.saved ? 0 : 1);
  }
  EXPECT_LE(capture.linesContaining("cannot be synced on its file system").size(), 1u);
}

}  // namespace
