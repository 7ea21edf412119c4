// Bad input through the IM core object's exports: data paths that are not usable, special files
// where the account and the database live, avatar files that go away or change their kind, huge
// texts and payloads, and every operation where the object is not started. Each ends with a
// clear result or a level-4 line, never a hang or a crash, and nothing is written outside the
// cache directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/capture_appender.h"
#include "tests/support/im_any_report.h"
#include "tests/support/im_replies.h"
#include "tests/support/scoped_working_directory.h"
#include "tests/support/temp_dir.h"
#include "zarn_im.pb.h"
#include "zarn_im_api.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;

constexpr char kApp[] = "app-bad-input";
constexpr char kNotInit[] = "Not init, please init first!!!";
using zarn_test::kImUploadCmdid;
constexpr int kReadFileError = -9;

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class ImBadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service().Reset();
    data_ = dir_.path() + "/data";
    std::filesystem::create_directory(data_);
    im_ = GetImAppInterface(kApp);
  }
  // The object goes before `reports_`, the callback the cases register, which outlives a failed
  // wait with the object still reporting.
  void TearDown() override { DestroyImAppInterface(kApp); }
  FakeService& service() { return FakeService::Instance(); }
  std::string CacheDir() const { return data_ + "/zarnim_cache/" + kApp; }
  // What lies outside the cache directory.
  std::vector<std::string> Outside() const {
    return zarn_test::TreeListing(dir_.path(), CacheDir());
  }
  void Settle() { ASSERT_TRUE(service().WaitIdle()); }

  zarn_test::TempDir dir_;
  std::string data_;
  ZarnImAppInterface* im_ = nullptr;
  zarn_test::ImAnyReport reports_;
};

// An empty or relative data path would put the account below the file system's root or the
// process's current directory: nothing is started and nothing written anywhere.
TEST_F(ImBadInputTest, ADataPathThatIsNotAbsoluteStartsNothing) {
  const std::string kRefused[] = {"", "relative", "./here", "data", std::string("/tmp\0x", 6)};
  zarn_test::ScopedWorkingDirectory cwd(dir_.path());
  const std::vector<std::string> before = Outside();
  for (const std::string& path : kRefused) {
    SCOPED_TRACE(path);
    zarn_test::CaptureAppender capture(4);
    im_->Init(path);
    EXPECT_TRUE(capture.contains("is not absolute, nothing started"));
    EXPECT_EQ(im_->AppAccount(), nullptr);
    EXPECT_EQ(service().NetworkCount(kApp), 0u);
    EXPECT_FALSE(std::filesystem::exists(std::string("/zarnim_cache/") + kApp));
    // Still not started: the operations say so.
    capture.clear();
    im_->StartImLogin();
    EXPECT_TRUE(capture.contains(kNotInit));
    im_->Uninit();
  }
  Settle();
  EXPECT_TRUE(service().Requests(kApp).empty());
  EXPECT_EQ(Outside(), before);
}

// A cache directory that cannot be made is said at level 4; the object then runs from memory,
// its saves and its database fail with their own lines, and nothing is written in its place.
TEST_F(ImBadInputTest, ACacheDirectoryThatCannotBeMadeIsLoggedAndNothingIsWrittenElsewhere) {
  struct Case {
    const char* name;
    std::string file;  // a regular file where a directory of the path should be
  };
  const Case kCases[] = {
      {"data path is a file", data_ + "/file"},
      {"zarnim_cache is a file", data_ + "/zarnim_cache"},
      {"the id's directory is a file", data_ + "/zarnim_cache/" + kApp},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(std::filesystem::path(c.file).parent_path());
    WriteFile(c.file, "not a directory");
    const std::string root = c.file == data_ + "/file" ? c.file : data_;
    const std::vector<std::string> before = zarn_test::TreeListing(dir_.path());
    zarn_test::CaptureAppender capture(4);
    im_->Init(root);
    im_->SetCallback(&reports_);
    EXPECT_TRUE(capture.contains("cannot be used"));
    EXPECT_TRUE(capture.contains("/im_account.ini failed"));
    EXPECT_TRUE(capture.contains("initDb("));
    im_->StartImLogin();
    im_->Uninit();
    Settle();
    EXPECT_EQ(zarn_test::TreeListing(dir_.path()), before);
    EXPECT_EQ(zarn_test::ReadFile(c.file), "not a directory");
    std::filesystem::remove_all(data_);
    std::filesystem::create_directory(data_);
  }
}

