// An application's own test: the application's code (here `Greeter`, which would live in a source
// of its own) runs against the fake service of the stand-ins, linked with zarn::zarn,
// zarn::standins and GoogleTest from their installs. docs/fake-service.md quotes the parts between
// the "[START name]" and "[END name]" lines.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "zarn_fake_replies/fake_replies.h"
#include "zarn_im_interface/zarn_im_interface.h"
#include "zarn_network/fake_service.h"

namespace {

// The application's code under test: logs one application id in, downloads its contacts and
// sends each of them a greeting, accepts the friend requests it is sent and names its contacts;
// it also counts the IoT messages pushed to it.
class Greeter : public ZarnImCallback {
 public:
  Greeter(const std::string& appid, const std::string& dir)
      : im_(CreateZarnImInterface(appid, kZarnImInterfaceVersion)) {
    im_->Init(dir);
    im_->SetCallback(this);
  }
  ~Greeter() override {
    im_->Uninit();
    DestroyZarnImInterface(im_);
  }

  // The number of contacts whose greeting the server took, or -1 when the login or the contact
  // download failed.
  int GreetAll() {
    im_->Login();
    if (Await(&login_) != 0) return -1;
    im_->InitImContact();
    if (Await(&contacts_) != 0) return -1;
    std::vector<std::string> msgids;
    for (const std::string& bytes : im_->GetAllImContact()) {
      zarnim::Contact contact;
      if (contact.ParseFromString(bytes)) {
        msgids.push_back(im_->SendImTextMsg(contact.zarnimid(), "hello"));
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kBound, [&] { return sent_.size() == msgids.size(); });
    int taken = 0;
    for (int error : sent_) taken += error == 0 ? 1 : 0;
    return taken;
  }

  // Accepts every stored friend request; the codes its answers were reported with.
  std::vector<int> AcceptFriends() {
    std::size_t asked = 0;
    for (const std::string& bytes : im_->GetAllUnVerifyRequests()) {
      zarnim::VerifyUserRequestData request;
      if (request.ParseFromString(bytes)) {
        im_->AcceptImFriendRequest(request.zarnimid(), true);
        ++asked;
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kBound, [&] { return accepted_.size() == asked; });
    return accepted_;
  }

  // Gives the contact `zarnim_id` the alias `alias`; the code the change was reported with.
  int Name(const std::string& zarnim_id, const std::string& alias) {
    Keep(&alias_, kPending);
    im_->UpdateContactAlias(zarnim_id, alias);
    return Await(&alias_);
  }

  // The stored contact `zarnim_id`; an empty one when it is not stored.
  zarnim::Contact Contact(const std::string& zarnim_id) {
    const std::string bytes = im_->GetContactByZarnimId(zarnim_id);  // "" when not stored
    zarnim::Contact contact;
    if (!bytes.empty()) contact.ParseFromString(bytes);
    return contact;
  }

  int messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  int friend_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return friend_requests_;
  }

 private:
  static constexpr int kPending = 1 << 30;
  static constexpr std::chrono::seconds kBound{10};

  void OnImLoginComplete(int error) override { Keep(&login_, error); }
  void OnInitContactsComplete(int error) override { Keep(&contacts_, error); }
  void OnSendMsgResult(int error, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(error);
    changed_.notify_all();
  }
  void OnReceiveAppMessage(unsigned int, const ImAppMessage&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++messages_;
  }
  void OnContactVerifyRequestUpdate(const std::string&, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++friend_requests_;
  }
  void OnHandleContactVerifyRequestComplete(const std::string&, int error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    accepted_.push_back(error);
    changed_.notify_all();
  }
  void OnUpdateContactAlias(int error, const std::string&, const std::string&) override {
    Keep(&alias_, error);
  }

  void Keep(int* field, int value) {
    std::lock_guard<std::mutex> lock(mutex_);
    *field = value;
    changed_.notify_all();
  }
  int Await(int* field) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kBound, [&] { return *field != kPending; });
    return *field;
  }

  ZarnImInterface* im_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int login_ = kPending;
  int contacts_ = kPending;
  std::vector<int> sent_;
  int messages_ = 0;
  int friend_requests_ = 0;
  std::vector<int> accepted_;
  int alias_ = kPending;
};

constexpr char kAppid[] = "greeter-app";
constexpr unsigned long kUin = 4200000004UL;

// [START fixture]
class GreeterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.Reset();  // no answers, records or settings of an earlier test
    dir_ = (std::filesystem::temp_directory_path() / "greeter_XXXXXX").string();
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  zarn_network::FakeService& service_ = zarn_network::FakeService::Instance();
  std::string dir_;
};
// [END fixture]

// [START greets-every-contact]
TEST_F(GreeterTest, GreetsEveryContact) {
  zarn_fake_replies::AnswerImLogin(kAppid, kUin, "zid_greeter", "Greeter");
  zarn_fake_replies::AnswerContactDownload(kAppid, {"zid_ann", "zid_bob", "zid_cyd"});
  zarn_fake_replies::AnswerTextMessage(kAppid);

  Greeter greeter(kAppid, dir_);
  EXPECT_EQ(greeter.GreetAll(), 3);
}
// [END greets-every-contact]

