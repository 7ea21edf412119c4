/*
 * Tests ImAccount, a key-value account store kept in an ini file at a path inside a fresh
 * temporary directory for each test. Writes made while an ImAccount::Commiter is alive reach the
 * file once that Commiter's scope ends, and a second ImAccount opened on the same path reads them
 * back. Typed Get and Set by index turn the init-complete mark and the uin into text and back.
 * ForgetDownload bumps a store generation that WriteForStore checks before running a write.
 * Further cases cover saves skipped when nothing changes, corrupt files kept aside, and device ids
 * made from random bytes.
 */
#include "zarnim/zarn_im_logic/im_account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qorv/base64.h"
#include "tests/support/capture_appender.h"
#include "tests/support/file_saves.h"
#include "tests/support/random_fault.h"
#include "tests/support/temp_dir.h"

namespace {

class ImAccountTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("im_account.ini"); }
  zarn_test::TempDir dir_;
};

TEST_F(ImAccountTest, FileKeysSurviveARestartAndTheVoipAppidNeverReachesTheFile) {
  const char* const file_keys[] = {
      kImKeyDeviceid,       kImKeyZarnImInitComplete, kImKeyZarnImUin,       kImKeyZarnImId,
      kImKeyZarnImNickname, kImKeyZarnImSmallAvatar,  kImKeyZarnImBigAvatar, kImKeyImSyncKey,
  };
  const std::string voip = "application's own voip id";
  {
    ImAccount account(path());
    ImAccount::Commiter commiter(&account);
    // The length 9 keeps the NUL inside "value\0of ", so each round trip also shows that an
    // embedded NUL byte survives the file.
    for (const char* key : file_keys) account.Set(key, std::string("value\0of ", 9) + key);
    // Set inside the Commiter's scope like the file keys, yet the reopened account and the file's
    // bytes must both lack it.
    account.Set(kImKeyVoipAppid, voip);
    EXPECT_EQ(account.Get(kImKeyVoipAppid), voip);
  }
  ImAccount reopened(path());
  for (const char* key : file_keys) {
    EXPECT_EQ(reopened.Get(key), std::string("value\0of ", 9) + key) << key;
  }
  EXPECT_EQ(reopened.Get(kImKeyVoipAppid), "");
  const std::string file = zarn_test::ReadFile(path());
  EXPECT_EQ(file.find(kImKeyVoipAppid), std::string::npos);
  EXPECT_EQ(file.find("voip id"), std::string::npos);
  // The saved file is readable and writable by its owner only.
  EXPECT_EQ(zarn_test::FileMode(path()), 0600);
}

TEST_F(ImAccountTest, InitCompleteIsWrittenAsTrueOrFalseAndOnlyTrueReadsAsComplete) {
  ImAccount account(path());
  for (bool value : {true, false}) {
    { ImAccount::Commiter(&account).Set<kImIndexZarnImInitComplete>(value); }
    EXPECT_EQ(ImAccount(path()).Get(kImKeyZarnImInitComplete), value ? "true" : "false");
    EXPECT_EQ(account.Get<kImIndexZarnImInitComplete>(), value);
  }
  struct Case {
    const char* text;
    bool complete;
  };
  // Only the exact text "true" reads as complete; a different case, a digit or an empty value all
  // read as false.
  const Case cases[] = {{"true", true}, {"false", false}, {"", false},
                        {"1", false},   {"TRUE", false},  {"yes", false}};
  for (const Case& c : cases) {
    account.Set(kImKeyZarnImInitComplete, c.text);
    EXPECT_EQ(account.Get<kImIndexZarnImInitComplete>(), c.complete) << c.text;
  }
}

// Forgetting the download clears the mark and the sync key on disk together and nothing else,
// and from then on a write for the store as it was is refused, also when the save failed.
TEST_F(ImAccountTest, ForgettingTheDownloadClearsItsRecordsAndRefusesWritesForTheOldStore) {
  ImAccount account(path());
  {
    ImAccount::Commiter commiter(&account);
    commiter.Set<kImIndexZarnImInitComplete>(true);
    account.Set(kImKeyImSyncKey, "a2V5");
    account.Set(kImKeyZarnImUin, "42");
  }
  // Taken before forgetting, so it names the store as it was.
  const unsigned long before = account.StoreGeneration();
  ASSERT_TRUE(account.ForgetDownload());
  ImAccount saved(path());
  EXPECT_EQ(saved.Get(kImKeyZarnImInitComplete), "false");
  EXPECT_EQ(saved.Get(kImKeyImSyncKey), "");
  EXPECT_EQ(saved.Get(kImKeyZarnImUin), "42");

  int writes = 0;
  // The write always succeeds and counts its runs, so a zero count below proves WriteForStore
  // refused without calling it.
  const auto write = [&writes] { return ++writes > 0; };
  EXPECT_FALSE(account.WriteForStore(before, write));
  EXPECT_EQ(writes, 0);
  EXPECT_TRUE(account.WriteForStore(account.StoreGeneration(), write));
  EXPECT_EQ(writes, 1);

  // A directory gone since the account was opened: the save fails, the old store is still gone.
  const std::string gone = dir_.file("gone");
  // The directory exists while the constructor runs and is gone before the save, so only the save
  // can fail.
  std::filesystem::create_directory(gone);
  ImAccount unsaved(gone + "/im_account.ini");
  std::filesystem::remove(gone);
  const unsigned long unsaved_before = unsaved.StoreGeneration();
  EXPECT_FALSE(unsaved.ForgetDownload());
  EXPECT_FALSE(unsaved.WriteForStore(unsaved_before, write));
  // Even with the save failed, memory already holds the cleared mark.
  EXPECT_EQ(unsaved.Get(kImKeyZarnImInitComplete), "false");
}

