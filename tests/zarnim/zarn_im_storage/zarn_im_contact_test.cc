// The contact manager on the fake service and the test clock: its queues, their delays and
// retries, the database effects and the reports.

#include "zarnim/zarn_im_storage/zarn_im_contact.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/zarn_result_codes.h"
#include "tests/support/alloc_window.h"
#include "tests/support/capture_appender.h"
#include "tests/support/event_log.h"
#include "tests/support/im_contact_db.h"
#include "tests/support/im_replies.h"
#include "tests/support/im_request_fixture.h"
#include "tests/support/raw_sqlite.h"
#include "tests/support/sqlite_fault_vfs.h"
#include "tests/support/sys_fault.h"
#include "tests/support/test_clock.h"
#include "tests/support/wait_ceiling.h"
#include "zarn_im.pb.h"
#include "zarndev/qorv/zarn_redelivery.h"
#include "zarnim/zarn_im_storage/zarn_im_db_manager.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_test::Db;
using zarn_test::MakeContact;

using zarn_test::kImAcceptCmdid;
using zarn_test::kImOplogCmdid;

// One server request as the queues sent it: what, for whom, and when on the test clock.
struct Sent {
  std::string what;  // "delete", "alias" or "accept"
  std::string id;
  std::string detail;  // the alias, or the ticket
  std::uint64_t at;
};

// What the application heard, as text.
class Heard : public zarn_test::EventLog<> {
 public:
  ZarnImContact::Reports Reports() {
    ZarnImContact::Reports reports;
    reports.contact_update = [this](const ZarnImContact::ContactReport* page, std::size_t count) {
      ++contact_steps;
      for (std::size_t i = 0; i < count; ++i) {
        zarnim::Contact c;
        c.ParsePartialFromString(page[i].contact);
        Add("update " + std::to_string(page[i].type) + " " + page[i].zarnimid + " " + c.zarnimid());
      }
    };
    reports.update_contact_alias = [this](int error, const std::string& id,
                                          const std::string& alias) {
      Add("alias " + std::to_string(error) + " " + id + " " + alias);
    };
    reports.contact_verify_request_update = [this](const std::string& id, const std::string& r) {
      zarnim::VerifyUserRequestData request;
      request.ParsePartialFromString(r);
      Add("request " + id + " " + request.verifyuserticket());
    };
    reports.handle_contact_verify_request_complete = [this](const std::string& id, int error) {
      if (during_verify_) during_verify_(id);
      Add("verified " + id + " " + std::to_string(error));
    };
    return reports;
  }
  std::function<void(const std::string&)> during_verify_;
  // The steps in which contact reports reached the application.
  int contact_steps = 0;
};

class ZarnImContactTest : public zarn_test::ImUnitTest {
 protected:
  void SetUp() override {
    ImUnitTest::SetUp();
    // Before the database opens, so that its connection sees the store faults of a test.
    zarn_test::InstallSqliteFaultVfs();
    ASSERT_TRUE(Db()->initDb(db_path_));
    service().AnswerCmdid(kAppId, kImOplogCmdid, [this](const FakeRequest& r) {
      zarn::ImOplogRequest request;
      request.ParseFromString(r.body);
      Sent sent{"", "", "", clock_.now()};
      if (request.type() == 4) {
        zarn::DelContactOplog entry;
        entry.ParseFromString(request.buf());
        sent = Sent{"delete", entry.zarnimid(), "", clock_.now()};
      } else if (request.type() == 3) {
        zarn::ModContactRemarkOplog entry;
        entry.ParseFromString(request.buf());
        sent = Sent{"alias", entry.zarnimid(), entry.remark(), clock_.now()};
      }
      return Answer(sent);
    });
    service().AnswerCmdid(kAppId, kImAcceptCmdid, [this](const FakeRequest& r) {
      zarn::ImAcceptFriendRequestRequest request;
      request.ParseFromString(r.body);
      return Answer(Sent{"accept", request.zarnimid(), request.verifyticket(), clock_.now()});
    });
    contact_ = std::make_unique<ZarnImContact>(&network_, &account_, db_path_, heard_.Reports());
  }
  void TearDown() override {
    contact_.reset();
    Settle();
    Db()->unInitDb(db_path_);
  }

