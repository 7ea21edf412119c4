// Pushes, the contact download and the syncs of the IM core object, through libzarn.so's exports
// and the fake service as the server.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qorv/base64.h"
#include "tests/support/account_copy.h"
#include "tests/support/capture_appender.h"
#include "tests/support/env_number.h"
#include "tests/support/event_log.h"
#include "tests/support/file_saves.h"
#include "tests/support/im_callback_recorder.h"
#include "tests/support/im_notify.h"
#include "tests/support/im_replies.h"
#include "tests/support/kept_objects.h"
#include "tests/support/raw_sqlite.h"
#include "tests/support/temp_dir.h"
#include "zarn_im.pb.h"
#include "zarn_im_api.pb.h"
#include "zarn_im_entity.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;
using zarn_network::kFakeErrorNoHandler;

constexpr char kAppA[] = "app-sync-a";
constexpr char kAppB[] = "app-sync-b";
using zarn_test::kImAuthCmdid;
using zarn_test::kImInitCmdid;
using zarn_test::kImProfileCmdid;
using zarn_test::kImSyncCmdid;

// What the application heard, each report as one line of text, in order.
class Recorder : public ZarnImAppCallback, public zarn_test::EventLog<> {
 public:
  void OnInitContactsComplete(int error) override { Add("init " + std::to_string(error)); }
  void OnContactUpdate(int type, const std::string& id, const std::string& contact) override {
    contacts_.Add(contact);
    Add("contact " + std::to_string(type) + " " + id);
  }
  void OnReceiveAppMessage(unsigned int cmdid, const ImAppMessage& message) override {
    Add("app " + std::to_string(cmdid) + " " + std::to_string(message.msgid()) + " " +
        std::to_string(message.createtime()) + " " + std::string(message.body()).substr(0, 16));
  }
  void OnReceiveCertainMessage(unsigned int type, const ParsedImAppMessage& message) override {
    Add("certain " + std::to_string(type) + " " + message.fromzarnimid() + " " + message.content() +
        " " + std::to_string(message.mediatype()) + " " +
        (message.has_createtime() ? "time" : "notime"));
  }
  void OnThingTicketAndQrCodeTimeout() override { Add("ticket-timeout"); }
  void OnAppSessionTimeout() override { Add("session-timeout"); }
  void OnReceiveZarnThirdNotify(unsigned int cmdid, const std::string& body) override {
    Add("third " + std::to_string(cmdid) + " " + body);
  }
  void OnVoipHanguped(const std::string& from, const std::string& openid,
                      const std::string& groupid, int type) override {
    Add("hangup " + from + " " + openid + " " + groupid + " " + std::to_string(type));
  }
  void OnContactVerifyRequestUpdate(const std::string& id, const std::string& request) override {
    zarnim::VerifyUserRequestData data;
    data.ParseFromString(request);
    Add("verify " + id + " " + data.nickname() + " " + data.content() + " " +
        std::to_string(data.opcode()) + " " + std::to_string(data.scene()) + " " +
        data.verifyuserticket() + " " + data.smallheadimgurl() + " " + data.bigheadimgurl());
  }

  using EventLog::Events;
  // The events that begin with one of `prefixes`, in order.
  std::vector<std::string> Events(const std::vector<std::string>& prefixes) const {
    std::vector<std::string> matching;
    for (const std::string& event : Events()) {
      for (const std::string& prefix : prefixes) {
        if (event.rfind(prefix, 0) == 0) {
          matching.push_back(event);
          break;
        }
      }
    }
    return matching;
  }
  // The contacts the contact reports carried, in order.
  std::vector<std::string> ReportedContacts() const { return contacts_.Events(); }

 private:
  zarn_test::EventLog<> contacts_;
};

zarn::CmdItem Cmd(int id, const std::string& body) {
  zarn::CmdItem item;
  item.set_cmdid(id);
  item.set_cmdbuf(body);
  return item;
}

zarn::CmdItem ContactCmd(const std::string& id, const std::string& nickname) {
  zarn::ImModContact contact;
  if (!id.empty()) contact.set_zarnimid(id);
  contact.set_nickname(nickname);
  return Cmd(2, contact.SerializeAsString());
}

zarn::CmdItem AddMsg(unsigned int type, const std::string& from, const std::string& content) {
  zarn::AddMsgCmd command;
  command.set_id(77);
  command.set_fromusername(from);
  command.set_msgtype(type);
  command.set_content(content);
  return Cmd(1, command.SerializeAsString());
}

struct Page {
  int ret = 0;
  unsigned int continue_flag = 0;
  std::vector<zarn::CmdItem> cmds;
  std::string key;
};

std::string InitReply(const Page& page) {
  return zarn_test::ImInitPage(page.cmds, "cur-" + page.key, "max-" + page.key, page.continue_flag,
                               page.ret);
}

std::string SyncReply(const Page& page) {
  return zarn_test::ImSyncPage(page.cmds, page.key, page.continue_flag, page.ret);
}

class ImSyncE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service().Reset();
    a_ = GetImAppInterface(kAppA);
  }
  // The objects stop before what the cases registered with them goes (the recorder and `kept_`
  // are members): a case that fails a wait returns with reports on their way.
  void TearDown() override {
    DestroyImAppInterface(kAppA);
    DestroyImAppInterface(kAppB);
  }
  FakeService& service() { return FakeService::Instance(); }
  std::string CacheDir(const char* appid) { return dir_.path() + "/zarnim_cache/" + appid; }
  std::string AccountKey(const char* appid, const std::string& key) {
    return zarn_test::AccountValue(CacheDir(appid) + "/im_account.ini", key);
  }
  std::vector<std::string> Contacts(const char* appid) {
    zarn_test::RawSqlite db(CacheDir(appid) + "/main.sqlite");
    std::vector<std::string> ids;
    for (auto& row : db.Query("SELECT zarnimid, nickname FROM ContactDB ORDER BY zarnimid")) {
      ids.push_back(row[0] + "=" + qorv::base64_decode(row[1]));
    }
    return ids;
  }
  // Answers the n-th request (from 1) of `cmdid` of `appid` with `page(n)` and keeps the
  // requests' bodies.
  std::shared_ptr<zarn_test::EventLog<>> Serve(const char* appid, unsigned int cmdid,
                                               std::function<Page(std::size_t)> page) {
    auto bodies = std::make_shared<zarn_test::EventLog<>>();
    const bool init = cmdid == kImInitCmdid;
    service().AnswerCmdid(appid, cmdid, [=](const FakeRequest& request) {
      const Page answer = page(bodies->Add(request.body));
      return FakeReply::Response(init ? InitReply(answer) : SyncReply(answer));
    });
    return bodies;
  }
  // Answers with `pages` in turn, the last one repeated.
  std::shared_ptr<zarn_test::EventLog<>> Script(const char* appid, unsigned int cmdid,
                                                std::vector<Page> pages) {
    return Serve(appid, cmdid,
                 [pages](std::size_t n) { return pages[std::min(n, pages.size()) - 1]; });
  }
  void Start(ZarnImAppInterface* im, Recorder* recorder) {
    im->Init(dir_.path());
    im->SetCallback(recorder);
  }
  void Settle() { ASSERT_TRUE(service().WaitIdle()); }

  zarn_test::TempDir dir_;
  ZarnImAppInterface* a_ = nullptr;
  Recorder recorder_;
  zarn_test::KeptObjects kept_;
};