// A save writes the file only when what it holds would change: every save costs a write and two
// syncs, and most of a run's writes set a key to what it was. A save that failed leaves its
// changes for the next.
TEST_F(ImAccountTest, ASaveThatChangesNothingWritesNothing) {
  struct Step {
    const char* name;
    std::vector<std::pair<const char*, std::string>> writes;
    int saves;  // of the file, by the Commiter that makes the writes
  };
  const Step steps[] = {
      {"nothing on a missing file", {}, 0},
      {"a new key", {{kImKeyZarnImId, "id"}}, 1},
      {"the same value", {{kImKeyZarnImId, "id"}}, 0},
      {"nothing", {}, 0},
      {"changed and changed back", {{kImKeyZarnImId, "other"}, {kImKeyZarnImId, "id"}}, 0},
      {"an empty value for a missing key", {{kImKeyImSyncKey, ""}}, 1},
      {"the memory store only", {{kImKeyVoipAppid, "voip"}}, 0},
      {"one of two keys changed", {{kImKeyZarnImId, "id"}, {kImKeyImSyncKey, "key"}}, 1},
  };
  // Counts saves of this one file; none yet, as the file does not exist.
  zarn_test::FileSaves saves(dir_.path(), "im_account.ini");
  ASSERT_EQ(saves.Count(), 0);
  ImAccount account(path());
  int total = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    {
      ImAccount::Commiter commiter(&account);
      for (const auto& [key, value] : step.writes) account.Set(key, value);
    }
    // For example, "changed and changed back" adds 0, because the save compares the final value
    // "id" with the file's "id"; "an empty value for a missing key" adds 1, as an empty key
    // differs from an absent one.
    total += step.saves;
    EXPECT_EQ(saves.Count(), total);
  }
  EXPECT_EQ(ImAccount(path()).Get(kImKeyImSyncKey), "key");
  // Reopened, the file's content is what it compares with.
  ImAccount reopened(path());
  { ImAccount::Commiter(&reopened).Set<kImIndexZarnImInitComplete>(false); }
  // No earlier step wrote the init mark, so false is new to the file and costs a save.
  EXPECT_EQ(saves.Count(), total + 1);
  EXPECT_TRUE(reopened.ForgetDownload());
  EXPECT_EQ(saves.Count(), total + 2);
  // The mark and sync key are already cleared on disk, so this succeeds without a save.
  EXPECT_TRUE(reopened.ForgetDownload());
  EXPECT_EQ(saves.Count(), total + 2);
}

TEST_F(ImAccountTest, UinReadsAsUnsigned64BitAndUnreadableAsZero) {
  struct Case {
    std::string text;
    unsigned long uin;
  };
  // Leading spaces are skipped, reading stops at the first non-digit ("12abc" gives 12), and
  // 2^64-1 still fits.
  const Case cases[] = {
      {"12345", 12345}, {"", 0},       {"abc", 0},
      {"  17", 17},     {"12abc", 12}, {"18446744073709551615", 18446744073709551615ul},
  };
  ImAccount account(path());
  for (const Case& c : cases) {
    account.Set(kImKeyZarnImUin, c.text);
    EXPECT_EQ(account.Get<kImIndexZarnImUin>(), c.uin) << c.text;
  }
  {
    // Set returns the Commiter, so both writes go through one temporary and one save.
    ImAccount::Commiter(&account)
        .Set<kImIndexZarnImUin>(18446744073709551615ul)
        .Set<kImIndexZarnImInitComplete>(true);
  }
  ImAccount reopened(path());
  EXPECT_EQ(reopened.Get(kImKeyZarnImUin), "18446744073709551615");
  EXPECT_EQ(reopened.Get<kImIndexZarnImUin>(), 18446744073709551615ul);
  EXPECT_TRUE(reopened.Get<kImIndexZarnImInitComplete>());
}

