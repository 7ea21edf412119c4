// The contact operations of the IM core object through libzarn.so's exports, with the fake
// service as the server and the test clock driving the queues.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture_appender.h"
#include "tests/support/event_log.h"
#include "tests/support/im_contact_store.h"
#include "tests/support/im_replies.h"
#include "tests/support/kept_objects.h"
#include "tests/support/log_line_hold.h"
#include "tests/support/raw_sqlite.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"
#include "tests/support/wait_ceiling.h"
#include "zarn_im.pb.h"
#include "zarn_im_entity.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;
using zarn_test::ImOplogReply;

constexpr char kAppA[] = "app-contact-a";
constexpr char kAppB[] = "app-contact-b";
using zarn_test::kImAcceptCmdid;
using zarn_test::kImOplogCmdid;

// The contact reports the application heard, as text.
class ContactRecorder : public ZarnImAppCallback, public zarn_test::EventLog<> {
 public:
  void OnContactUpdate(int type, const std::string& id, const std::string& contact) override {
    zarnim::Contact parsed;
    parsed.ParsePartialFromString(contact);
    Add("update " + std::to_string(type) + " " + id + " " + parsed.nickname());
  }
  void OnUpdateContactAlias(int error, const std::string& id, const std::string& alias) override {
    Add("alias " + std::to_string(error) + " " + id + " " + alias);
  }
  void OnHandleContactVerifyRequestComplete(const std::string& id, int error) override {
    Add("verified " + id + " " + std::to_string(error));
  }
};

class ImContactE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service().Reset();
    for (const char* appid : {kAppA, kAppB}) {
      service().AnswerCmdid(appid, kImOplogCmdid, FakeReply::Response(ImOplogReply()));
      service().AnswerCmdid(appid, kImAcceptCmdid, FakeReply::Response(ImOplogReply()));
    }
    a_ = GetImAppInterface(kAppA);
    b_ = GetImAppInterface(kAppB);
    a_->Init(dir_.path());
    b_->Init(dir_.path());
    a_->SetCallback(&heard_a_);
    b_->SetCallback(&heard_b_);
  }
  // The objects stop before what the cases registered with them goes (the recorders and `kept_`
  // are members): a case that fails a wait returns with reports on their way.
  void TearDown() override {
    DestroyImAppInterface(kAppA);
    DestroyImAppInterface(kAppB);
  }
  static FakeService& service() { return FakeService::Instance(); }
  std::string DbPath(const char* appid) {
    return dir_.path() + "/zarnim_cache/" + appid + "/main.sqlite";
  }
  void Store(const char* appid, const std::string& id) {
    zarn_test::StoreContact(DbPath(appid), id);
  }
  void StoreRequest(const char* appid, const std::string& id) {
    zarn_test::StoreVerifyRequest(DbPath(appid), id);
  }
  std::vector<unsigned int> Cmdids(const char* appid) {
    std::vector<unsigned int> cmdids;
    for (const FakeRequest& request : service().Requests(appid)) cmdids.push_back(request.cmdid);
    return cmdids;
  }
  // Moves the clock a second at a time until `condition` holds, at most `seconds` seconds.
  bool AdvanceUntil(int seconds, const std::function<bool()>& condition) {
    for (int i = 0; i <= seconds; ++i) {
      if (service().WaitUntil(
              condition, i == seconds ? zarn_test::kWaitCeiling : std::chrono::milliseconds(20))) {
        return true;
      }
      clock_.advance(1000);
    }
    return false;
  }

  zarn_test::ScopedManualClock clock_;
  zarn_test::TempDir dir_;
  ZarnImAppInterface* a_ = nullptr;
  ZarnImAppInterface* b_ = nullptr;
  ContactRecorder heard_a_;
  ContactRecorder heard_b_;
  zarn_test::KeptObjects kept_;
};

