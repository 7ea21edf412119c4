/*
 * Drives one IM application id through the fake network service and the ready-made replies of
 * zarn_fake_replies. Each test starts from a logged-in facade whose callbacks land in a
 * FriendRecorder. It then pushes friend-verification requests, answers them through the facade,
 * and checks three things: what was reported, what GetAllUnVerifyRequests and GetContactByZarnimId
 * return, and which requests reached the service. The tests call service().WaitIdle() before
 * reading the request log or stored state, so that replies still in flight have landed.
 */
#include "zarn_fake_replies/fake_replies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/im_callback_recorder.h"
#include "tests/support/temp_dir.h"
#include "zarn_im.pb.h"
#include "zarn_im_entity.pb.h"
#include "zarn_im_interface/zarn_im_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;

constexpr char kAppid[] = "replies-app";
constexpr unsigned long kUin = 4200000010UL;
// Command id by which Sent picks the acceptance requests out of the service's log; their bodies
// parse as ImAcceptFriendRequestRequest.
constexpr unsigned int kImAcceptCmdid = 3336;

// The friend-verification and contact reports, each request told as
// "<id>|<nickname>|<greeting>|<ticket>", each contact as "<id>|<nickname>|<alias>" ("none" for
// no contact).
class FriendRecorder : public zarn_test::ImCallbackRecorder {
 public:
  // Recorded with code 0, so tests compare a request event on its text alone.
  void OnContactVerifyRequestUpdate(const std::string& zarnim_id,
                                    const std::string& request) override {
    Add("request", 0, zarnim_id + " " + Describe(request));
  }
  // The error becomes the event's code: 0 when the server accepted, -2 with the refusal answer
  // installed.
  void OnHandleContactVerifyRequestComplete(const std::string& zarnim_id, int error) override {
    Add("answered", error, zarnim_id);
  }
  // The contact's type is kept as the code; an accepted friend arrives with type 1 in these tests.
  void OnContactUpdate(int type, const std::string& zarnim_id,
                       const std::string& contact) override {
    Add("contact", type, zarnim_id + " " + DescribeContact(contact));
  }
  void OnUpdateContactAlias(int error, const std::string& zarnim_id,
                            const std::string& alias) override {
    Add("alias", error, zarnim_id + " " + alias);
  }

  // Bytes that do not parse give "unreadable", so a bad payload fails an expectation as a mismatch
  // instead of stopping the test.
  static std::string Describe(const std::string& bytes) {
    zarnim::VerifyUserRequestData request;
    if (!request.ParseFromString(bytes)) return "unreadable";
    return request.zarnimid() + "|" + request.nickname() + "|" + request.content() + "|" +
           request.verifyuserticket();
  }
  static std::string DescribeContact(const std::string& bytes) {
    // An empty answer from GetContactByZarnimId means no contact, and the tests expect "none" for
    // it.
    if (bytes.empty()) return "none";
    zarnim::Contact contact;
    if (!contact.ParseFromString(bytes)) return "unreadable";
    return contact.zarnimid() + "|" + contact.nickname() + "|" + contact.remark();
  }
};

// One application id, logged in through its full facade, with the friend acceptance answered.
class FakeRepliesTest : public ::testing::Test {
 protected:
  // Both answers are installed before Login, so the login reply is there when the request goes
  // out. The callback is set before Login, so the login result is the first recorded event.
  void SetUp() override {
    service().Reset();
    zarn_fake_replies::AnswerImLogin(kAppid, kUin, "zid_replies_user", "Replies");
    zarn_fake_replies::AnswerFriendAccept(kAppid);
    im_ = CreateZarnImInterface(kAppid, kZarnImInterfaceVersion);
    ASSERT_NE(im_, nullptr);
    im_->Init(dir_.path());
    im_->SetCallback(&heard_);
    im_->Login();
    ASSERT_TRUE(heard_.WaitFor("login"));
    ASSERT_EQ(heard_.Events().at(0).code, 0);
  }
  // Uninit comes before Destroy, so the facade is stopped before its object goes.
  void TearDown() override {
    im_->Uninit();
    DestroyZarnImInterface(im_);
  }

  static FakeService& service() { return FakeService::Instance(); }
  // Keeps the order GetAllUnVerifyRequests returns; a test that pushes more than one request sorts
  // the result itself.
  std::vector<std::string> Listed() {
    std::vector<std::string> listed;
    for (const std::string& bytes : im_->GetAllUnVerifyRequests()) {
      listed.push_back(FriendRecorder::Describe(bytes));
    }
    return listed;
  }
  // Only this id's requests are looked at, filtered down to one command.
  std::vector<FakeRequest> Sent(unsigned int cmdid) {
    std::vector<FakeRequest> sent;
    for (const FakeRequest& request : service().Requests(kAppid)) {
      if (request.cmdid == cmdid) sent.push_back(request);
    }
    return sent;
  }