TEST_F(ImAccountTest, CommiterWithoutAccountOnlyTraces) {
  zarn_test::CaptureAppender capture;
  { ImAccount::Commiter(nullptr).Set<kImIndexZarnImInitComplete>(true); }
  EXPECT_FALSE(std::filesystem::exists(path()));
  bool saw_destructor = false;
  // Every captured line must come from the account's source, at level 0, under tag "vexo".
  for (const auto& l : capture.lines()) {
    EXPECT_EQ(l.level, 0);
    EXPECT_EQ(l.tag, "vexo");
    EXPECT_NE(l.file.find("zarn_im_logic/im_account"), std::string::npos) << l.file;
    saw_destructor |=
        l.function == "~Commiter" && l.message.find("account_ = ") != std::string::npos;
  }
  EXPECT_TRUE(saw_destructor);
}

TEST_F(ImAccountTest, ACorruptFileOpensEmptyIsKeptAsideAndIsRewritten) {
  // A header, one entry, then a last line cut off mid-key.
  const std::string corrupt = "# qorv ini 1\nkImKeyDeviceid=abc\nkImKeyZarn";
  std::ofstream(path(), std::ios::binary) << corrupt;
  {
    ImAccount account(path());
    // The entry before the cut is not read either: a corrupt file opens wholly empty.
    EXPECT_EQ(account.Get(kImKeyDeviceid), "");
    ImAccount::Commiter(&account).Set<kImIndexZarnImUin>(7);
  }
  EXPECT_EQ(ImAccount(path()).Get<kImIndexZarnImUin>(), 7u);
  EXPECT_EQ(zarn_test::FileMode(path()), 0600);
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 is a prefix test for the kept-aside copy's name.
    if (name.rfind("im_account.ini.unreadable-", 0) == 0) aside.push_back(entry.path());
  }
  // Exactly one copy is kept, byte for byte, and owner-only like the live file.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(zarn_test::ReadFile(aside[0]), corrupt);
  EXPECT_EQ(zarn_test::FileMode(aside[0]), 0600);
}

TEST_F(ImAccountTest, DeviceIdIsMadeOnceAndKeptAcrossStarts) {
  zarn_test::CaptureAppender capture;
  std::string id;
  {
    ImAccount account(path());
    ASSERT_TRUE(account.EnsureDeviceId());
    id = account.Get(kImKeyDeviceid);
  }
  // The device id is base64 text for 32 bytes.
  EXPECT_EQ(qorv::base64_decode(id).size(), 32u);
  ImAccount account(path());
  EXPECT_EQ(account.Get(kImKeyDeviceid), id);
  ASSERT_TRUE(account.EnsureDeviceId());
  EXPECT_EQ(account.Get(kImKeyDeviceid), id);
  // Neither the id nor its decoded bytes appear in any captured log line.
  EXPECT_FALSE(capture.contains(id));
  EXPECT_FALSE(capture.contains(qorv::base64_decode(id)));
}

TEST_F(ImAccountTest, AStoredIdThatDecodesToNothingIsReplaced) {
  // An empty value and text that is not base64 both decode to nothing, so each must be replaced.
  for (const char* stored : {"", "not base64!"}) {
    SCOPED_TRACE(stored);
    {
      ImAccount account(path());
      ImAccount::Commiter commiter(&account);
      account.Set(kImKeyDeviceid, stored);
    }
    ImAccount account(path());
    ASSERT_TRUE(account.EnsureDeviceId());
    EXPECT_EQ(qorv::base64_decode(ImAccount(path()).Get(kImKeyDeviceid)).size(), 32u);
  }
}

TEST_F(ImAccountTest, AFailingRandomSourceWritesNothingAndTheNextStartTriesAgain) {
  {
    zarn_test::CaptureAppender capture(4);
    // While this is in scope, EnsureDeviceId must fail, and the test expects nothing stored in
    // memory or on disk.
    zarn_test::ScopedRandomFailure failure;
    ImAccount account(path());
    EXPECT_FALSE(account.EnsureDeviceId());
    EXPECT_EQ(account.Get(kImKeyDeviceid), "");
    EXPECT_FALSE(std::filesystem::exists(path()));
    EXPECT_TRUE(capture.contains("no random bytes for a new device id"));
  }
  // Outside that scope, a new account on the same path makes the id and saves it.
  ImAccount account(path());
  ASSERT_TRUE(account.EnsureDeviceId());
  EXPECT_EQ(qorv::base64_decode(ImAccount(path()).Get(kImKeyDeviceid)).size(), 32u);
}

}  // namespace