TEST_F(ImContactE2eTest, ContactOperationsReachTheirOwnApplicationIdOnly) {
  Store(kAppA, "c1");
  Store(kAppA, "c2");
  Store(kAppB, "c1");
  StoreRequest(kAppA, "asker");
  EXPECT_EQ(a_->GetAllImContact().size(), 2u);
  zarnim::Contact c1;
  ASSERT_TRUE(c1.ParseFromString(a_->GetContactByZarnimId("c1")));
  EXPECT_EQ(c1.nickname(), "nick-c1");
  EXPECT_EQ(a_->GetContactByZarnimId("nobody"), "");
  EXPECT_EQ(a_->GetAllUnVerifyRequests().size(), 1u);
  EXPECT_TRUE(b_->GetAllUnVerifyRequests().empty());

  a_->DeleteContactByZarnimId("c1");
  a_->UpdateContactAlias("c2", "Two");
  a_->AcceptImFriendRequest("asker", true);
  ASSERT_TRUE(AdvanceUntil(10, [&] { return heard_a_.Events().size() == 3; }));
  ASSERT_TRUE(service().WaitIdle());
  // The queues run side by side: their reports may come in either order.
  std::vector<std::string> lines = heard_a_.Events();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"alias 0 c2 Two", "update 3 c1 nick-c1",
                                             "verified asker 0"}));
  EXPECT_EQ(a_->GetContactByZarnimId("c1"), "");
  zarnim::Contact c2;
  ASSERT_TRUE(c2.ParseFromString(a_->GetContactByZarnimId("c2")));
  EXPECT_EQ(c2.remark(), "Two");
  EXPECT_TRUE(a_->GetAllUnVerifyRequests().empty());
  // Application id B: nothing sent, nothing heard, its contact kept.
  EXPECT_TRUE(service().Requests(kAppB).empty());
  EXPECT_TRUE(heard_b_.Events().empty());
  EXPECT_NE(b_->GetContactByZarnimId("c1"), "");

  // Refusing forgets the request without the server; an unknown one is reported at once.
  StoreRequest(kAppB, "other");
  b_->AcceptImFriendRequest("other", false);
  b_->AcceptImFriendRequest("nobody", true);
  EXPECT_TRUE(b_->GetAllUnVerifyRequests().empty());
  EXPECT_EQ(heard_b_.Events(), std::vector<std::string>{"verified nobody -1"});
  EXPECT_TRUE(service().Requests(kAppB).empty());
}

// A listing reads no more than its bound, however many the file holds: all of them up to the
// bound, each stored one at most once beyond it.
TEST_F(ImContactE2eTest, ListingsStopAtTheirBounds) {
  struct Listing {
    const char* name;
    std::size_t bound;
    void (*insert)(zarn_test::RawSqlite&, const std::string&);
    std::vector<std::string> (ZarnImAppInterface::*list)();
    // The IM id a listed entry is of.
    std::string (*id)(const std::string&);
  };
  const Listing listings[] = {
      {"contacts", 5000, zarn_test::InsertContact, &ZarnImAppInterface::GetAllImContact,
       [](const std::string& entry) {
         zarnim::Contact contact;
         return contact.ParseFromString(entry) ? contact.zarnimid() : "";
       }},
      {"friend requests", 10000, zarn_test::InsertVerifyRequest,
       &ZarnImAppInterface::GetAllUnVerifyRequests,
       [](const std::string& entry) {
         zarnim::VerifyUserRequestData request;
         return request.ParseFromString(entry) ? request.zarnimid() : "";
       }},
  };
  for (const Listing& listing : listings) {
    SCOPED_TRACE(listing.name);
    const int bound = static_cast<int>(listing.bound);
    zarn_test::StoreMany(DbPath(kAppA), listing.insert, "a", bound);
    zarn_test::StoreMany(DbPath(kAppB), listing.insert, "b", bound + 1);
    for (ZarnImAppInterface* im : {a_, b_}) {
      const char prefix = im == a_ ? 'a' : 'b';
      std::set<std::string> ids;
      for (const std::string& entry : (im->*listing.list)()) {
        const std::string id = listing.id(entry);
        EXPECT_EQ(id.substr(0, 1), std::string(1, prefix));
        EXPECT_TRUE(ids.insert(id).second) << id;
      }
      EXPECT_EQ(ids.size(), listing.bound) << prefix;
    }
  }
}

// Two application threads queue aliases, deletions and acceptances while the clock runs, so that
// items are queued as others end on the request looper (under ThreadSanitizer: no item's end
// touches what the next item's start writes). Every change is reported once, with success.
TEST_F(ImContactE2eTest, ChangesQueuedWhileItemsEndAreEachReportedOnce) {
  constexpr int kEach = 12;
  zarn_test::StoreMany(DbPath(kAppA), zarn_test::InsertContact, "c", 2 * kEach);
  zarn_test::StoreMany(DbPath(kAppA), zarn_test::InsertVerifyRequest, "r", kEach);
  const auto id = [](const char* prefix, int i) { return prefix + std::to_string(i); };
  // A thread waits for the report of every other change before it queues the next, so that its
  // queue goes idle and busy again while the other thread's queues run.
  const auto queue = [&](const std::function<void(int)>& change,
                         const std::function<std::string(int)>& report) {
    return std::thread([&, change, report] {
      for (int i = 0; i < kEach; ++i) {
        change(i);
        if (i % 2 == 1) heard_a_.WaitFor(report(i));
      }
    });
  };
  std::thread aliases = queue([&](int i) { a_->UpdateContactAlias(id("c", i), id("a", i)); },
                              [&](int i) { return "alias 0 " + id("c", i) + " " + id("a", i); });
  std::thread others = queue(
      [&](int i) {
        a_->DeleteContactByZarnimId(id("c", kEach + i));
        a_->AcceptImFriendRequest(id("r", i), true);
      },
      [&](int i) { return "verified " + id("r", i) + " 0"; });
  const bool all_heard = AdvanceUntil(120, [&] { return heard_a_.Events().size() >= 3u * kEach; });
  aliases.join();
  others.join();
  ASSERT_TRUE(all_heard);
  ASSERT_TRUE(service().WaitIdle());
  std::vector<std::string> expected;
  for (int i = 0; i < kEach; ++i) {
    expected.push_back("alias 0 " + id("c", i) + " " + id("a", i));
    expected.push_back("update 3 " + id("c", kEach + i) + " nick-" + id("c", kEach + i));
    expected.push_back("verified " + id("r", i) + " 0");
  }
  std::vector<std::string> heard = heard_a_.Events();
  std::sort(expected.begin(), expected.end());
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, expected);
}