  // The server's code for the nth request (from 1) of `what` for `id`; 0 unless set.
  void Codes(const std::string& what, const std::string& id, std::vector<int> codes) {
    std::lock_guard<std::mutex> lock(mutex_);
    codes_[what + " " + id] = std::move(codes);
  }
  FakeReply Answer(const Sent& sent) {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(sent);
    std::vector<int>& codes = codes_[sent.what + " " + sent.id];
    int code = 0;
    if (!codes.empty()) {
      code = codes.front();
      if (codes.size() > 1) codes.erase(codes.begin());
    }
    zarn::ImOplogResponse response;  // both responses are a header only
    response.mutable_baseresponse()->set_ret(code);
    return FakeReply::Response(response.SerializeAsString());
  }
  std::vector<Sent> SentList() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  // The times on the test clock of the requests of `what` for `id`, relative to `start`.
  std::vector<std::uint64_t> Times(const std::string& what, const std::string& id) {
    std::vector<std::uint64_t> times;
    for (const Sent& sent : SentList()) {
      if (sent.what == what && sent.id == id) times.push_back(sent.at - start_);
    }
    return times;
  }
  // Lets every chain that is due finish: request, reply, continuation, completion.
  void Run() {
    for (int round = 0; round < 3; ++round) Settle();
  }
  // Moves the clock in steps of one second, letting what falls due run at each.
  void AdvanceSeconds(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock_.advance(1000);
      Run();
    }
  }
  void Store(const std::string& id) {
    ASSERT_TRUE(Db()->addContactToDB(db_path_, MakeContact(id)));
  }
  bool Stored(const std::string& id) { return Db()->isContactExsit(db_path_, id); }
  void StoreRequest(const std::string& id, const std::string& ticket) {
    ASSERT_TRUE(contact_->addContactVerify(2, 30, id, "nick", "s", "b", ticket, "hello"));
  }
  bool RequestStored(const std::string& id) {
    zarnim::VerifyUserRequestData out;
    return Db()->getVerifyContactItemByZarnimId(db_path_, id, out);
  }
  // Makes the store refuse `op` ("UPDATE" or "DELETE") of the contact `id`, as a full disk
  // would, until `Accept` drops the refusal.
  void Refuse(const std::string& op, const std::string& id) {
    zarn_test::RawSqlite(db_path_).Exec("CREATE TRIGGER refuse_" + op + "_" + id + " BEFORE " + op +
                                        " ON ContactDB WHEN OLD.zarnimid = '" + id +
                                        "' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  void Accept(const std::string& op, const std::string& id) {
    zarn_test::RawSqlite(db_path_).Exec("DROP TRIGGER refuse_" + op + "_" + id);
  }
  // The same for forgetting the friend request of `id`.
  void RefuseForget(const std::string& id) {
    zarn_test::RawSqlite(db_path_).Exec("CREATE TRIGGER refuse_forget_" + id +
                                        " BEFORE DELETE ON verfiycontactInfoDB WHEN "
                                        "OLD.zarnimid = '" +
                                        id + "' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  void AcceptForget(const std::string& id) {
    zarn_test::RawSqlite(db_path_).Exec("DROP TRIGGER refuse_forget_" + id);
  }

  zarn_test::ScopedManualClock clock_;
  std::uint64_t start_ = clock_.now();
  const std::string db_path_ = dir_.file("main.sqlite");
  Heard heard_;
  std::unique_ptr<ZarnImContact> contact_;
  std::mutex mutex_;  // guards sent_ and codes_
  std::vector<Sent> sent_;
  std::map<std::string, std::vector<int>> codes_;
};

TEST_F(ZarnImContactTest, DeletesGoToTheServerFirstTwoSecondsApartAndTwiceIsSkipped) {
  Store("a");
  Store("b");
  contact_->deleteContactByZarnimId("a");
  contact_->deleteContactByZarnimId("a");
  contact_->deleteContactByZarnimId("b");
  Run();
  EXPECT_EQ(Times("delete", "a"), std::vector<std::uint64_t>{0});
  EXPECT_FALSE(Stored("a"));
  EXPECT_TRUE(Stored("b"));
  EXPECT_EQ(heard_.Events(), std::vector<std::string>{"update 3 a a"});
  // The second "a" finds nothing 2 s later: no request, no report; "b" follows 2 s after it.
  AdvanceSeconds(6);
  EXPECT_EQ(Times("delete", "a"), std::vector<std::uint64_t>{0});
  EXPECT_EQ(Times("delete", "b"), std::vector<std::uint64_t>{4000});
  EXPECT_FALSE(Stored("b"));
  EXPECT_EQ(heard_.Events(), (std::vector<std::string>{"update 3 a a", "update 3 b b"}));
}

TEST_F(ZarnImContactTest, ADeleteFailingFourTimesIsDroppedAndTheNextStartsAtZero) {
  Store("a");
  Store("b");
  Store("c");
  Codes("delete", "a", {5});
  Codes("delete", "b", {5, 5, 5, 0});
  contact_->deleteAllSvrContact();
  Run();
  AdvanceSeconds(30);
  EXPECT_EQ(Times("delete", "a"), (std::vector<std::uint64_t>{0, 2000, 4000, 6000}));
  // "b" fails three times and still gets its fourth attempt.
  EXPECT_EQ(Times("delete", "b"), (std::vector<std::uint64_t>{8000, 10000, 12000, 14000}));
  EXPECT_EQ(Times("delete", "c"), std::vector<std::uint64_t>{16000});
  EXPECT_TRUE(Stored("a"));
  EXPECT_FALSE(Stored("b"));
  EXPECT_FALSE(Stored("c"));
  EXPECT_EQ(heard_.Events(), (std::vector<std::string>{"update 3 b b", "update 3 c c"}));
}

// An alias that keeps failing, at the server or in the store once the server took it, is tried
// again like a failed request, then reported once with its failure, the remark unchanged; the
// changes behind it still run. No contact update is made for an alias; an alias of an unknown
// contact changes nothing.
TEST_F(ZarnImContactTest, AnAliasIsWrittenAfterTheServerAndAFailingOneIsReportedOnce) {
  struct Case {
    const char* name;
    bool store_refuses;  // else the server does
    int code;
  };
  const Case kCases[] = {
      {"the server refuses", false, 7},
      {"the store refuses", true, kZarnImErrNotStored},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = c.store_refuses ? "2" : "1";
    const std::string a = "a" + suffix;
    const std::string b = "b" + suffix;
    const std::string nobody = "nobody" + suffix;
    heard_.Clear();
    start_ = clock_.now();
    Store(a);
    Store(b);
    if (c.store_refuses) {
      Refuse("UPDATE", a);
    } else {
      Codes("alias", a, {c.code});
    }
    contact_->updateContactAlias(a, "Al");
    contact_->updateContactAlias(b, "Bo");
    contact_->updateContactAlias(nobody, "No");
    Run();
    AdvanceSeconds(20);
    EXPECT_EQ(Times("alias", a), (std::vector<std::uint64_t>{0, 2000, 4000, 6000}));
    EXPECT_EQ(Times("alias", b), std::vector<std::uint64_t>{8000});
    EXPECT_TRUE(Times("alias", nobody).empty());
    EXPECT_EQ(SentList().back().detail, "Bo");
    zarnim::Contact stored_a;
    zarnim::Contact stored_b;
    ASSERT_TRUE(contact_->getContact(a, stored_a));
    ASSERT_TRUE(contact_->getContact(b, stored_b));
    EXPECT_EQ(stored_a.remark(), "");
    EXPECT_EQ(stored_b.remark(), "Bo");
    EXPECT_EQ(heard_.Events(),
              (std::vector<std::string>{"alias " + std::to_string(c.code) + " " + a + " Al",
                                        "alias 0 " + b + " Bo", "alias 0 " + nobody + " No"}));
  }
}

TEST_F(ZarnImContactTest, WithoutItsDatabaseAnAliasIsNotSentAndReportedAsNotStored) {
  ZarnImContact unopened(&network_, &account_, dir_.file("unopened.sqlite"), heard_.Reports());
  unopened.updateContactAlias("a", "Al");
  Run();
  AdvanceSeconds(10);
  EXPECT_TRUE(SentList().empty());
  EXPECT_EQ(heard_.Events(),
            std::vector<std::string>{"alias " + std::to_string(kZarnImErrNotStored) + " a Al"});
}

// A deletion the server took but the store could not is not done: it is tried again (sent
// again, which changes nothing on the server) and reported once the contact is gone from the
// store; one the store keeps refusing is given up, the contact still stored and nothing said.
TEST_F(ZarnImContactTest, ADeletionTheStoreCannotTakeIsTriedAgainAndReportedOnceStored) {
  Store("a");
  Store("b");
  Refuse("DELETE", "a");
  Refuse("DELETE", "b");
  zarn_test::CaptureAppender log(4);
  contact_->deleteContactByZarnimId("a");
  contact_->deleteContactByZarnimId("b");
  Run();
  AdvanceSeconds(2);
  EXPECT_EQ(Times("delete", "a"), (std::vector<std::uint64_t>{0, 2000}));
  EXPECT_TRUE(heard_.Events().empty());
  Accept("DELETE", "a");  // the disk has room again
  AdvanceSeconds(20);
  EXPECT_EQ(Times("delete", "a"), (std::vector<std::uint64_t>{0, 2000, 4000}));
  EXPECT_EQ(Times("delete", "b"), (std::vector<std::uint64_t>{6000, 8000, 10000, 12000}));
  EXPECT_FALSE(Stored("a"));
  EXPECT_TRUE(Stored("b"));
  EXPECT_EQ(heard_.Events(), std::vector<std::string>{"update 3 a a"});
  EXPECT_TRUE(log.contains("deleting b given up after 4 attempts"));
}

// A sync page may change or delete the contact while its alias request is in flight: the
// accepted alias lands on what is stored then, not on the copy read before the request.
// A deletion the server confirmed whose commit then failed to sync its folder is in the file
// though the store reported it failed: the retry finds the contact gone and reports the
// deletion then, once, without asking the server again.
TEST_F(ZarnImContactTest, AConfirmedDeletionStoredDespiteAFailedFolderSyncIsReportedOnce) {
  Store("a");
  heard_.Clear();
  {
    zarn_test::ScopedSqliteFault fault(zarn_test::SqliteFile::kJournal,
                                       zarn_test::SqliteOp::kDirSync);
    contact_->deleteContactByZarnimId("a");
    Run();
    EXPECT_EQ(fault.failures(), 1);
  }
  EXPECT_FALSE(Stored("a"));
  EXPECT_TRUE(heard_.Events().empty());
  AdvanceSeconds(10);
  EXPECT_EQ(Times("delete", "a"), std::vector<std::uint64_t>{0});
  EXPECT_EQ(heard_.Events(), std::vector<std::string>{"update 3 a a"});
}

TEST_F(ZarnImContactTest, AnAcceptedAliasKeepsWhatASyncChangedMeanwhile) {
  struct Case {
    const char* name;
    bool deleted;  // the sync deletes the contact instead of changing it
  };
  const Case kCases[] = {{"changed", false}, {"deleted", true}};
  service().AnswerCmdid(kAppId, kImOplogCmdid, [this](const FakeRequest&) {
    zarn::ImOplogResponse response;
    Answer(Sent{"alias", "a", "", clock_.now()});
    return FakeReply::Response(response.SerializeAsString()).Held();
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Store("a");
    heard_.Clear();
    const std::size_t sent = SentList().size();
    contact_->updateContactAlias("a", "Al");
    Run();
    ASSERT_EQ(SentList().size(), sent + 1);
    zarnim::Contact changed = MakeContact("a");
    changed.set_nickname("Uno");
    changed.set_bigheadimg("big");
    if (c.deleted) {
      ASSERT_TRUE(contact_->deleteContactLocally("a"));
    } else {
      ASSERT_TRUE(contact_->updateContact("a", zarnim::Contact(changed), nullptr));
    }
    ASSERT_EQ(service().ReleaseAllHeld(), 1u);
    Run();
    EXPECT_EQ(heard_.Events().back(), "alias 0 a Al");
    zarnim::Contact stored;
    if (c.deleted) {
      EXPECT_FALSE(contact_->getContact("a", stored));
      continue;
    }
    ASSERT_TRUE(contact_->getContact("a", stored));
    EXPECT_EQ(stored.nickname(), "Uno");
    EXPECT_EQ(stored.bigheadimg(), "big");
    EXPECT_EQ(stored.remark(), "Al");
    ASSERT_TRUE(contact_->deleteContactLocally("a"));
  }
}

TEST_F(ZarnImContactTest, AcceptingWaitsTwoSecondsAndForgetsTheRequestOnSuccess) {
  StoreRequest("x", "ticket-x");
  heard_.Clear();
  contact_->startVerifyContact("nobody", true);
  EXPECT_EQ(heard_.Events(), std::vector<std::string>{"verified nobody -1"});
  contact_->startVerifyContact("x", true);
  AdvanceSeconds(1);
  EXPECT_TRUE(SentList().empty());
  AdvanceSeconds(1);
  ASSERT_EQ(Times("accept", "x"), std::vector<std::uint64_t>{2000});
  EXPECT_EQ(SentList()[0].detail, "ticket-x");
  EXPECT_FALSE(RequestStored("x"));
  EXPECT_EQ(heard_.Events(), (std::vector<std::string>{"verified nobody -1", "verified x 0"}));
}

// An accepted request that the store cannot forget is not reported done while it is listed: its
// retry only forgets it, without accepting again, and reports it done then; one that can never
// be forgotten is reported as not stored, and stays listed, to be accepted again.
TEST_F(ZarnImContactTest, AnAcceptedRequestIsReportedDoneOnlyOnceForgotten) {
  struct Case {
    const char* name;
    int forgettable_after_s;  // from the acceptance; 0: never
    std::vector<std::string> heard;
    bool listed;
  };
  const Case kCases[] = {
      {"forgotten at the first retry", 3, {"verified x 0"}, false},
      {"never forgotten", 0, {"verified x -414"}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.clear();
    }
    start_ = clock_.now();
    StoreRequest("x", "ticket-x");
    heard_.Clear();
    RefuseForget("x");
    contact_->startVerifyContact("x", true);
    AdvanceSeconds(2);
    ASSERT_EQ(Times("accept", "x"), std::vector<std::uint64_t>{2000});
    EXPECT_TRUE(RequestStored("x"));
    EXPECT_TRUE(heard_.Events().empty());
    if (c.forgettable_after_s != 0) {
      AdvanceSeconds(c.forgettable_after_s - 2);
      AcceptForget("x");
    }
    AdvanceSeconds(200);
    EXPECT_EQ(Times("accept", "x"), std::vector<std::uint64_t>{2000});
    EXPECT_EQ(heard_.Events(), c.heard);
    EXPECT_EQ(RequestStored("x"), c.listed);
    if (c.forgettable_after_s == 0) AcceptForget("x");
    ASSERT_TRUE(Db()->deleteAllVerifyContacts(db_path_));
  }
}

// A page whose batch cannot begin (the file's lock fails) stores none of its changes and reports
// none, its writes each failing rather than committing alone; its notice is still made.
TEST_F(ZarnImContactTest, APageWhoseBatchCannotBeginStoresAndReportsNothing) {
  Store("c");
  heard_.Clear();
  const unsigned long failures = contact_->storeFailures();
  int noticed = 0;
  {
    std::optional<zarn_test::ScopedSqliteFault> fault(std::in_place, zarn_test::SqliteFile::kMainDb,
                                                      zarn_test::SqliteOp::kLock);
    ZarnImContact::Batch batch(contact_.get());
    fault.reset();
    EXPECT_FALSE(contact_->addContact(MakeContact("a")));
    EXPECT_FALSE(contact_->deleteContactLocally("c"));
    EXPECT_FALSE(contact_->addContactVerify(2, 30, "v", "nick", "s", "b", "ticket-v", "hi"));
    contact_->tellNotice([&noticed] { ++noticed; });
    EXPECT_FALSE(batch.commit());
  }
  EXPECT_GT(contact_->storeFailures(), failures);
  EXPECT_TRUE(heard_.Events().empty());
  EXPECT_EQ(noticed, 1);
  EXPECT_FALSE(Stored("a"));
  EXPECT_TRUE(Stored("c"));
  EXPECT_FALSE(RequestStored("v"));
  // The page, come again, is stored whole and reported as new.
  {
    ZarnImContact::Batch batch(contact_.get());
    EXPECT_TRUE(contact_->addContact(MakeContact("a")));
    EXPECT_TRUE(contact_->deleteContactLocally("c"));
    EXPECT_TRUE(batch.commit());
  }
  EXPECT_EQ(heard_.Events(), (std::vector<std::string>{"update 1 a a", "update 3 c "}));
}

TEST_F(ZarnImContactTest, RefusingForgetsTheRequestWithoutServerOrReport) {
  StoreRequest("x", "t");
  heard_.Clear();
  contact_->startVerifyContact("x", false);
  AdvanceSeconds(5);
  EXPECT_FALSE(RequestStored("x"));
  EXPECT_TRUE(SentList().empty());
  EXPECT_TRUE(heard_.Events().empty());
}

// The request is forgotten before the report, which is the last thing done: a callback that
// stops the object (closing the database) must not bring it back.
TEST_F(ZarnImContactTest, ARefusalIsForgottenBeforeItIsReportedAndNotRetried) {
  StoreRequest("x", "t");
  heard_.Clear();
  Codes("accept", "x", {-2});
  std::vector<bool> stored_during;
  heard_.during_verify_ = [&](const std::string& id) {
    stored_during.push_back(RequestStored(id));
  };
  contact_->startVerifyContact("x", true);
  AdvanceSeconds(120);
  EXPECT_EQ(Times("accept", "x"), std::vector<std::uint64_t>{2000});
  EXPECT_EQ(stored_during, std::vector<bool>{false});
  EXPECT_FALSE(RequestStored("x"));
  EXPECT_EQ(heard_.Events(), std::vector<std::string>{"verified x -2"});
}

TEST_F(ZarnImContactTest, AFailingAcceptanceFollowsItsScheduleIsReportedAndTheNextGoesOn) {
  StoreRequest("x", "t");
  StoreRequest("y", "u");
  heard_.Clear();
  Codes("accept", "x", {5});
  contact_->startVerifyContact("x", true);
  contact_->startVerifyContact("y", true);
  AdvanceSeconds(150);
  // Gaps of 2, 20, 30, 40 and 50 s after the first attempt at 2 s.
  EXPECT_EQ(Times("accept", "x"),
            (std::vector<std::uint64_t>{2000, 4000, 24000, 54000, 94000, 144000}));
  EXPECT_EQ(Times("accept", "y"), std::vector<std::uint64_t>{144000});
  // The failed request stays stored, to be accepted again.
  EXPECT_TRUE(RequestStored("x"));
  EXPECT_FALSE(RequestStored("y"));
  EXPECT_EQ(heard_.Events(), (std::vector<std::string>{"verified x 5", "verified y 0"}));
}

TEST_F(ZarnImContactTest, EachQueueCountsItsOwnFailures) {
  StoreRequest("x", "t");
  Store("a");
  Store("b");
  Codes("accept", "x", {5});
  Codes("delete", "a", {5});
  contact_->startVerifyContact("x", true);
  contact_->deleteContactByZarnimId("a");
  contact_->deleteContactByZarnimId("b");
  Run();
  AdvanceSeconds(150);
  // The delete of "b" succeeding does not reset the verify count, nor the failing acceptance
  // lengthen the delete's retries.
  EXPECT_EQ(Times("delete", "a"), (std::vector<std::uint64_t>{0, 2000, 4000, 6000}));
  EXPECT_EQ(Times("delete", "b"), std::vector<std::uint64_t>{8000});
  EXPECT_EQ(Times("accept", "x"),
            (std::vector<std::uint64_t>{2000, 4000, 24000, 54000, 94000, 144000}));
}

TEST_F(ZarnImContactTest, ContactsFromTheServerAreReportedOnlyWhenWritten) {
  EXPECT_TRUE(contact_->addContact(MakeContact("a")));
  zarnim::Contact changed = MakeContact("a");
  changed.set_nickname("other");
  EXPECT_TRUE(contact_->addContact(zarnim::Contact(changed)));
  zarnim::Contact old;
  EXPECT_TRUE(contact_->updateContact("a", MakeContact("a"), &old));
  EXPECT_EQ(old.nickname(), "other");
  EXPECT_FALSE(contact_->updateContact("nobody", MakeContact("nobody"), nullptr));
  EXPECT_TRUE(contact_->deleteContactLocally("a"));
  EXPECT_EQ(heard_.Events(), (std::vector<std::string>{"update 1 a a", "update 2 a a",
                                                       "update 2 a a", "update 3 a "}));

  // A database that cannot be written: nothing is announced.
  heard_.Clear();
  ZarnImContact closed(&network_, &account_, dir_.file("closed.sqlite"), heard_.Reports());
  EXPECT_FALSE(closed.addContact(MakeContact("b")));
  EXPECT_FALSE(closed.addContactVerify(1, 2, "b", "n", "s", "b", "t", "c"));
  EXPECT_TRUE(heard_.Events().empty());
}

// The contact reports between two others reach the application in one step.
TEST_F(ZarnImContactTest, ABatchReportsItsChangesInOrderOnceCommitted) {
  {
    ZarnImContact::Batch batch(contact_.get());
    EXPECT_TRUE(contact_->addContact(MakeContact("a")));
    StoreRequest("v", "ticket-v");
    {
      // An inner scope adds to the outer one: its end reports nothing yet.
      ZarnImContact::Batch inner(contact_.get());
      EXPECT_TRUE(contact_->addContact(MakeContact("b")));
      EXPECT_TRUE(inner.commit());
    }
    EXPECT_TRUE(contact_->deleteContactLocally("a"));
    EXPECT_TRUE(heard_.Events().empty());
    EXPECT_TRUE(batch.commit());
  }
  EXPECT_EQ(heard_.Events(), (std::vector<std::string>{"update 1 a a", "request v ticket-v",
                                                       "update 1 b b", "update 3 a "}));
  EXPECT_EQ(heard_.contact_steps, 2);
  std::vector<zarnim::Contact> stored;
  ASSERT_TRUE(contact_->getAllContacts(stored));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].zarnimid(), "b");

  // Once the scope is over, reports are made at once again.
  heard_.Clear();
  EXPECT_TRUE(contact_->addContact(MakeContact("c")));
  EXPECT_EQ(heard_.Events(), std::vector<std::string>{"update 1 c c"});
}