TEST_F(ImBadInputTest, AMissingDataPathIsMadeOwnerOnly) {
  const std::string root = data_ + "/not/yet/there";
  im_->Init(root);
  EXPECT_NE(im_->AppAccount(), nullptr);
  EXPECT_EQ(zarn_test::FileMode(root + "/zarnim_cache/" + kApp), 0700);
  EXPECT_EQ(zarn_test::FileMode(root + "/zarnim_cache/" + kApp + "/im_account.ini"), 0600);
  EXPECT_EQ(zarn_test::FileMode(root + "/zarnim_cache/" + kApp + "/main.sqlite"), 0600);
  im_->Uninit();
}

// SQLite opens no database whose journal would have a path over 512 bytes, counted as SQLite
// counts it: with the links followed and "." taken out. A data path that leaves the journal's
// path at the limit starts, and its download stores the contacts; one a byte over fails `Init`
// with its code and a line that names the limit, and creates nothing.
TEST_F(ImBadInputTest, ADataPathTooLongForTheDatabaseFailsInitAndCreatesNothing) {
  enum class Spelling { kAsMade, kWithDots, kThroughLink, kNotThereYet };
  struct Case {
    const char* name;
    std::size_t journal_bytes;  // the path SQLite gives "main.sqlite-journal"
    Spelling spelling;
    bool starts;
  };
  const Case kCases[] = {
      {"well below", 300, Spelling::kAsMade, true},
      {"a byte below", 511, Spelling::kAsMade, true},
      {"at the limit", 512, Spelling::kAsMade, true},
      {"a byte over", 513, Spelling::kAsMade, false},
      {"far over", 2000, Spelling::kAsMade, false},
      {"at the limit, given longer with \"/.\"", 512, Spelling::kWithDots, true},
      {"a byte over, given short through a link", 513, Spelling::kThroughLink, false},
      {"a byte over, not there yet", 513, Spelling::kNotThereYet, false},
  };
  const std::string below_root = std::string("/zarnim_cache/") + kApp + "/main.sqlite-journal";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A root of the case's length below the data directory, in parts a directory name can hold,
    // counted from the data directory as SQLite sees it.
    std::string root = std::filesystem::canonical(data_).string();
    const std::size_t root_bytes = c.journal_bytes - below_root.size();
    ASSERT_GT(root_bytes, root.size() + 2);
    while (root.size() < root_bytes) {
      const std::size_t left = root_bytes - root.size() - 1;
      // Never an empty last part: a "/" at the end is no part of the path SQLite counts.
      const std::size_t part = left == 201 ? 150 : std::min<std::size_t>(left, 200);
      root += "/" + std::string(part, 'd');
    }
    ASSERT_EQ(root.size(), root_bytes);
    if (c.spelling != Spelling::kNotThereYet) std::filesystem::create_directories(root);
    std::string given = root;
    if (c.spelling == Spelling::kWithDots) given += "/./././.";
    if (c.spelling == Spelling::kThroughLink) {
      given = data_ + "/short";
      std::filesystem::create_directory_symlink(root, given);
    }
    service().AnswerCmdid(
        kApp, zarn_test::kImInitCmdid,
        FakeReply::Response(zarn_test::ImInitPage(
            zarn_test::ImContactCmds({{"u-long-path", "Long Path"}}), "cur", "max")));
    service().AnswerCmdid(kApp, zarn_test::kImSyncCmdid,
                          FakeReply::Response(zarn_test::ImSyncPage({}, "sync")));
    const std::vector<std::string> before = zarn_test::TreeListing(dir_.path());
    reports_.Clear();

    zarn_test::CaptureAppender capture(4);
    im_->Init(given);
    im_->SetCallback(&reports_);
    const bool refused = capture.contains(
        "beyond SQLite's limit of 512 bytes on a path; Init fails with -417, nothing started");
    EXPECT_EQ(refused, !c.starts);
    if (c.starts) {
      EXPECT_NE(im_->AppAccount(), nullptr);
      im_->InitImContact();
      ASSERT_TRUE(reports_.WaitForCount(2));
      std::vector<std::string> events = reports_.Events();
      std::sort(events.begin(), events.end());
      EXPECT_EQ(events, (std::vector<std::string>{"contact 1", "init-contacts 0"}));
      EXPECT_EQ(im_->GetAllImContact().size(), 1u);
      EXPECT_NE(im_->GetContactByZarnimId("u-long-path"), "");
      EXPECT_TRUE(std::filesystem::exists(root + "/zarnim_cache/" + kApp + "/main.sqlite"));
    } else {
      EXPECT_EQ(im_->AppAccount(), nullptr);
      im_->InitImContact();
      EXPECT_EQ(service().NetworkCount(kApp), 0u);
      EXPECT_EQ(zarn_test::TreeListing(dir_.path()), before);
    }
    im_->Uninit();
    Settle();
    EXPECT_FALSE(capture.contains("-414"));
    std::filesystem::remove_all(data_);
    std::filesystem::create_directory(data_);
  }
}