// Uninit (and the object's destruction) with a request in flight and delayed work waiting:
// nothing of it runs or reaches the application afterwards.
TEST_F(ImContactE2eTest, StoppingDropsTheQueuedAndDelayedWork) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy);
    service().Reset();
    service().AnswerCmdid(kAppA, kImOplogCmdid, FakeReply::Response(ImOplogReply()).Held());
    ZarnImAppInterface* im = GetImAppInterface(kAppA);
    im->Init(dir_.path());
    im->SetCallback(&heard_a_);
    Store(kAppA, "d" + std::to_string(destroy));
    StoreRequest(kAppA, "r" + std::to_string(destroy));
    im->DeleteContactByZarnimId("d" + std::to_string(destroy));
    im->AcceptImFriendRequest("r" + std::to_string(destroy), true);
    ASSERT_TRUE(service().WaitForRequests(kAppA, 1));
    if (destroy) {
      DestroyImAppInterface(kAppA);
    } else {
      im->Uninit();
    }
    service().ReleaseAllHeld();
    clock_.advance(60000);
    ASSERT_TRUE(service().WaitIdle());
    EXPECT_EQ(Cmdids(kAppA), std::vector<unsigned int>{kImOplogCmdid});
    EXPECT_TRUE(heard_a_.Events().empty());
    // The object stopped has no contact manager: the operations do nothing.
    if (!destroy) {
      im->DeleteContactByZarnimId("d0");
      im->UpdateContactAlias("d0", "x");
      im->AcceptImFriendRequest("r0", true);
      EXPECT_TRUE(im->GetAllImContact().empty());
      EXPECT_TRUE(im->GetAllUnVerifyRequests().empty());
      EXPECT_TRUE(heard_a_.Events().empty());
    }
  }
}

// A queued contact step that has begun when the object stops, held in its first log line, ends
// before the contact manager is gone, also where removing the manager's work items does not wait
// for one that runs (all the support library promises).
TEST_F(ImContactE2eTest, AStepRunningWhileTheObjectStopsEndsBeforeItsManagerIsGone) {
  service().SetTeardownWaits(false);
  Store(kAppA, "c1");
  zarn_test::CaptureAppender capture(0);
  zarn_test::LogLineHold hold("__doUpdateContactAlias");
  a_->UpdateContactAlias("c1", "One");
  ASSERT_TRUE(hold.WaitHeld());
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    a_->Uninit();
    stopped = true;
  });
  // A stop that does not wait for the step ends meanwhile; one that waits is let on after the
  // bound.
  service().WaitUntil([&] { return stopped.load(); }, std::chrono::milliseconds(300));
  hold.Open();
  stopper.join();
  ASSERT_TRUE(service().WaitIdle());
  EXPECT_TRUE(heard_a_.Events().empty());
}

// The server's final refusal of a friend request is reported once the request is forgotten: a
// callback that stops the object on that report (closing its database) finds it gone, and so
// does the next start.
TEST_F(ImContactE2eTest, ARefusedRequestStaysForgottenWhenItsReportStopsTheObject) {
  class StopOnVerify : public ContactRecorder {
   public:
    explicit StopOnVerify(ZarnImAppInterface* im) : im_(im) {}
    void OnHandleContactVerifyRequestComplete(const std::string& id, int error) override {
      requests_during_ = im_->GetAllUnVerifyRequests().size();
      im_->Uninit();
      ContactRecorder::OnHandleContactVerifyRequestComplete(id, error);
    }
    std::size_t requests_during_ = 99;

   private:
    ZarnImAppInterface* const im_;
  };
  service().AnswerCmdid(kAppA, kImAcceptCmdid, FakeReply::Response(ImOplogReply(-2)));
  StoreRequest(kAppA, "asker");
  StopOnVerify& heard = kept_.Make<StopOnVerify>(a_);
  a_->SetCallback(&heard);
  a_->RemoveCallback(reinterpret_cast<unsigned long>(&heard_a_));
  a_->AcceptImFriendRequest("asker", true);
  ASSERT_TRUE(AdvanceUntil(10, [&] { return !heard.Events().empty(); }));
  EXPECT_EQ(heard.Events(), std::vector<std::string>{"verified asker -2"});
  EXPECT_EQ(heard.requests_during_, 0u);
  a_->Init(dir_.path());
  EXPECT_TRUE(a_->GetAllUnVerifyRequests().empty());
}

}  // namespace