TEST_F(ImSyncE2eTest, ThreePageInitThenSyncFillsTheDatabaseAndStoresTheKeysAfterThePages) {
  auto init = Script(kAppA, kImInitCmdid,
                     {{0, 1, {ContactCmd("u1", "One"), ContactCmd("u2", "Two")}, "p1"},
                      {0, 1, {ContactCmd("u1", "Uno"), zarn_test::ImDeleteContactCmd("u2")}, "p2"},
                      {0, 0, {ContactCmd("u3", "Three"), ContactCmd("", "no id")}, "p3"}});
  auto sync = Script(kAppA, kImSyncCmdid, {{0, 0, {ContactCmd("u4", "Four")}, "sync-key"}});
  Start(a_, &recorder_);
  a_->InitImContact();
  ASSERT_TRUE(recorder_.WaitFor("init"));
  ASSERT_TRUE(recorder_.WaitFor("contact 1 u4"));
  Settle();

  EXPECT_EQ(Contacts(kAppA), (std::vector<std::string>{"u1=Uno", "u3=Three", "u4=Four"}));
  EXPECT_EQ(recorder_.Count("init 0"), 1u);
  EXPECT_EQ(recorder_.Count("contact 2 u1"), 1u);
  EXPECT_EQ(recorder_.Count("contact 3 u2"), 1u);
  EXPECT_EQ(AccountKey(kAppA, "kImKeyZarnImInitComplete"), "true");
  // The sync's key is stored after its page's reports: nothing is reported after it.
  EXPECT_TRUE(service().WaitUntil(
      [&] { return qorv::base64_decode(AccountKey(kAppA, "kImKeyImSyncKey")) == "sync-key"; }));

  // Each page continues from the keys of the one before; the first starts from none.
  ASSERT_EQ(init->Size(), 3u);
  zarn::ImInitRequest first, third;
  ASSERT_TRUE(first.ParseFromString(init->Events().at(0)));
  ASSERT_TRUE(third.ParseFromString(init->Events().at(2)));
  EXPECT_EQ(first.currentsynckey(), "");
  EXPECT_EQ(third.currentsynckey(), "cur-p2");
  EXPECT_EQ(third.maxsynckey(), "max-p2");
  // The sync after the download starts from its last maximum key, with scene 5 and selector 7.
  ASSERT_EQ(sync->Size(), 1u);
  zarn::ImSyncRequest request;
  ASSERT_TRUE(request.ParseFromString(sync->Events().at(0)));
  EXPECT_EQ(request.keybuf(), "max-p3");
  EXPECT_EQ(request.scene(), 5u);
  EXPECT_EQ(request.selector(), 7u);

  // Finished: a second download is answered at once and only syncs.
  a_->InitImContact();
  EXPECT_EQ(recorder_.Count("init 0"), 2u);
  ASSERT_TRUE(service().WaitUntil([&] { return sync->Size() == 2; }));
  EXPECT_EQ(init->Size(), 3u);
  a_->Uninit();
}

// A sync page of additions, a deletion, a change and a message is one change of the store: each
// of its reports comes once the whole page is committed, so that a second connection opened from
// inside the report finds every row of the page there and the deleted one gone, and the reports
// come in the page's order, the message in its place among them.
TEST_F(ImSyncE2eTest, ASyncPageIsReportedOnlyOnceItIsStoredWhole) {
  class StoreReader : public Recorder {
   public:
    explicit StoreReader(std::string db) : db_(std::move(db)) {}
    void OnContactUpdate(int type, const std::string& id, const std::string& contact) override {
      sqlite3* db = nullptr;
      std::string seen = "unreadable";
      sqlite3_stmt* select = nullptr;
      if (sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
          sqlite3_prepare_v2(db,
                             "SELECT count(*), sum(zarnimid = 'u1'), sum(zarnimid = 'n49') "
                             "FROM ContactDB",
                             -1, &select, nullptr) == SQLITE_OK &&
          sqlite3_step(select) == SQLITE_ROW) {
        seen = std::to_string(sqlite3_column_int(select, 0)) + " " +
               std::to_string(sqlite3_column_int(select, 1)) + " " +
               std::to_string(sqlite3_column_int(select, 2));
      }
      sqlite3_finalize(select);
      sqlite3_close(db);
      seen_.Add(seen);
      Recorder::OnContactUpdate(type, id, contact);
    }
    std::vector<std::string> Seen() const { return seen_.Events(); }

   private:
    const std::string db_;
    zarn_test::EventLog<> seen_;
  };
  Script(kAppA, kImInitCmdid, {{0, 0, {ContactCmd("u1", "One"), ContactCmd("u2", "Two")}, "p1"}});
  std::vector<zarn::CmdItem> page;
  for (int i = 0; i < 25; ++i) page.push_back(ContactCmd("n" + std::to_string(10 + i), "New"));
  page.push_back(zarn_test::ImDeleteContactCmd("u1"));
  page.push_back(AddMsg(1, "n10", "hello"));
  page.push_back(ContactCmd("u2", "Changed"));
  for (int i = 25; i < 40; ++i) page.push_back(ContactCmd("n" + std::to_string(10 + i), "New"));
  // The first sync, after the download, brings nothing; the second the page.
  auto sync = Script(kAppA, kImSyncCmdid, {{0, 0, {}, "k1"}, {0, 0, page, "k2"}});
  StoreReader reader(CacheDir(kAppA) + "/main.sqlite");
  Start(a_, &reader);
  a_->InitImContact();
  ASSERT_TRUE(reader.WaitFor("init 0"));
  ASSERT_TRUE(service().WaitUntil([&] { return sync->Size() == 1; }));
  Settle();
  reader.Clear();
  const std::size_t before = reader.Seen().size();
  a_->StartImSync(3, 7);
  ASSERT_TRUE(reader.WaitFor("contact 1 n49"));
  Settle();

  // 2 downloaded, 40 added, 1 deleted: 41 rows, u1 gone, the page's last addition there, from
  // the first report of the page on.
  const std::vector<std::string> seen = reader.Seen();
  ASSERT_EQ(seen.size() - before, 42u);
  for (std::size_t i = before; i < seen.size(); ++i) EXPECT_EQ(seen[i], "41 0 1") << i;
  const std::vector<std::string> events = reader.Events({"contact", "certain"});
  ASSERT_EQ(events.size(), 43u);
  EXPECT_EQ(events[0], "contact 1 n10");
  EXPECT_EQ(events[25], "contact 3 u1");
  EXPECT_EQ(events[26].rfind("certain 1 n10 hello", 0), 0u) << events[26];
  EXPECT_EQ(events[27], "contact 2 u2");
  EXPECT_EQ(events[42], "contact 1 n49");
  a_->Uninit();
}