// A scope left without its commit, also by an exception, neither keeps nor reports what it
// changed; an inner one left so drops only its own changes and reports.
TEST_F(ZarnImContactTest, ABatchLeftWithoutCommitKeepsAndReportsNothingOfIt) {
  struct Case {
    const char* name;
    bool throws;        // the outer scope is left by an exception, else committed
    bool commit_inner;  // the inner scope commits
    std::vector<std::string> heard;
    std::vector<std::string> stored;
  };
  const Case kCases[] = {
      {"left by an exception", true, true, {}, {}},
      {"inner left without commit", false, false, {"update 1 a a", "update 3 c "}, {"a"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Store("c");
    heard_.Clear();
    try {
      ZarnImContact::Batch batch(contact_.get());
      EXPECT_TRUE(contact_->addContact(MakeContact("a")));
      {
        ZarnImContact::Batch inner(contact_.get());
        EXPECT_TRUE(contact_->addContact(MakeContact("b")));
        StoreRequest("v", "ticket-v");
        if (c.commit_inner) {
          EXPECT_TRUE(inner.commit());
        }
      }
      EXPECT_TRUE(contact_->deleteContactLocally("c"));
      if (c.throws) throw std::runtime_error("page broken");
      EXPECT_TRUE(batch.commit());
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(heard_.Events(), c.heard);
    std::vector<zarnim::Contact> contacts;
    ASSERT_TRUE(contact_->getAllContacts(contacts));
    std::vector<std::string> stored;
    for (const zarnim::Contact& contact : contacts) {
      if (contact.zarnimid() != "c") stored.push_back(contact.zarnimid());
    }
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(Stored("c"), c.throws);
    EXPECT_FALSE(RequestStored("v"));
    ASSERT_TRUE(Db()->deleteAllContacts(db_path_));
  }
  // Reports are made at once again.
  heard_.Clear();
  EXPECT_TRUE(contact_->addContact(MakeContact("d")));
  EXPECT_EQ(heard_.Events(), std::vector<std::string>{"update 1 d d"});
}

TEST_F(ZarnImContactTest, ANewRequestReplacesTheStoredOneAndTheTicketIsNotLogged) {
  zarn_test::CaptureAppender log(0);
  StoreRequest("x", "SECRET-TICKET-1");
  StoreRequest("x", "SECRET-TICKET-2");
  std::vector<std::string> all;
  ASSERT_TRUE(contact_->getAllUnVerifyContacts(all));
  ASSERT_EQ(all.size(), 1u);
  zarnim::VerifyUserRequestData stored;
  ASSERT_TRUE(stored.ParseFromString(all[0]));
  EXPECT_EQ(stored.verifyuserticket(), "SECRET-TICKET-2");
  EXPECT_EQ(stored.scene(), 30u);
  EXPECT_EQ(heard_.Events(),
            (std::vector<std::string>{"request x SECRET-TICKET-1", "request x SECRET-TICKET-2"}));
  contact_->startVerifyContact("x", true);
  AdvanceSeconds(2);
  EXPECT_EQ(SentList().size(), 1u);
  EXPECT_FALSE(log.contains("SECRET-TICKET"));
}

// A head whose work item runs while every allocation fails, for longer than any pause, ends its
// step all the same: the queue does not stay busy with nothing to end it, and once memory
// returns the head is sent again and reported.
TEST_F(ZarnImContactTest, AHeadStartedInALastingShortageIsSentOnceMemoryReturns) {
  using zarn_test::FixtureCalls;
  ASSERT_TRUE(ZarnRedelivery::Start());
  struct Case {
    const char* name;
    std::function<void(ZarnImContact&)> call;
    const char* what;
    const char* id;
    const char* report;
  };
  const Case kCases[] = {
      {"alias", [](ZarnImContact& contact) { contact.updateContactAlias("a", "Al"); }, "alias", "a",
       "alias 0 a Al"},
      {"delete", [](ZarnImContact& contact) { contact.deleteContactByZarnimId("b"); }, "delete",
       "b", "update 3 b b"},
  };
  Store("a");
  Store("b");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    heard_.Clear();
    // The request looper is held, so that the head's work item, posted with memory, runs in
    // the window.
    std::mutex mutex;
    std::condition_variable cond;
    bool held = true;
    get_im_executor()->get_looper()->post_task([&] {
      std::unique_lock<std::mutex> lock(mutex);
      cond.wait(lock, [&] { return !held; });
    });
    c.call(*contact_);
    {
      const FixtureCalls own;
      zarn_test::AllocWindow window;
      window.Open(std::chrono::milliseconds(300));
      {
        std::lock_guard<std::mutex> lock(mutex);
        held = false;
      }
      cond.notify_all();
    }
    // The retry waits for the queue's gap on the test clock, and for memory's return on the
    // runtime's own thread.
    const auto deadline = std::chrono::steady_clock::now() + zarn_test::kWaitCeiling;
    while (heard_.Events().empty() && std::chrono::steady_clock::now() < deadline) {
      AdvanceSeconds(1);
      service().WaitUntil([&] { return !heard_.Events().empty(); }, std::chrono::milliseconds(5));
    }
    EXPECT_EQ(heard_.Events(), std::vector<std::string>{c.report});
    EXPECT_FALSE(Times(c.what, c.id).empty());
  }
}

// Deleting the manager with a request in flight and retries waiting: none of it runs or
// reports afterwards.
TEST_F(ZarnImContactTest, DeletingTheManagerDropsQueuedAndDelayedWork) {
  Store("a");
  Store("b");
  StoreRequest("x", "t");
  heard_.Clear();
  Codes("alias", "b", {5});
  service().AnswerCmdid(kAppId, kImOplogCmdid, [this](const FakeRequest& r) {
    zarn::ImOplogRequest request;
    request.ParseFromString(r.body);
    zarn::ImOplogResponse response;
    if (request.type() == 4) {
      Answer(Sent{"delete", "", "", clock_.now()});
      return FakeReply::Response(response.SerializeAsString()).Held();
    }
    Answer(Sent{"alias", "", "", clock_.now()});
    response.mutable_baseresponse()->set_ret(5);
    return FakeReply::Response(response.SerializeAsString());
  });
  contact_->deleteContactByZarnimId("a");
  contact_->updateContactAlias("b", "Bo");
  contact_->startVerifyContact("x", true);
  Run();
  ASSERT_EQ(SentList().size(), 2u);
  contact_.reset();
  // The delete in flight was cancelled: its reply, released now, reaches nobody.
  EXPECT_EQ(service().Calls(zarn_network::FakeCall::Op::kCancelTask).size(), 1u);
  service().ReleaseAllHeld();
  AdvanceSeconds(100);
  EXPECT_EQ(SentList().size(), 2u);
  EXPECT_TRUE(heard_.Events().empty());
  EXPECT_TRUE(Stored("a"));
  EXPECT_TRUE(RequestStored("x"));
}

}  // namespace