// A FIFO or a link where the account or the database lives: `Init` neither blocks on it nor
// writes through it: what cannot be used is moved aside and a fresh file made in its place.
TEST_F(ImBadInputTest, SpecialFilesInTheCacheDirectoryAreNeitherFollowedNorBlockedOn) {
  enum class Kind { kFifo, kLinkToFile, kDanglingLink };
  struct Case {
    const char* name;
    const char* file;
    Kind kind;
  };
  const Case kCases[] = {
      {"account FIFO", "im_account.ini", Kind::kFifo},
      {"account link", "im_account.ini", Kind::kLinkToFile},
      {"account dangling link", "im_account.ini", Kind::kDanglingLink},
      {"database FIFO", "main.sqlite", Kind::kFifo},
      {"database link", "main.sqlite", Kind::kLinkToFile},
      {"database dangling link", "main.sqlite", Kind::kDanglingLink},
  };
  const std::string target = dir_.path() + "/outside";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(CacheDir());
    const std::string path = CacheDir() + "/" + c.file;
    if (c.kind == Kind::kFifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    if (c.kind == Kind::kLinkToFile) WriteFile(target, "someone else's file");
    if (c.kind != Kind::kFifo) std::filesystem::create_symlink(target, path);
    const std::vector<std::string> before = Outside();

    zarn_test::CaptureAppender capture(4);
    im_->Init(data_);
    EXPECT_NE(im_->AppAccount(), nullptr);
    EXPECT_TRUE(capture.contains("not a regular file: kept as"));
    // The object works from what it has: a device id is made, contacts read as none.
    EXPECT_EQ(im_->GetAllImContact().size(), 0u);
    im_->StartImLogin();
    im_->Uninit();
    Settle();

    EXPECT_EQ(Outside(), before);
    EXPECT_EQ(std::filesystem::exists(target),
              c.kind == Kind::kLinkToFile);  // a dangling link stays dangling
    if (c.kind == Kind::kLinkToFile) {
      EXPECT_EQ(zarn_test::ReadFile(target), "someone else's file");
    }
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::filesystem::remove_all(data_);
    std::filesystem::remove(target);
    std::filesystem::create_directory(data_);
  }
}