// The account file is saved only when what it holds changes: a four-page download whose pages
// each bring the same own profile saves it once for the profile, once for the key and once for
// the completion mark, and the sync after it once for its key; a sync that ends at the key it
// started from saves nothing.
TEST_F(ImSyncE2eTest, ADownloadAndASyncSaveTheAccountOnlyWhenItChanges) {
  zarn::ImModUserInfo profile;
  profile.set_nickname("Me");
  profile.set_smallheadimgurl("small");
  profile.set_bigheadimgurl("big");
  const zarn::CmdItem own = Cmd(3, profile.SerializeAsString());
  Script(kAppA, kImInitCmdid,
         {{0, 1, {own, ContactCmd("u1", "One")}, "p1"},
          {0, 1, {own, ContactCmd("u2", "Two")}, "p2"},
          {0, 1, {own, ContactCmd("u3", "Three")}, "p3"},
          {0, 0, {own, ContactCmd("u4", "Four")}, "p4"}});
  auto sync = Script(kAppA, kImSyncCmdid, {{0, 0, {}, "k1"}, {0, 0, {}, "k1"}, {0, 0, {}, "k2"}});
  Start(a_, &recorder_);
  zarn_test::FileSaves saves(CacheDir(kAppA), "im_account.ini");
  a_->InitImContact();
  ASSERT_TRUE(recorder_.WaitFor("init 0"));
  ASSERT_TRUE(service().WaitUntil([&] { return sync->Size() == 1; }));
  ASSERT_TRUE(service().WaitUntil(
      [&] { return qorv::base64_decode(AccountKey(kAppA, "kImKeyImSyncKey")) == "k1"; }));
  Settle();
  EXPECT_EQ(saves.Count(), 4);
  EXPECT_EQ(AccountKey(kAppA, "kImKeyZarnImNickname"), "Me");

  a_->StartImSync(3, 7);
  ASSERT_TRUE(service().WaitUntil([&] { return sync->Size() == 2; }));
  Settle();
  EXPECT_EQ(saves.Count(), 4);
  a_->StartImSync(3, 7);
  ASSERT_TRUE(service().WaitUntil(
      [&] { return qorv::base64_decode(AccountKey(kAppA, "kImKeyImSyncKey")) == "k2"; }));
  Settle();
  EXPECT_EQ(saves.Count(), 5);
  a_->Uninit();
}

// The end of a download is reported where its contacts were, on the request looper, and so
// after them and before anything of the sync that it starts; also to an init that joined the
// download in progress.
TEST_F(ImSyncE2eTest, TheEndOfADownloadIsReportedOnTheLooperOfItsContactsBeforeTheSync) {
  class ThreadRecorder : public ZarnImAppCallback, public zarn_test::ImEventLog {
   public:
    void OnInitContactsComplete(int error) override { Add("init", error); }
    void OnContactUpdate(int type, const std::string& id, const std::string&) override {
      Add("contact", type, id);
    }
  };
  for (const bool joined : {false, true}) {
    SCOPED_TRACE(joined ? "joined" : "alone");
    // A cache of its own for each case, so that each downloads into an empty database.
    const char* appid = joined ? kAppB : kAppA;
    service().Reset();
    service().AnswerCmdid(
        appid, kImInitCmdid,
        FakeReply::Response(InitReply({0, 0, {ContactCmd("u1", "One")}, "p1"})).Held());
    Script(appid, kImSyncCmdid, {{0, 0, {ContactCmd("u4", "Four")}, "sync-key"}});
    zarn_test::CaptureAppender log(1);
    ThreadRecorder& recorder = kept_.Make<ThreadRecorder>();
    ZarnImAppInterface* im = GetImAppInterface(appid);
    im->Init(dir_.path());
    im->SetCallback(&recorder);
    im->InitImContact();
    ASSERT_TRUE(service().WaitForRequests(appid, 1));
    if (joined) {
      im->InitImContact();
      ASSERT_TRUE(service().WaitUntil([&] { return log.contains("init joins the download"); }));
    }
    ASSERT_EQ(service().ReleaseAllHeld(), 1u);
    const std::size_t inits = joined ? 2 : 1;
    ASSERT_TRUE(recorder.WaitFor("init", inits));
    ASSERT_TRUE(recorder.WaitFor("contact", 2));
    Settle();

    const std::vector<zarn_test::ImEvent> events = recorder.Events();
    const std::vector<std::thread::id> threads = recorder.Threads();
    ASSERT_EQ(events.front(), (zarn_test::ImEvent{"contact", 1, "u1"}));
    for (std::size_t i = 1; i <= inits; ++i) {
      EXPECT_EQ(events.at(i), (zarn_test::ImEvent{"init", 0, ""}));
      EXPECT_EQ(threads.at(i), threads.front());
    }
    EXPECT_EQ(events.at(inits + 1).text, "u4");
    EXPECT_EQ(recorder.Count("init"), inits);
    im->Uninit();
    recorder.Release();
  }
}