  zarn_test::TempDir dir_;
  ZarnImInterface* im_ = nullptr;
  FriendRecorder heard_;
};

// All cases share one logged-in session. Each case pushes a request, checks that it is reported
// and listed, answers it, and then checks the callbacks, the stored contact and the acceptance
// sent.
TEST_F(FakeRepliesTest, PushedRequestIsStoredListedAndAnswered) {
  // Text that XML must escape reaches the application as it was given.
  const std::string nickname = "Ann &amp; \"Bo\" <B>";
  const std::string contact = "zid_ann|" + nickname + "|";
  struct Case {
    const char* what;
    void (*answer)(const std::string& appid);  // the ready-made answer to an acceptance
    bool accept;
    std::size_t accepts_sent;
    std::vector<zarn_test::ImEvent> answered;
    std::vector<zarn_test::ImEvent> contacts;  // the new friend, once the server has made it
  };
  // The accepted friend comes last: the contact it leaves stays stored.
  const Case cases[] = {
      {"refused by the server",
       zarn_fake_replies::AnswerFriendRefusal,
       true,
       1,
       {{"answered", -2, "zid_ann"}},
       {}},
      {"refused", zarn_fake_replies::AnswerFriendAccept, false, 0, {}, {}},
      {"accepted",
       zarn_fake_replies::AnswerFriendAccept,
       true,
       1,
       {{"answered", 0, "zid_ann"}},
       {{"contact", 1, "zid_ann " + contact}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The test relies on Reset clearing the log, so that Sent counts only this case's acceptance.
    // The case's own answer is installed after the Reset.
    service().Reset();
    c.answer(kAppid);
    // Taken before the push: WaitFor then waits for this case's request, and since() sees only
    // events from this case onward.
    const std::size_t before = heard_.Count("request");
    const std::size_t earlier = heard_.Events().size();
    // Returns 1 while the id is started; the last test shows 0 once it is not.
    ASSERT_EQ(zarn_fake_replies::PushFriendRequest(kAppid, kUin, "zid_ann", nickname,
                                                   std::string("ticket-") + c.what, "hi, it's Ann"),
              1u);
    ASSERT_TRUE(heard_.WaitFor("request", before + 1));
    // The ticket carries the case's name, so the acceptance sent below can be matched to this
    // request and not an earlier one.
    const std::string told = "zid_ann|" + nickname + "|hi, it's Ann|ticket-" + c.what;
    EXPECT_EQ(heard_.Events().back(), (zarn_test::ImEvent{"request", 0, "zid_ann " + told}));
    EXPECT_EQ(Listed(), std::vector<std::string>{told});

    // Refusing sends nothing and reports nothing (accepts_sent 0, answered empty), so a wait for
    // "answered" is only made when accepting.
    im_->AcceptImFriendRequest("zid_ann", c.accept);
    if (c.accept) {
      ASSERT_TRUE(heard_.WaitFor("answered", heard_.Count("answered") + 1));
    }
    if (!c.contacts.empty()) {
      ASSERT_TRUE(heard_.WaitFor("contact"));
    }
    ASSERT_TRUE(service().WaitIdle());
    const std::vector<zarn_test::ImEvent> events = heard_.Events();
    // Events of one kind recorded since this case began, in the order they were heard.
    const auto since = [&](const char* kind) {
      std::vector<zarn_test::ImEvent> heard;
      std::copy_if(events.begin() + earlier, events.end(), std::back_inserter(heard),
                   [kind](const zarn_test::ImEvent& event) { return event.kind == kind; });
      return heard;
    };
    EXPECT_EQ(since("answered"), c.answered);
    EXPECT_EQ(since("contact"), c.contacts);
    // Only the server-accepted case leaves a stored contact. A refusal, whether local or by the
    // server, leaves "none".
    EXPECT_EQ(FriendRecorder::DescribeContact(im_->GetContactByZarnimId("zid_ann")),
              c.contacts.empty() ? "none" : contact);
    const std::vector<FakeRequest> accepts = Sent(kImAcceptCmdid);
    ASSERT_EQ(accepts.size(), c.accepts_sent);
    if (c.accept) {
      zarn::ImAcceptFriendRequestRequest accept;
      ASSERT_TRUE(accept.ParseFromString(accepts[0].body));
      EXPECT_EQ(accept.zarnimid(), "zid_ann");
      EXPECT_EQ(accept.verifyticket(), std::string("ticket-") + c.what);
    }
    // Every outcome removes the request from the pending list, even a refusal by the server.
    EXPECT_TRUE(Listed().empty());
  }
}

TEST_F(FakeRepliesTest, AcceptedFriendIsAContactThatTakesAnAlias) {
  // An alias change's reply carries only its code: an empty reply reads as 0.
  service().AnswerOthers(kAppid, [](const FakeRequest&) { return FakeReply::Response(""); });
  ASSERT_EQ(zarn_fake_replies::PushFriendRequest(kAppid, kUin, "zid_bob", "Bob", "t-bob", "b"), 1u);
  ASSERT_TRUE(heard_.WaitFor("request"));
  im_->AcceptImFriendRequest("zid_bob", true);
  ASSERT_TRUE(heard_.WaitFor("contact"));
  // The remark field is empty until an alias is set.
  EXPECT_EQ(FriendRecorder::DescribeContact(im_->GetContactByZarnimId("zid_bob")), "zid_bob|Bob|");

  // Answered by the catch-all reply installed above, which gives code 0 in the alias event.
  im_->UpdateContactAlias("zid_bob", "Bob upstairs");
  ASSERT_TRUE(heard_.WaitFor("alias"));
  ASSERT_TRUE(service().WaitIdle());
  const std::vector<zarn_test::ImEvent> events = heard_.Events();
  EXPECT_EQ(events.back(), (zarn_test::ImEvent{"alias", 0, "zid_bob Bob upstairs"}));
  EXPECT_EQ(FriendRecorder::DescribeContact(im_->GetContactByZarnimId("zid_bob")),
            "zid_bob|Bob|Bob upstairs");
  // The server made the friend once: a later sync does not bring the contact again.
  ASSERT_EQ(zarn_fake_replies::PushFriendRequest(kAppid, kUin, "zid_cyd", "Cyd", "t-cyd", "c"), 1u);
  // A count of 2 waits for Cyd's request, the second one pushed in this test.
  ASSERT_TRUE(heard_.WaitFor("request", 2));
  ASSERT_TRUE(service().WaitIdle());
  // Still the one contact event from Bob's acceptance.
  EXPECT_EQ(heard_.Count("contact"), 1u);
  EXPECT_EQ(FriendRecorder::DescribeContact(im_->GetContactByZarnimId("zid_bob")),
            "zid_bob|Bob|Bob upstairs");
}

// Two pushes close together must each be stored once, not lost or doubled by overlapping syncs.
TEST_F(FakeRepliesTest, RequestsPushedInARowAreEachStoredOnce) {
  ASSERT_EQ(zarn_fake_replies::PushFriendRequest(kAppid, kUin, "zid_ann", "Ann", "t-ann", "a"), 1u);
  ASSERT_EQ(zarn_fake_replies::PushFriendRequest(kAppid, kUin, "zid_bob", "Bob", "t-bob", "b"), 1u);
  ASSERT_TRUE(heard_.WaitFor("request", 2));
  ASSERT_TRUE(service().WaitIdle());
  EXPECT_EQ(heard_.Count("request"), 2u);
  std::vector<std::string> listed = Listed();
  // Sorted because the test does not fix the order in which stored requests are listed.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"zid_ann|Ann|a|t-ann", "zid_bob|Bob|b|t-bob"}));

  // Answered requests do not come back with the next sync.
  im_->AcceptImFriendRequest("zid_ann", true);
  // A refusal reports nothing, so the wait below is for Ann's acceptance alone.
  im_->AcceptImFriendRequest("zid_bob", false);
  ASSERT_TRUE(heard_.WaitFor("answered"));
  ASSERT_EQ(zarn_fake_replies::PushFriendRequest(kAppid, kUin, "zid_cyd", "Cyd", "t-cyd", "c"), 1u);
  ASSERT_TRUE(heard_.WaitFor("request", 3));
  ASSERT_TRUE(service().WaitIdle());
  EXPECT_EQ(heard_.Count("request"), 3u);
  // Only Cyd is pending: Ann and Bob, both answered, did not return with the sync.
  EXPECT_EQ(Listed(), std::vector<std::string>{"zid_cyd|Cyd|c|t-cyd"});
}

// After Uninit the push reaches no started id, returns 0, and no request event is heard.
TEST_F(FakeRepliesTest, RequestToAnIdNotStartedReachesNobody) {
  im_->Uninit();
  EXPECT_EQ(zarn_fake_replies::PushFriendRequest(kAppid, kUin, "zid_ann", "Ann", "t", "a"), 0u);
  ASSERT_TRUE(service().WaitIdle());
  EXPECT_EQ(heard_.Count("request"), 0u);
}

}  // namespace
