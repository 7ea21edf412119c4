// The continuation keys of the init and sync units: carried per call, never kept between runs
// or application ids, and stored only when the caller says so.

#include "zarnim/zarn_im_cgi/cgi_im_init.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/zarn_result_codes.h"
#include "qorv/base64.h"
#include "tests/support/capture_appender.h"
#include "tests/support/im_request_fixture.h"
#include "tests/support/promise_result.h"
#include "zarn_im.pb.h"
#include "zarnim/zarn_im_cgi/cgi_im_sync.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeRequest;

constexpr char kOtherAppId[] = "app-other";

// Answers every init request with the keys it came with, suffixed by `mark`, and continue flag 0.
FakeReply EchoInitPage(const FakeRequest& request, const std::string& mark) {
  zarn::ImInitRequest sent;
  sent.ParseFromString(request.body);
  zarn::ImInitResponse page;
  page.mutable_baseresponse()->set_ret(0);
  page.set_currentsynckey(sent.currentsynckey() + mark);
  page.set_maxsynckey(sent.maxsynckey() + mark);
  page.set_continueflag(0);
  return FakeReply::Response(page.SerializeAsString());
}

class ImInitSyncKeysTest : public zarn_test::ImUnitTest {
 protected:
  ImApiInitResponse InitPage(ImNetwork* network, ImAccount* account, const ImInitParams& params) {
    zarn_test::PromiseResult<int, ImApiInitResponse> result;
    result.Watch(ZarnImInitAsync(network, account, params));
    const auto got = result.Wait();
    EXPECT_TRUE(got.has_value());
    if (!got) return ImApiInitResponse();
    EXPECT_EQ(std::get<0>(*got), 0);
    return std::get<1>(*got);
  }

  zarn_test::TempDir other_dir_;
  ImAccount other_account_{other_dir_.file("im_account.ini")};
  ImNetwork other_network_{kOtherAppId};
};

TEST_F(ImInitSyncKeysTest, TheFirstPageCarriesEmptyKeysThatArePresent) {
  service().AnswerCmdid(kAppId, 3172, FakeReply::Silence());
  ZarnImInitAsync(&network_, &account_, ImInitParams());
  const auto requests = service().Requests(kAppId);
  ASSERT_EQ(requests.size(), 1u);
  zarn::ImInitRequest sent;
  ASSERT_TRUE(sent.ParseFromString(requests[0].body));
  EXPECT_TRUE(sent.has_currentsynckey());
  EXPECT_TRUE(sent.has_maxsynckey());
  EXPECT_EQ(sent.currentsynckey(), "");
  EXPECT_EQ(sent.maxsynckey(), "");
}

// Keys of one id's run never leak into another id's run or into a new run of the same id.
TEST_F(ImInitSyncKeysTest, KeysStayWithTheRunThatCarriesThem) {
  service().AnswerCmdid(kAppId, 3172, [](const FakeRequest& r) { return EchoInitPage(r, "+a"); });
  service().AnswerCmdid(kOtherAppId, 3172,
                        [](const FakeRequest& r) { return EchoInitPage(r, "+b"); });
  ImInitParams run_a;
  run_a.set_synckey("a-cur");
  run_a.set_maxsynckey("a-max");
  const ImApiInitResponse page_a = InitPage(&network_, &account_, run_a);
  EXPECT_EQ(page_a.currentsynckey(), "a-cur+a");
  EXPECT_EQ(page_a.maxsynckey(), "a-max+a");

  // A fresh run of the other id, and then of the first id again (after a new login), start
  // from nothing.
  const ImApiInitResponse page_b = InitPage(&other_network_, &other_account_, ImInitParams());
  EXPECT_EQ(page_b.currentsynckey(), "+b");
  const ImApiInitResponse page_a2 = InitPage(&network_, &account_, ImInitParams());
  EXPECT_EQ(page_a2.maxsynckey(), "+a");

  const auto a = service().Requests(kAppId);
  const auto b = service().Requests(kOtherAppId);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 1u);
  zarn::ImInitRequest sent;
  ASSERT_TRUE(sent.ParseFromString(b[0].body));
  EXPECT_EQ(sent.currentsynckey(), "");
  EXPECT_EQ(sent.maxsynckey(), "");
  ASSERT_TRUE(sent.ParseFromString(a[1].body));
  EXPECT_EQ(sent.currentsynckey(), "");
}

// Two ids paging at the same time each get their own keys and pages.
TEST_F(ImInitSyncKeysTest, TwoIdsInFlightAtOnceKeepTheirOwnKeys) {
  service().AnswerCmdid(kAppId, 3135, FakeReply::Silence());
  service().AnswerCmdid(kOtherAppId, 3135, FakeReply::Silence());
  ImApiSyncParams a;
  a.set_syncselector(7);
  a.set_cursynckey("key-of-a");
  ImApiSyncParams b;
  b.set_syncselector(7);
  b.set_cursynckey("key-of-b");
  ZarnImSyncAsync(&network_, &account_, a);
  ZarnImSyncAsync(&other_network_, &other_account_, b);
  zarn::ImSyncRequest sent;
  ASSERT_EQ(service().Requests(kAppId).size(), 1u);
  ASSERT_TRUE(sent.ParseFromString(service().Requests(kAppId)[0].body));
  EXPECT_EQ(sent.keybuf(), "key-of-a");
  ASSERT_EQ(service().Requests(kOtherAppId).size(), 1u);
  ASSERT_TRUE(sent.ParseFromString(service().Requests(kOtherAppId)[0].body));
  EXPECT_EQ(sent.keybuf(), "key-of-b");
}