// Each contact command is read into the command and record of the one before, and its IM id
// moves on into its report: the row, the report (held until the init page is stored, made at
// once by a sync) and the line logged after the store still carry the whole contact, with only
// the fields its own command had.
TEST_F(ImSyncE2eTest, ADownloadedContactIsStoredReportedAndLoggedWhole) {
  // Every field, the texts too long to fit inside a string object.
  zarn::ImModContact full;
  full.set_zarnimid("contact-full-0001@im.example");
  full.set_nickname("Nickname of the first contact");
  full.set_type(3);
  full.set_remark("Remark of the first contact");
  full.set_bigheadimg("https://head.example/big/first-contact");
  full.set_smallheadimg("https://head.example/small/first-contact");
  full.set_source(9);
  full.set_nicknamepyinit("nickname-pyinit-of-the-first");
  full.set_nicknamequanpin("nicknameofthefirstcontact");
  full.set_remarkpyinit("remark-pyinit-of-the-first");
  full.set_remarkquanpin("remarkofthefirstcontact");
  full.set_antispamticket("antispam-ticket-of-the-first-contact");
  full.set_sex(2);
  zarn::ImModContact sparse;
  sparse.set_zarnimid("contact-sparse-0002@im.example");
  sparse.set_nickname("Sparse");
  zarn::ImModContact renamed = full;
  renamed.set_nickname("The first contact, renamed");
  renamed.clear_remark();
  renamed.clear_sex();
  zarn::ImModContact sparse_later = sparse;
  sparse_later.set_remark("A remark that came with the sync");

  // The record each command stands for.
  const auto record = [](const zarn::ImModContact& command) {
    zarnim::Contact contact;
    contact.set_zarnimid(command.zarnimid());
    if (command.has_nickname()) contact.set_nickname(command.nickname());
    if (command.has_type()) contact.set_type(command.type());
    if (command.has_remark()) contact.set_remark(command.remark());
    if (command.has_bigheadimg()) contact.set_bigheadimg(command.bigheadimg());
    if (command.has_smallheadimg()) contact.set_smallheadimg(command.smallheadimg());
    if (command.has_source()) contact.set_source(command.source());
    if (command.has_nicknamepyinit()) contact.set_nicknamepyinit(command.nicknamepyinit());
    if (command.has_nicknamequanpin()) contact.set_nicknamequanpin(command.nicknamequanpin());
    if (command.has_remarkpyinit()) contact.set_remarkpyinit(command.remarkpyinit());
    if (command.has_remarkquanpin()) contact.set_remarkquanpin(command.remarkquanpin());
    if (command.has_antispamticket()) contact.set_antispamticket(command.antispamticket());
    if (command.has_sex()) contact.set_sex(command.sex());
    return contact.SerializePartialAsString();
  };
  const auto cmd = [](const zarn::ImModContact& command) {
    return Cmd(2, command.SerializeAsString());
  };
  Script(kAppA, kImInitCmdid,
         {{0, 1, {cmd(full), cmd(sparse)}, "p1"}, {0, 0, {cmd(renamed)}, "p2"}});
  Script(kAppA, kImSyncCmdid, {{0, 0, {cmd(sparse_later)}, "s"}});
  zarn_test::CaptureAppender log(1);
  Start(a_, &recorder_);
  a_->InitImContact();
  ASSERT_TRUE(recorder_.WaitFor("contact 2 " + sparse.zarnimid()));
  Settle();

  EXPECT_EQ(recorder_.Events({"contact", "init"}),
            (std::vector<std::string>{
                "contact 1 " + full.zarnimid(), "contact 1 " + sparse.zarnimid(),
                "contact 2 " + full.zarnimid(), "init 0", "contact 2 " + sparse.zarnimid()}));
  const std::vector<std::string> reported = recorder_.ReportedContacts();
  const std::vector<std::string> expected = {record(full), record(sparse), record(renamed),
                                             record(sparse_later)};
  ASSERT_EQ(reported.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    zarnim::Contact heard, want;
    ASSERT_TRUE(heard.ParsePartialFromString(reported[i]));
    ASSERT_TRUE(want.ParsePartialFromString(expected[i]));
    EXPECT_EQ(heard.SerializePartialAsString(), want.SerializePartialAsString())
        << i << ": " << heard.zarnimid() << " " << heard.nickname();
  }

  // The rows: names and remarks in Base64, the rest as they came, every column text or number.
  zarn_test::RawSqlite db(CacheDir(kAppA) + "/main.sqlite");
  const std::string columns =
      "SELECT zarnimid, nickname, type, remark, bigheadimg, smallheadimg, source, "
      "nicknamepyinit, nicknamequanpin, remarkpyinit, remarkquanpin, antispamticket, sex, ext1, "
      "ext2, typeof(zarnimid), typeof(nickname), typeof(bigheadimg), typeof(ext1) FROM ContactDB "
      "WHERE zarnimid = ?1";
  const auto b64 = [](const std::string& text) { return qorv::base64_encode(text); };
  EXPECT_EQ(db.Query(columns, {full.zarnimid()}),
            (std::vector<std::vector<std::string>>{
                {full.zarnimid(), b64(renamed.nickname()), "3", "", full.bigheadimg(),
                 full.smallheadimg(), "9", b64(full.nicknamepyinit()), b64(full.nicknamequanpin()),
                 b64(full.remarkpyinit()), b64(full.remarkquanpin()), full.antispamticket(), "0",
                 "", "", "text", "text", "text", "text"}}));
  EXPECT_EQ(db.Query(columns, {sparse.zarnimid()}),
            (std::vector<std::vector<std::string>>{
                {sparse.zarnimid(), b64("Sparse"), "0", b64(sparse_later.remark()), "", "", "0", "",
                 "", "", "", "", "0", "", "", "text", "text", "text", "text"}}));

  // The line after each store names the contact it stored. The sync's is written after its
  // report, which the wait above saw: polled for, within a bound.
  std::vector<std::string> named;
  for (int poll = 0; poll < 2000 && named.size() < 4; ++poll) {
    if (poll > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    named.clear();
    for (const zarn_test::CapturedLine& line : log.lines()) {
      if (line.function == "handleModContact") named.push_back(line.message);
    }
  }
  EXPECT_EQ(named, (std::vector<std::string>{
                       "nickname=" + full.nickname() + " zarnimid=" + full.zarnimid(),
                       "nickname=Sparse zarnimid=" + sparse.zarnimid(),
                       "nickname=" + renamed.nickname() + " zarnimid=" + full.zarnimid(),
                       "nickname=Sparse zarnimid=" + sparse.zarnimid()}));
  a_->Uninit();
}

TEST_F(ImSyncE2eTest, AFailingSecondPageReportsItsCodeAndKeepsTheFirstPage) {
  auto init =
      Script(kAppA, kImInitCmdid, {{0, 1, {ContactCmd("u1", "One")}, "p1"}, {5, 0, {}, "p2"}});
  auto sync = Script(kAppA, kImSyncCmdid, {{0, 0, {}, "k"}});
  Start(a_, &recorder_);
  a_->InitImContact();
  ASSERT_TRUE(recorder_.WaitFor("init"));
  Settle();
  EXPECT_EQ(recorder_.Events().back(), "init 5");
  EXPECT_EQ(Contacts(kAppA), std::vector<std::string>{"u1=One"});
  EXPECT_NE(AccountKey(kAppA, "kImKeyZarnImInitComplete"), "true");
  EXPECT_EQ(AccountKey(kAppA, "kImKeyImSyncKey"), "");
  EXPECT_EQ(sync->Size(), 0u);

  // The next download starts over from no keys.
  a_->InitImContact();
  ASSERT_TRUE(recorder_.WaitFor("init", 2));
  zarn::ImInitRequest again;
  ASSERT_TRUE(again.ParseFromString(init->Events().at(2)));
  EXPECT_EQ(again.currentsynckey(), "");
  a_->Uninit();
}

// An id that is started but not logged in sends its download and its sync all the same, and
// each ends with the transport's code: the download's is reported, the sync's only logged.
TEST_F(ImSyncE2eTest, RunsBeforeTheLoginGoOutAndOnlyTheDownloadReportsItsCode) {
  zarn_test::CaptureAppender log(4);
  Start(a_, &recorder_);
  a_->InitImContact();
  ASSERT_TRUE(recorder_.WaitFor("init"));
  a_->StartImSync(3, 7);
  ASSERT_TRUE(service().WaitUntil(
      [&] { return log.contains("sync ended with " + std::to_string(kFakeErrorNoHandler)); }));
  Settle();
  EXPECT_EQ(recorder_.Events(),
            std::vector<std::string>{"init " + std::to_string(kFakeErrorNoHandler)});
  std::vector<unsigned int> sent;
  for (const FakeRequest& request : service().Requests(kAppA)) sent.push_back(request.cmdid);
  EXPECT_EQ(sent, (std::vector<unsigned int>{kImInitCmdid, kImSyncCmdid}));
  a_->Uninit();
}

// One page holding the user's own profile, the user's own entry, contacts, a deletion and
// commands that are no contact change: applied in order, the own entry never stored.
TEST_F(ImSyncE2eTest, APageAppliesProfileContactsAndDeletionInOrderAndNeverStoresTheOwnId) {
  service().AnswerCmdid(kAppA, kImAuthCmdid, FakeReply::Response(zarn_test::ImAuthReply(7, "me")));
  zarn::ImGetProfileResponse profile_reply;
  profile_reply.mutable_userinfo()->set_nickname("Old");
  profile_reply.mutable_userinfo()->set_smallheadimgurl("http://old-small");
  service().AnswerCmdid(kAppA, kImProfileCmdid,
                        FakeReply::Response(profile_reply.SerializeAsString()));
  zarn::ImModUserInfo own;  // no small avatar: it is cleared
  own.set_uin(7);
  own.set_nickname("New");
  own.set_bigheadimgurl("http://big");
  Script(kAppA, kImInitCmdid,
         {{0,
           0,
           {Cmd(3, own.SerializeAsString()), ContactCmd("me", "Self"), ContactCmd("u1", "One"),
            ContactCmd("u2", "Two"), zarn_test::ImDeleteContactCmd("u1"),
            zarn_test::ImDeleteContactCmd("nobody"), Cmd(5, "x"), Cmd(2, "\xff\xff\xff")},
           "p"}});
  Script(kAppA, kImSyncCmdid, {{0, 0, {}, "k"}});
  Start(a_, &recorder_);
  a_->StartImLogin();
  ASSERT_TRUE(service().WaitUntil(
      [&] { return AccountKey(kAppA, "kImKeyZarnImSmallAvatar") == "http://old-small"; }));
  Settle();
  a_->InitImContact();
  ASSERT_TRUE(recorder_.WaitFor("init"));
  Settle();

  EXPECT_EQ(recorder_.Events({"contact", "init"}),
            (std::vector<std::string>{"contact 1 u1", "contact 1 u2", "contact 3 u1", "init 0"}));
  EXPECT_EQ(Contacts(kAppA), std::vector<std::string>{"u2=Two"});
  EXPECT_EQ(AccountKey(kAppA, "kImKeyZarnImNickname"), "New");
  EXPECT_EQ(AccountKey(kAppA, "kImKeyZarnImSmallAvatar"), "");
  EXPECT_EQ(AccountKey(kAppA, "kImKeyZarnImBigAvatar"), "http://big");
  a_->Uninit();
}

TEST_F(ImSyncE2eTest, EmptyContinuePagesEndTheRunWithAReport) {
  auto init = Script(kAppA, kImInitCmdid, {{0, 1, {}, "p"}});
  Start(a_, &recorder_);
  a_->InitImContact();
  ASSERT_TRUE(recorder_.WaitFor("init"));
  Settle();
  EXPECT_EQ(recorder_.Count("init 0"), 0u);
  EXPECT_LE(init->Size(), 5u);
  EXPECT_NE(AccountKey(kAppA, "kImKeyZarnImInitComplete"), "true");

  // A sync that never ends either lets the next one run.
  auto sync = Script(kAppA, kImSyncCmdid, {{0, 1, {}, "s"}});
  a_->StartImSync(3, 7);
  ASSERT_TRUE(service().WaitUntil([&] { return sync->Size() >= 2; }));
  Settle();
  const std::size_t after_first = sync->Size();
  a_->StartImSync(3, 7);
  ASSERT_TRUE(service().WaitUntil([&] { return sync->Size() > after_first; }));
  a_->Uninit();
}

// A server that keeps asking for more without moving the key on: the run ends after a few such
// pages, a page that moves the key on starts the count again, and what a page brought reaches
// the application once, however often the same request is answered again.
TEST_F(ImSyncE2eTest, SyncPagesThatDoNotMoveTheKeyOnEndTheRunAndAreDeliveredOnce) {
  const auto msg = [](const char* text) { return AddMsg(1, "u1", text); };
  struct Case {
    const char* appid;
    std::vector<Page> pages;  // the last one answers every further request
    std::size_t requests;
    std::vector<std::string> delivered;  // in order, each once
    std::string stored_key;              // empty: the run ends without storing one
  };
  const Case cases[] = {
      {"app-stall-same-key",
       {{0, 1, {msg("m0")}, "a"}, {0, 1, {msg("m1")}, "a"}},
       5,
       {"m0", "m1"},
       ""},
      {"app-stall-moves-on",
       {{0, 1, {msg("m1")}, "a"},
        {0, 1, {msg("m2")}, "a"},
        {0, 1, {msg("m2")}, "a"},
        {0, 1, {msg("m2")}, "a"},
        {0, 1, {msg("m3")}, "b"},
        {0, 1, {msg("m4")}, "b"},
        {0, 1, {msg("m4")}, "b"},
        {0, 1, {msg("m4")}, "b"},
        {0, 0, {msg("m5")}, "c"}},
       9,
       {"m1", "m2", "m3", "m4", "m5"},
       "c"},
      // The last page answers a repeated request and leaves the key: it ends the run, but
      // brings nothing new.
      {"app-stall-last-repeats",
       {{0, 1, {msg("m1")}, "a"}, {0, 1, {msg("m2")}, "a"}, {0, 0, {msg("m2")}, "a"}},
       3,
       {"m1", "m2"},
       "a"},
      // Empty pages bring nothing, whether or not they move the key on.
      {"app-stall-empty",
       {{0, 1, {}, "a"}, {0, 1, {}, "b"}, {0, 1, {}, "c"}, {0, 1, {}, "d"}},
       4,
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appid);
    zarn_test::CaptureAppender log(1);
    Recorder recorder;
    ZarnImAppInterface* im = GetImAppInterface(c.appid);
    auto sync = Script(c.appid, kImSyncCmdid, c.pages);
    Start(im, &recorder);
    im->StartImSync(3, 7);
    ASSERT_TRUE(service().WaitUntil([&] {
      return log.contains("doStartSync: complete") || log.contains("sync ends on continue flag");
    }));
    Settle();
    EXPECT_EQ(sync->Size(), c.requests);
    std::vector<std::string> delivered;
    for (const std::string& event : recorder.Events({"certain 1 u1 "})) {
      delivered.push_back(event.substr(13, 2));
    }
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(recorder.Count("app 1 "), c.delivered.size());
    EXPECT_EQ(qorv::base64_decode(AccountKey(c.appid, "kImKeyImSyncKey")), c.stored_key);
    im->Uninit();
    DestroyImAppInterface(c.appid);
  }
}

// The same for the contact download, which reports how it ended: contacts once, then -413.
TEST_F(ImSyncE2eTest, InitPagesThatDoNotMoveTheKeysOnEndTheDownloadWithAReport) {
  constexpr char kApp[] = "app-stall-init";
  ZarnImAppInterface* im = GetImAppInterface(kApp);
  auto init =
      Script(kApp, kImInitCmdid,
             {{0, 1, {ContactCmd("u1", "One")}, "p"}, {0, 1, {ContactCmd("u2", "Two")}, "p"}});
  auto sync = Script(kApp, kImSyncCmdid, {{0, 0, {}, "k"}});
  Start(im, &recorder_);
  im->InitImContact();
  ASSERT_TRUE(recorder_.WaitFor("init"));
  Settle();
  EXPECT_EQ(recorder_.Events({"contact", "init"}),
            (std::vector<std::string>{"contact 1 u1", "contact 1 u2", "init -413"}));
  EXPECT_EQ(init->Size(), 5u);
  EXPECT_EQ(Contacts(kApp), (std::vector<std::string>{"u1=One", "u2=Two"}));
  EXPECT_NE(AccountKey(kApp, "kImKeyZarnImInitComplete"), "true");
  EXPECT_EQ(sync->Size(), 0u);
  im->Uninit();
  DestroyImAppInterface(kApp);
}

// A server whose keys come round again (A, B, A, B ... or A, B, C, A ...) takes the run back
// where it has been: such pages count as no progress, so the run ends with -413 after a few,
// and what they bring again is not applied or reported again.
TEST_F(ImSyncE2eTest, KeysThatComeRoundAgainEndTheRunAndAreAppliedOnce) {
  struct Case {
    const char* appid;
    unsigned int cmdid;
    std::vector<Page> cycle;  // answered in turn, over and over
    std::size_t requests;
    std::vector<std::string> reported;
  };
  const Case cases[] = {
      {"app-round-init",
       kImInitCmdid,
       {{0, 1, {ContactCmd("u1", "One")}, "A"}, {0, 1, {ContactCmd("u2", "Two")}, "B"}},
       6,
       {"contact 1 u1", "contact 1 u2", "init -413"}},
      {"app-round-sync",
       kImSyncCmdid,
       {{0, 1, {ContactCmd("u1", "One")}, "A"},
        {0, 1, {ContactCmd("u2", "Two")}, "B"},
        {0, 1, {ContactCmd("u3", "Three")}, "C"}},
       7,
       {"contact 1 u1", "contact 1 u2", "contact 1 u3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appid);
    zarn_test::CaptureAppender log(4);
    Recorder recorder;
    ZarnImAppInterface* im = GetImAppInterface(c.appid);
    const std::vector<Page> cycle = c.cycle;
    auto requests =
        Serve(c.appid, c.cmdid, [cycle](std::size_t n) { return cycle[(n - 1) % cycle.size()]; });
    Start(im, &recorder);
    if (c.cmdid == kImInitCmdid) {
      im->InitImContact();
    } else {
      im->StartImSync(3, 7);
    }
    // A download's end is its report; a sync's only its line.
    EXPECT_TRUE(service().WaitUntil([&] {
      return c.cmdid == kImInitCmdid ? recorder.Count("init") > 0
                                     : log.contains("sync ends on continue flag");
    }));
    Settle();
    EXPECT_EQ(requests->Size(), c.requests);
    EXPECT_EQ(recorder.Events({"contact", "init"}), c.reported);
    EXPECT_EQ(AccountKey(c.appid, "kImKeyImSyncKey"), "");
    EXPECT_NE(AccountKey(c.appid, "kImKeyZarnImInitComplete"), "true");
    im->Uninit();
    DestroyImAppInterface(c.appid);
  }
}

// A server that hands out a new key on every page, each with something in it: the run ends at
// its ceiling of pages, the number the README gives, with -413 and a line that says so.
TEST_F(ImSyncE2eTest, ARunThatNeverEndsStopsAtItsCeilingOfPages) {
  constexpr std::size_t kCeiling = 50000;
  for (const unsigned int cmdid : {kImInitCmdid, kImSyncCmdid}) {
    const bool init = cmdid == kImInitCmdid;
    const char* appid = init ? "app-ceiling-init" : "app-ceiling-sync";
    SCOPED_TRACE(appid);
    zarn_test::CaptureAppender log(4);
    Recorder recorder;
    ZarnImAppInterface* im = GetImAppInterface(appid);
    // A command the handlers do not act on: the run's progress without a report per page.
    auto requests = Serve(appid, cmdid, [](std::size_t n) {
      return Page{0, 1, {Cmd(9, "x")}, "key-" + std::to_string(n)};
    });
    Start(im, &recorder);
    if (init) {
      im->InitImContact();
    } else {
      im->StartImSync(3, 7);
    }
    const std::string ends =
        std::string(init ? "init" : "sync") + " ends after " + std::to_string(kCeiling) + " pages";
    EXPECT_TRUE(service().WaitUntil(
        [&] { return log.contains(ends) && (!init || recorder.Count("init") > 0); },
        std::chrono::seconds(120)));
    Settle();
    EXPECT_EQ(requests->Size(), kCeiling);
    EXPECT_EQ(recorder.Events({"init"}),
              init ? std::vector<std::string>{"init -413"} : std::vector<std::string>{});
    EXPECT_EQ(AccountKey(appid, "kImKeyImSyncKey"), "");
    im->Uninit();
    DestroyImAppInterface(appid);
  }
}

TEST_F(ImSyncE2eTest, NewMessageNoticeStartsOneSyncAndNoticesDuringASyncFoldIntoOneMore) {
  auto sync = Script(kAppA, kImSyncCmdid, {{0, 0, {AddMsg(1, "u1", "hi")}, "k1"}});
  Start(a_, &recorder_);
  zarn::ImNotify notice;
  notice.set_selector(5);
  service().PushNotify(kAppA, 3490,
                       zarn_test::ImNotify(kAppA, 0, 3092, notice.SerializeAsString()));
  // The message is reported twice, parsed and raw, one after the other on the library's thread:
  // an idle service says nothing of the second.
  ASSERT_TRUE(recorder_.WaitFor("certain 1"));
  ASSERT_TRUE(recorder_.WaitFor("app 1 "));
  Settle();
  ASSERT_EQ(sync->Size(), 1u);
  zarn::ImSyncRequest request;
  ASSERT_TRUE(request.ParseFromString(sync->Events().at(0)));
  EXPECT_EQ(request.scene(), 1u);
  EXPECT_EQ(request.selector(), 7u);
  EXPECT_EQ(recorder_.Count("certain 1 u1 hi 1 time"), 1u);
  EXPECT_EQ(recorder_.Count("app 1 "), 1u);

  // Notices for another application or user start nothing.
  service().PushNotify(kAppA, 3490,
                       zarn_test::ImNotify(kAppB, 0, 3092, notice.SerializeAsString()));
  service().PushNotify(kAppA, 3490,
                       zarn_test::ImNotify(kAppA, 9, 3092, notice.SerializeAsString()));
  Settle();
  EXPECT_EQ(sync->Size(), 1u);

  // While a page is held, three notices fold into one run after it. The first notice may
  // itself come while the first run is still ending: it then folds into the run that follows.
  service().AnswerCmdid(kAppA, kImSyncCmdid,
                        FakeReply::Response(SyncReply({0, 0, {}, "k2"})).After(1000));
  auto sync_requests = [&] {
    const std::vector<FakeRequest> requests = service().Requests(kAppA);
    return std::count_if(requests.begin(), requests.end(),
                         [](const FakeRequest& r) { return r.cmdid == kImSyncCmdid; });
  };
  service().PushNotify(kAppA, 3490,
                       zarn_test::ImNotify(kAppA, 0, 3092, notice.SerializeAsString()));
  ASSERT_TRUE(service().WaitUntil([&] { return sync_requests() >= 2; }));
  for (int i = 0; i < 3; ++i) {
    service().PushNotify(kAppA, 3490,
                         zarn_test::ImNotify(kAppA, 0, 3092, notice.SerializeAsString()));
  }
  ASSERT_TRUE(service().WaitUntil([&] { return sync_requests() >= 3; }));
  Settle();
  const std::vector<FakeRequest> requests = service().Requests(kAppA);
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const FakeRequest& r) { return r.cmdid == kImSyncCmdid; }),
            3);
  a_->Uninit();
}