// An avatar file that is gone, or is no regular file, when the upload starts or between two of
// its chunks, ends the upload with one read error; a FIFO is never opened for reading.
TEST_F(ImBadInputTest, AnAvatarFileThatVanishesOrTurnsSpecialEndsWithOneReadError) {
  enum class Change { kNone, kRemove, kFifo, kDirectory };
  struct Case {
    const char* name;
    Change at_start;
    Change after_first_chunk;
    std::size_t chunks_sent;
  };
  const Case kCases[] = {
      {"missing at start", Change::kRemove, Change::kNone, 0},
      {"FIFO at start", Change::kFifo, Change::kNone, 0},
      {"directory at start", Change::kDirectory, Change::kNone, 0},
      {"vanishes after the first chunk", Change::kNone, Change::kRemove, 1},
      {"FIFO after the first chunk", Change::kNone, Change::kFifo, 1},
      {"directory after the first chunk", Change::kNone, Change::kDirectory, 1},
  };
  const std::string avatar = dir_.path() + "/avatar.jpg";
  // Copied into the fake reply, which may still run after a failed wait has ended the test.
  auto apply = [avatar](Change change) {
    if (change == Change::kNone) return;
    std::filesystem::remove(avatar);
    if (change == Change::kFifo) ::mkfifo(avatar.c_str(), 0600);
    if (change == Change::kDirectory) std::filesystem::create_directory(avatar);
  };
  im_->Init(data_);
  im_->SetCallback(&reports_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    service().Reset();
    WriteFile(avatar, std::string(150000, 'a'));
    apply(c.at_start);
    Change later = c.after_first_chunk;
    service().AnswerCmdid(kApp, kImUploadCmdid, [apply, later](const FakeRequest& request) {
      // Before the reply: the next chunk meets the changed file.
      apply(later);
      zarn::ImUploadFileRequest chunk;
      chunk.ParseFromString(request.body);
      zarn::ImUploadFileResponse response;
      response.mutable_baseresponse()->set_ret(0);
      response.set_startpos(chunk.startpos() + chunk.data().size());
      return FakeReply::Response(response.SerializeAsString());
    });
    const std::size_t reported = reports_.Events().size();
    im_->UploadImAvatarFile(avatar);
    ASSERT_TRUE(reports_.WaitForCount(reported + 1));
    Settle();
    EXPECT_EQ(reports_.Events().size(), reported + 1);
    EXPECT_EQ(reports_.Events().back(), "avatar " + std::to_string(kReadFileError));
    EXPECT_EQ(reports_.Text(reported), "");
    EXPECT_EQ(service().Requests(kApp).size(), c.chunks_sent);
    std::filesystem::remove_all(avatar);
  }
  im_->Uninit();
}

// Large texts and bodies go out whole and come back whole.
TEST_F(ImBadInputTest, HugeTextsAndPayloadsGoOutWhole) {
  // Bytes that differ from their neighbours, so that a cut or a shifted copy shows; built by
  // doubling, which stays fast under the sanitizers.
  std::string huge;
  for (int i = 0; i < 251; ++i) huge.push_back(static_cast<char>(i));
  while (huge.size() < (std::size_t{16} << 20)) huge += huge;
  service().AnswerOthers(kApp, [](const FakeRequest& request) {
    // The application's own request gets its body back; the others a plain success.
    if (request.cmdid == 77) return FakeReply::Response(request.body);
    zarn::SendTextResponse response;
    response.mutable_baseresponse()->set_ret(0);
    return FakeReply::Response(response.SerializeAsString());
  });
  im_->Init(data_);
  im_->SetCallback(&reports_);

  im_->SendImTextMsg("to", huge);
  im_->SendImIotCmd("to", huge.substr(0, 1 << 20), huge);
  ImAppRequest request;
  request.set_cmdid(77);
  request.set_url("/app/echo");
  request.set_body(huge);
  ASSERT_NE(im_->SendAppRequest(request, &reports_), 0u);
  ASSERT_TRUE(reports_.WaitForCount(3));
  Settle();

  std::vector<std::string> events = reports_.Events();
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"response 0", "send 0", "send 0"}));
  for (std::size_t i = 0; i < 3; ++i) {
    if (reports_.Events()[i] == "response 0") {
      EXPECT_EQ(reports_.Text(i), huge);
    }
  }
  const std::vector<FakeRequest> sent = service().Requests(kApp);
  ASSERT_EQ(sent.size(), 3u);
  for (const FakeRequest& r : sent) {
    // Each body ends with the whole content, the last field of both messages; the raw request's
    // body is the content. (No substring search: it is quadratic under the thread sanitizer.)
    ASSERT_GE(r.body.size(), huge.size()) << r.cmdid;
    EXPECT_EQ(r.body.compare(r.body.size() - huge.size(), huge.size(), huge), 0) << r.cmdid;
  }
  im_->Uninit();
}