// [START failures]
TEST_F(GreeterTest, StopsWhereTheServerFails) {
  using zarn_network::FakeReply;
  struct Case {
    const char* what;
    bool login, contacts, texts;  // which ready-made replies the service has
    FakeReply otherwise;          // the reply to every other request
    int greeted;
  };
  const Case cases[] = {
      {"login refused", false, false, false, FakeReply::Error(-13), -1},
      {"login refused late", false, false, false, FakeReply::Error(-13).After(300), -1},
      {"no contacts", true, false, false, FakeReply::Error(-13), -1},
      {"texts refused", true, true, false, FakeReply::Error(-13), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_.Reset();
    service_.SetDefaultReply(c.otherwise);
    if (c.login) zarn_fake_replies::AnswerImLogin(kAppid, kUin, "zid_greeter", "Greeter");
    if (c.contacts) zarn_fake_replies::AnswerContactDownload(kAppid, {"zid_ann", "zid_bob"});
    if (c.texts) zarn_fake_replies::AnswerTextMessage(kAppid);

    std::filesystem::remove_all(dir_ + "/zarnim_cache");  // each case starts afresh
    Greeter greeter(kAppid, dir_);
    EXPECT_EQ(greeter.GreetAll(), c.greeted);
  }
}
// [END failures]

// [START push]
TEST_F(GreeterTest, CountsPushedMessages) {
  zarn_fake_replies::AnswerImLogin(kAppid, kUin, "zid_greeter", "Greeter");
  Greeter greeter(kAppid, dir_);
  ASSERT_EQ(greeter.GreetAll(), -1);  // logged in; no contact download answered

  ASSERT_EQ(zarn_fake_replies::PushIotMessage(kAppid, kUin, 9001, "kettle boiled"), 1u);
  EXPECT_TRUE(service_.WaitUntil([&] { return greeter.messages() == 1; }));
}
// [END push]

// [START friend-request]
TEST_F(GreeterTest, AcceptsFriendRequests) {
  struct Case {
    const char* what;
    void (*answer)(const std::string& appid);  // the server's answer to an acceptance
    std::vector<int> answered;
  };
  const Case cases[] = {
      {"accepted", zarn_fake_replies::AnswerFriendAccept, {0}},
      // Refused for good: reported at the first answer, well within the Greeter's 10 s.
      {"refused", zarn_fake_replies::AnswerFriendRefusal, {-2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_.Reset();
    zarn_fake_replies::AnswerImLogin(kAppid, kUin, "zid_greeter", "Greeter");
    c.answer(kAppid);
    std::filesystem::remove_all(dir_ + "/zarnim_cache");  // each case starts afresh
    Greeter greeter(kAppid, dir_);
    ASSERT_EQ(greeter.GreetAll(), -1);  // logged in; no contact download answered

    ASSERT_EQ(zarn_fake_replies::PushFriendRequest(kAppid, kUin, "zid_dan", "Dan", "ticket-of-dan",
                                                   "hello from Dan"),
              1u);
    ASSERT_TRUE(service_.WaitUntil([&] { return greeter.friend_requests() == 1; }));
    EXPECT_EQ(greeter.AcceptFriends(), c.answered);
  }
}
// [END friend-request]

// [START friend-contact]
TEST_F(GreeterTest, NamesANewFriend) {
  zarn_fake_replies::AnswerImLogin(kAppid, kUin, "zid_greeter", "Greeter");
  zarn_fake_replies::AnswerFriendAccept(kAppid);
  // An alias change's reply carries only its code: an empty reply reads as 0.
  service_.AnswerOthers(kAppid, [](const zarn_network::FakeRequest&) {
    return zarn_network::FakeReply::Response("");
  });
  Greeter greeter(kAppid, dir_);
  ASSERT_EQ(greeter.GreetAll(), 0);  // logged in; the download (an empty reply) has no contacts

  ASSERT_EQ(zarn_fake_replies::PushFriendRequest(kAppid, kUin, "zid_eve", "Eve", "ticket-of-eve",
                                                 "hello from Eve"),
            1u);
  ASSERT_TRUE(service_.WaitUntil([&] { return greeter.friend_requests() == 1; }));
  ASSERT_EQ(greeter.AcceptFriends(), std::vector<int>{0});
  // The sync that follows the acceptance brings Eve as a contact.
  ASSERT_TRUE(service_.WaitUntil([&] { return greeter.Contact("zid_eve").nickname() == "Eve"; }));

  EXPECT_EQ(greeter.Name("zid_eve", "Eve next door"), 0);
  EXPECT_EQ(greeter.Contact("zid_eve").remark(), "Eve next door");
}
// [END friend-contact]

}  // namespace