// The end of a download hands its waiters what they need before it lets the next run begin:
// a sync that a pushed notice begins on the dispatch looper at that moment starts afresh from
// its own state. ThreadSanitizer reports a handover that still reads the run's state after it.
TEST_F(ImSyncE2eTest, ADownloadsEndRacingSyncsBegunByPushedNoticesLeavesThemTheirOwnRun) {
  Script(kAppA, kImInitCmdid, {{0, 0, {ContactCmd("u1", "One")}, "p1"}});
  Script(kAppA, kImSyncCmdid, {{0, 0, {}, "k1"}});
  zarn::ImNotify notice;
  notice.set_selector(5);
  const std::string pushed = zarn_test::ImNotify(kAppA, 0, 3092, notice.SerializeAsString());
  std::atomic<bool> done{false};
  std::thread pusher([&] {
    while (!done.load()) {
      service().PushNotify(kAppA, 3490, pushed);
      std::this_thread::sleep_for(std::chrono::microseconds(30));
    }
  });
  const unsigned long cycles = zarn_test::EnvNumber("ZARN_HANDOVER_CYCLES", 60);
  for (unsigned long cycle = 1; cycle <= cycles && !HasFatalFailure(); ++cycle) {
    Start(a_, &recorder_);
    a_->InitImContact();
    // Each Uninit sets the download back to not done, so every cycle downloads again.
    EXPECT_TRUE(recorder_.WaitFor("init 0", cycle)) << "cycle " << cycle;
    a_->Uninit();
  }
  done = true;
  pusher.join();
  Settle();
  EXPECT_EQ(recorder_.Count("init "), recorder_.Count("init 0"));
  Start(a_, &recorder_);
  EXPECT_EQ(Contacts(kAppA), std::vector<std::string>{"u1=One"});
  a_->Uninit();
}