// Every operation before `Init`, after `Uninit` and called twice: a level-4 line or an empty
// result, a report of the not-started code where the operation has one, no request and no file.
TEST_F(ImBadInputTest, EveryOperationOfAnObjectNotStartedSaysSoOrReturnsNothing) {
  struct Op {
    const char* name;
    std::function<void(ZarnImAppInterface*)> call;
    bool says_not_init;
    // What a callback hears of it at once, if anything: the not-started code, or for a join,
    // which has no code, a room it did not find.
    const char* report;
  };
  const ImAppRequest app_request;
  const Op kOps[] = {
      {"StartImLogin", [](ZarnImAppInterface* im) { im->StartImLogin(); }, true, "login -422"},
      {"CancelImLogin", [](ZarnImAppInterface* im) { im->CancelImLogin(); }, false, nullptr},
      {"Cancel", [](ZarnImAppInterface* im) { im->Cancel(IM_CANCEL_TYPE_ALL); }, false, nullptr},
      {"SendAppRequest",
       [&](ZarnImAppInterface* im) { EXPECT_EQ(im->SendAppRequest(app_request, nullptr), 0u); },
       true, nullptr},
      {"CancelAppRequest", [](ZarnImAppInterface* im) { im->CancelAppRequest(5); }, false, nullptr},
      {"InitImContact", [](ZarnImAppInterface* im) { im->InitImContact(); }, true,
       "init-contacts -422"},
      {"GetAllImContact",
       [](ZarnImAppInterface* im) { EXPECT_TRUE(im->GetAllImContact().empty()); }, false, nullptr},
      {"GetContactByZarnimId",
       [](ZarnImAppInterface* im) { EXPECT_EQ(im->GetContactByZarnimId("u1"), ""); }, false,
       nullptr},
      {"DeleteContactByZarnimId", [](ZarnImAppInterface* im) { im->DeleteContactByZarnimId("u1"); },
       true, nullptr},
      {"DeleteAllContacts", [](ZarnImAppInterface* im) { im->DeleteAllContacts(); }, true, nullptr},
      {"UpdateContactAlias", [](ZarnImAppInterface* im) { im->UpdateContactAlias("u1", "a"); },
       true, "alias -422"},
      {"UploadImAvatarFile", [](ZarnImAppInterface* im) { im->UploadImAvatarFile("/nowhere"); },
       true, "avatar -422"},
      {"RefreshImAvatar", [](ZarnImAppInterface* im) { im->RefreshImAvatar("http://x"); }, true,
       "avatar -422"},
      {"GetImProfile",
       [](ZarnImAppInterface* im) {
         zarnim::UserProfileInfo profile;
         EXPECT_TRUE(profile.ParseFromString(im->GetImProfile()));
         EXPECT_EQ(profile.zarnimid(), "");
       },
       true, nullptr},
      {"UpdateImNickname", [](ZarnImAppInterface* im) { im->UpdateImNickname("nick"); }, true,
       "nickname -422"},
      {"AcceptImFriendRequest",
       [](ZarnImAppInterface* im) { im->AcceptImFriendRequest("u1", true); }, true,
       "verify-done -422"},
      {"GetAllUnVerifyRequests",
       [](ZarnImAppInterface* im) { EXPECT_TRUE(im->GetAllUnVerifyRequests().empty()); }, false,
       nullptr},
      {"StartImSync", [](ZarnImAppInterface* im) { im->StartImSync(1, 7); }, true, nullptr},
      {"GetImTicket", [](ZarnImAppInterface* im) { im->GetImTicket(); }, true, "ticket -422"},
      {"GetImPublicAccountQrcode", [](ZarnImAppInterface* im) { im->GetImPublicAccountQrcode(1); },
       true, "qrcode -422"},
      {"SendImTextMsg",
       [](ZarnImAppInterface* im) { EXPECT_EQ(im->SendImTextMsg("u1", "hi"), ""); }, true, nullptr},
      {"SendImIotCmd",
       [](ZarnImAppInterface* im) { EXPECT_EQ(im->SendImIotCmd("u1", "t", "c"), ""); }, true,
       nullptr},
      {"SetVoipAppid", [](ZarnImAppInterface* im) { im->SetVoipAppid("voip"); }, true, nullptr},
      {"CreateImVoipRoom", [](ZarnImAppInterface* im) { im->CreateImVoipRoom("binder"); }, true,
       "create-room -422"},
      {"JoinImVoipRoom", [](ZarnImAppInterface* im) { im->JoinImVoipRoom("g", "u1"); }, true,
       "voip-notify 0"},
      {"HangupImVoip", [](ZarnImAppInterface* im) { im->HangupImVoip("b", 1, "g"); }, true,
       "hangup -422"},
      {"InviteImVoip", [](ZarnImAppInterface* im) { im->InviteImVoip("g", "u1"); }, true,
       "invite -422"},
      {"GetRealUin", [](ZarnImAppInterface* im) { EXPECT_EQ(im->GetRealUin(), 0u); }, false,
       nullptr},
      {"AppAccount", [](ZarnImAppInterface* im) { EXPECT_EQ(im->AppAccount(), nullptr); }, false,
       nullptr},
      {"AppNetwork", [](ZarnImAppInterface* im) { EXPECT_EQ(im->AppNetwork(), nullptr); }, false,
       nullptr},
      {"AppContact", [](ZarnImAppInterface* im) { EXPECT_EQ(im->AppContact(), nullptr); }, false,
       nullptr},
  };
  for (const char* phase : {"before Init", "after Uninit"}) {
    SCOPED_TRACE(phase);
    im_->SetCallback(&reports_);
    const std::vector<std::string> before = zarn_test::TreeListing(dir_.path());
    for (const Op& op : kOps) {
      SCOPED_TRACE(op.name);
      for (int time = 0; time < 2; ++time) {
        zarn_test::CaptureAppender capture(4);
        const std::size_t heard = reports_.Events().size();
        op.call(im_);
        if (op.says_not_init) {
          EXPECT_TRUE(capture.contains(kNotInit));
        }
        // A report comes on the library's thread, after the call: waited for by a login, whose
        // report comes after it on the same looper.
        im_->StartImLogin();
        ASSERT_TRUE(reports_.WaitForCount(heard + (op.report != nullptr ? 2 : 1)));
        std::vector<std::string> events = reports_.Events();
        ASSERT_EQ(events.back(), "login -422");
        events.pop_back();
        ASSERT_EQ(events.size(), heard + (op.report != nullptr ? 1 : 0));
        if (op.report != nullptr) {
          EXPECT_EQ(events.back(), op.report);
        }
      }
    }
    const std::size_t heard = reports_.Events().size();
    Settle();
    EXPECT_EQ(reports_.Events().size(), heard);
    reports_.Clear();
    EXPECT_TRUE(service().Requests(kApp).empty());
    EXPECT_EQ(zarn_test::TreeListing(dir_.path()), before);
    im_->Init(data_);
    im_->Uninit();
  }
}

}  // namespace