// The last page does not store its key by itself: the caller stores it once it has applied the
// page's commands, so a crash in between fetches the page again.
TEST_F(ImInitSyncKeysTest, TheKeyIsStoredOnlyByTheCaller) {
  account_.Set(kImKeyImSyncKey, qorv::base64_encode("old-key"));
  account_.Commit();
  service().AnswerCmdid(kAppId, 3172,
                        [](const FakeRequest& r) { return EchoInitPage(r, "+last"); });
  zarn::ImSyncResponse last;
  last.mutable_baseresponse()->set_ret(0);
  last.set_continueflag(0);
  last.set_keybuf(std::string("new\0key", 7));
  service().AnswerCmdid(kAppId, 3135, FakeReply::Response(last.SerializeAsString()));

  const ImApiInitResponse page = InitPage(&network_, &account_, ImInitParams());
  EXPECT_EQ(page.continueflag(), 0u);
  zarn_test::PromiseResult<int, ImApiSyncResponse> sync;
  sync.Watch(ZarnImSyncAsync(&network_, &account_, ImApiSyncParams()));
  const auto got = sync.Wait();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(std::get<0>(*got), 0);
  Settle();
  EXPECT_EQ(ImAccount(dir_.file("im_account.ini")).Get(kImKeyImSyncKey),
            qorv::base64_encode("old-key"));

  ASSERT_TRUE(StoreImSyncKey(&account_, account_.StoreGeneration(), std::get<1>(*got).keybuf()));
  EXPECT_EQ(ImAccount(dir_.file("im_account.ini")).Get(kImKeyImSyncKey),
            qorv::base64_encode(std::string("new\0key", 7)));
  EXPECT_FALSE(StoreImSyncKey(nullptr, 0, "k"));
}

// A key taken for a store that has started afresh since its run began is not saved: the next
// run starts from the beginning of the new store, not after changes it never held.
TEST_F(ImInitSyncKeysTest, AKeyOfAStoreStartedAfreshSinceItsRunBeganIsNotSaved) {
  const unsigned long run = account_.StoreGeneration();
  ASSERT_TRUE(StoreImSyncKey(&account_, run, "first-key"));
  ASSERT_TRUE(account_.ForgetDownload());
  EXPECT_FALSE(StoreImSyncKey(&account_, run, "late-key"));
  EXPECT_EQ(ImAccount(dir_.file("im_account.ini")).Get(kImKeyImSyncKey), "");
  EXPECT_TRUE(StoreImSyncKey(&account_, account_.StoreGeneration(), "new-key"));
  EXPECT_EQ(ImAccount(dir_.file("im_account.ini")).Get(kImKeyImSyncKey),
            qorv::base64_encode("new-key"));
}

// The key is written in a Commiter scope on the account, as every write of the account is, and
// the caller still hears whether the file was saved.
TEST_F(ImInitSyncKeysTest, TheKeyIsStoredInACommiterScopeThatSaysWhetherItWasSaved) {
  {
    zarn_test::CaptureAppender capture(0);
    ASSERT_TRUE(StoreImSyncKey(&account_, account_.StoreGeneration(), "stored-key"));
    bool opened = false;
    bool closed = false;
    for (const auto& l : capture.lines()) {
      if (l.file.find("zarn_im_logic/im_account.") == std::string::npos) continue;
      opened |= l.function == "Commiter";
      closed |= l.function == "~Commiter" && l.message.find("account_ = ") != std::string::npos;
    }
    EXPECT_TRUE(opened);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(ImAccount(dir_.file("im_account.ini")).Get(kImKeyImSyncKey),
            qorv::base64_encode("stored-key"));

  // A directory gone since the account was opened: nothing can be saved there.
  const std::string gone = dir_.file("gone");
  std::filesystem::create_directory(gone);
  ImAccount unsaved(gone + "/im_account.ini");
  std::filesystem::remove(gone);
  EXPECT_FALSE(StoreImSyncKey(&unsaved, unsaved.StoreGeneration(), "lost-key"));
}

TEST_F(ImInitSyncKeysTest, WithoutAccountNothingIsSent) {
  zarn_test::PromiseResult<int, ImApiInitResponse> init;
  init.Watch(ZarnImInitAsync(&network_, nullptr, ImInitParams()));
  zarn_test::PromiseResult<int, ImApiSyncResponse> sync;
  sync.Watch(ZarnImSyncAsync(&network_, nullptr, ImApiSyncParams()));
  ASSERT_TRUE(init.Wait().has_value());
  ASSERT_TRUE(sync.Wait().has_value());
  EXPECT_EQ(std::get<0>(*init.Wait()), kZarnImErrNoAccount);
  EXPECT_EQ(std::get<0>(*sync.Wait()), kZarnImErrNoAccount);
  EXPECT_TRUE(service().Requests().empty());
}

}  // namespace