TEST_F(ImSyncE2eTest, VoipNoticesAndSubscribedNotices) {
  Recorder& other = kept_.Make<Recorder>();
  Start(a_, &recorder_);
  a_->SetCallback(&other);
  a_->SubscribeNotifyCmdids(reinterpret_cast<unsigned long>(&recorder_), {3092});
  a_->SubscribeNotifyCmdids(reinterpret_cast<unsigned long>(&recorder_), {4800, 4800});

  zarn::ImQuappVoipNotifyHangUpData hangup;
  hangup.set_fromzarnid("from-id");
  hangup.set_fromopenid("open-id");
  hangup.set_groupid("group");
  hangup.set_hanguptype(static_cast<zarn::HangUpType>(2));
  service().PushNotify(kAppA, 3490,
                       zarn_test::ImNotify(kAppA, 0, 3236, hangup.SerializeAsString()));
  service().PushNotify(kAppA, 3490, zarn_test::ImNotify(kAppA, 0, 3155, "not parsed"));
  service().PushNotify(kAppA, 3490, zarn_test::ImNotify(kAppA, 0, 4800, "third-body"));
  service().PushNotify(kAppA, 3490, zarn_test::ImNotify(kAppA, 0, 3236, "\xff\xff"));
  ASSERT_TRUE(recorder_.WaitFor("third", 2));
  Settle();
  EXPECT_EQ(other.Events(), std::vector<std::string>{"hangup from-id open-id group 2"});
  // Listed twice, reported twice; the 3092 subscription was replaced and never fires anyway.
  EXPECT_EQ(recorder_.Count("third 4800 third-body"), 2u);
  EXPECT_EQ(recorder_.Count("hangup from-id open-id group 2"), 1u);

  // 3235 asks the core object to join the room: the room request goes out.
  zarn::ImQuappVoipNotifyData room;
  room.set_groupid("g1");
  room.set_fromzarnimid("caller");
  service().PushNotify(kAppA, 3490, zarn_test::ImNotify(kAppA, 0, 3235, room.SerializeAsString()));
  Settle();
  a_->Uninit();
}

TEST_F(ImSyncE2eTest, PushedIotMessageAndSessionTimeout) {
  Start(a_, &recorder_);
  zarn::MsgIotAppMsg iot;
  iot.set_appid(kAppA);
  iot.set_uin(0);
  iot.set_appbody("payload");
  zarn::AddMsgCmd command;
  command.set_id(42);
  command.set_msgtype(10004);
  command.set_createtime(1234);
  command.set_content(iot.SerializeAsString());
  constexpr auto kAll = zarn_network::FakePushFilter::kAll;
  service().PushSyncMessage(kAppA, 1, command.SerializeAsString(), kAll);
  iot.set_appid(kAppB);
  command.set_content(iot.SerializeAsString());
  service().PushSyncMessage(kAppA, 1, command.SerializeAsString(), kAll);
  service().PushSyncMessage(kAppA, 1, "\xff\xff\xff", kAll);
  service().PushSyncMessage(kAppA, 2, "x", kAll);
  service().AppSessionTimeout(kAppA);
  ASSERT_TRUE(recorder_.WaitFor("session-timeout"));
  Settle();
  EXPECT_EQ(recorder_.Events(),
            (std::vector<std::string>{"app 0 42 1234 payload", "session-timeout"}));

  // After Uninit pushes reach nobody.
  a_->Uninit();
  a_->SetCallback(&recorder_);
  service().PushSyncMessage(kAppA, 1, command.SerializeAsString(),
                            zarn_network::FakePushFilter::kAll);
  Settle();
  EXPECT_EQ(recorder_.Events().size(), 2u);
}

TEST_F(ImSyncE2eTest, SyncMessagesByTypeAndTicketExpiry) {
  Script(kAppA, kImSyncCmdid,
         {{0,
           0,
           {AddMsg(2, "u2", "img"), AddMsg(10005, "s", "x SdkRefreshTicket"),
            AddMsg(10005, "s", "other"), AddMsg(10002, "s", "ctl"), AddMsg(10004, "s", "iot"),
            Cmd(1, "\xff\xff\xff"), Cmd(9, "x")},
           "k"}});
  Start(a_, &recorder_);
  a_->StartImSync(3, 7);
  ASSERT_TRUE(recorder_.WaitFor("app 1 ", 6));
  Settle();
  EXPECT_EQ(recorder_.Count("certain 2 u2 img 2 time"), 1u);
  EXPECT_EQ(recorder_.Count("ticket-timeout"), 1u);
  EXPECT_EQ(recorder_.Count("certain 10002 s ctl 0 time"), 1u);
  EXPECT_EQ(recorder_.Count("certain"), 2u);
  a_->Uninit();
}

TEST_F(ImSyncE2eTest, VerificationRequestsFromXml) {
  const std::string full =
      "<msg fromusername=\"u9\" fromnickname=\"A &amp; B\" content=\"hello\" "
      "bigheadimgurl=\"http://b\" smallheadimgurl=\"http://s\" opcode=\"12abc\" scene=\"x\" "
      "ticket=\"t-1\"><child/></msg>";
  const std::string replacing = "<msg fromusername=\"u9\" ticket=\"t-2\" opcode=\" 3\"/>";
  Script(kAppA, kImSyncCmdid,
         {{0,
           0,
           {AddMsg(13, "u9", full), AddMsg(13, "u9", "not xml <"), AddMsg(13, "u9", ""),
            AddMsg(13, "u9", "<Msg fromusername=\"u8\" ticket=\"t\"/>"),
            AddMsg(13, "u9", "<msg fromusername=\"u7\"/>"), AddMsg(13, "u9", "<msg ticket=\"t\"/>"),
            AddMsg(13, "u9", replacing)},
           "k"}});
  Start(a_, &recorder_);
  a_->StartImSync(3, 7);
  ASSERT_TRUE(recorder_.WaitFor("app 1 ", 7));
  Settle();
  EXPECT_EQ(recorder_.Count("verify "), 2u);
  EXPECT_EQ(recorder_.Count("verify u9 A & B hello 12 0 t-1 http://s http://b"), 1u);
  // Missing attributes read as empty text and 0.
  EXPECT_EQ(recorder_.Count("verify u9   3 0 t-2  "), 1u);
  zarn_test::RawSqlite db(CacheDir(kAppA) + "/main.sqlite");
  EXPECT_EQ(db.Query("SELECT zarnimid FROM verfiycontactInfoDB").size(), 1u);
  a_->Uninit();
}

TEST_F(ImSyncE2eTest, TwoIdsSyncingAtOnceKeepTheirKeysAndContactsApart) {
  Recorder recorder_b;
  ZarnImAppInterface* b = GetImAppInterface(kAppB);
  auto sync_a =
      Script(kAppA, kImSyncCmdid, {{0, 1, {ContactCmd("a1", "A")}, "a-1"}, {0, 0, {}, "a-2"}});
  auto sync_b =
      Script(kAppB, kImSyncCmdid, {{0, 1, {ContactCmd("b1", "B")}, "b-1"}, {0, 0, {}, "b-2"}});
  Start(a_, &recorder_);
  Start(b, &recorder_b);
  a_->StartImSync(3, 7);
  b->StartImSync(3, 7);
  ASSERT_TRUE(service().WaitUntil([&] {
    return AccountKey(kAppA, "kImKeyImSyncKey") == qorv::base64_encode("a-2") &&
           AccountKey(kAppB, "kImKeyImSyncKey") == qorv::base64_encode("b-2");
  }));
  Settle();
  EXPECT_EQ(Contacts(kAppA), std::vector<std::string>{"a1=A"});
  EXPECT_EQ(Contacts(kAppB), std::vector<std::string>{"b1=B"});
  EXPECT_EQ(qorv::base64_decode(AccountKey(kAppA, "kImKeyImSyncKey")), "a-2");
  EXPECT_EQ(qorv::base64_decode(AccountKey(kAppB, "kImKeyImSyncKey")), "b-2");
  zarn::ImSyncRequest second_b;
  ASSERT_TRUE(second_b.ParseFromString(sync_b->Events().at(1)));
  EXPECT_EQ(second_b.keybuf(), "b-1");
  EXPECT_EQ(recorder_.Count("contact 1 b1"), 0u);
  EXPECT_EQ(recorder_b.Count("contact 1 b1"), 1u);
  a_->Uninit();
  b->Uninit();
}

TEST_F(ImSyncE2eTest, UninitStopsARunWithAPageInFlight) {
  service().AnswerCmdid(
      kAppA, kImInitCmdid,
      FakeReply::Response(InitReply({0, 1, {ContactCmd("u1", "x")}, "p"})).After(200));
  Start(a_, &recorder_);
  a_->InitImContact();
  ASSERT_TRUE(service().WaitForRequests(1));
  a_->Uninit();
  Settle();
  EXPECT_TRUE(recorder_.Events().empty());
}

// A contact database that cannot be read does not leave the application id without one: Init
// keeps the file aside, says so, and the download fills a fresh file.
TEST_F(ImSyncE2eTest, AnUnreadableDatabaseIsKeptAsideAndTheDownloadFillsAFreshOne) {
  namespace fs = std::filesystem;
  fs::create_directories(CacheDir(kAppA));
  const std::string damaged(4096, '\x5a');
  std::ofstream(CacheDir(kAppA) + "/main.sqlite", std::ios::binary) << damaged;
  Script(kAppA, kImInitCmdid, {{0, 0, {ContactCmd("u1", "One")}, "p1"}});
  zarn_test::CaptureAppender log(4);
  Start(a_, &recorder_);
  a_->InitImContact();
  ASSERT_TRUE(recorder_.WaitFor("init"));
  Settle();

  std::vector<std::string> aside;
  for (const auto& entry : fs::directory_iterator(CacheDir(kAppA))) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("main.sqlite.unreadable-", 0) == 0) aside.push_back(entry.path().string());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(zarn_test::ReadFile(aside[0]), damaged);
  EXPECT_TRUE(
      log.contains("main.sqlite is unreadable (file is not a database): kept as " + aside[0]));
  EXPECT_EQ(recorder_.Count("init 0"), 1u);
  EXPECT_EQ(Contacts(kAppA), std::vector<std::string>{"u1=One"});
}

}  // namespace
