/*
 * Tests the profile fetch, ZarnImGetProfileAsync. The fake service answers the profile cmdid with
 * a reply built from SampleProfile, and each test then reads what was sent, the code and profile
 * the promise settles with, and the log. The request header carries only the uin read from the
 * account. TearDown uninitialises ImManager between tests.
 */
#include "zarnim/zarn_im_cgi/cgi_im_getprofile.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "tests/support/capture_appender.h"
#include "tests/support/im_replies.h"
#include "tests/support/im_request_fixture.h"
#include "tests/support/promise_result.h"
#include "tests/support/reply_log.h"
#include "tests/support/temp_dir.h"
#include "zarn_im.pb.h"
#include "zarn_network/fake_service.h"
#include "zarnim/zarn_im_logic/im_manager.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakeReply;
using zarn_network::FakeService;

constexpr const char* kProfileAppId = zarn_test::kImUnitAppId;
using zarn_test::kImProfileCmdid;

// These fields are compared through serialised bytes, so every field set here must come back
// unchanged on success.
zarn::ModUserInfo SampleProfile() {
  zarn::ModUserInfo profile;
  profile.set_uin(77);
  profile.set_nickname("nick");
  profile.set_smallheadimgurl("http://small");
  profile.set_bigheadimgurl("http://big");
  return profile;
}

std::string ProfileReply(int ret) {
  const zarn::ModUserInfo profile = SampleProfile();
  return zarn_test::ImProfileReply(ret, &profile);
}

class ImGetProfileTest : public zarn_test::ImRequestTest {
 protected:
  void TearDown() override { ImManager::Instance()->Uninit(); }
};

TEST_F(ImGetProfileTest, RequestCarriesOnlyTheStoredUin) {
  struct Case {
    const char* stored;
    unsigned long sent;
  };
  // An empty stored value and an unreadable one both send 0. "4294967298" is 2^32 + 2, so it
  // checks that the uin is not cut to 32 bits.
  for (const Case& c : {Case{"", 0}, Case{"junk", 0}, Case{"4294967298", 4294967298UL}}) {
    SCOPED_TRACE(c.stored);
    service().Reset();
    service().AnswerCmdid(kProfileAppId, kImProfileCmdid, FakeReply::Silence());
    account_.Set(kImKeyZarnImUin, c.stored);
    ZarnImGetProfileAsync(&network_, &account_);
    // The request may go out after the call returns, so the test waits for it before reading the
    // body.
    ASSERT_TRUE(service().WaitForRequests(1));
    zarn::ImGetProfileRequest sent;
    ASSERT_TRUE(sent.ParseFromString(service().Requests(kProfileAppId)[0].body));
    EXPECT_EQ(sent.baserequest().uin(), c.sent);
    EXPECT_FALSE(sent.baserequest().has_deviceid());
    EXPECT_FALSE(sent.baserequest().has_clientversion());
  }
}

// With no account the request still goes out, with a header whose uin is 0, and a good reply still
// settles with code 0.
TEST_F(ImGetProfileTest, WithoutAccountTheRequestCarriesUinZero) {
  service().AnswerCmdid(kProfileAppId, kImProfileCmdid, FakeReply::Response(ProfileReply(0)));
  zarn_test::PromiseResult<int, zarn::ModUserInfo> result;
  result.Watch(ZarnImGetProfileAsync(&network_, nullptr));
  const auto got = result.Wait();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<0>(*got), 0);
  const auto requests = service().Requests(kProfileAppId);
  ASSERT_EQ(requests.size(), 1u);
  zarn::ImGetProfileRequest sent;
  ASSERT_TRUE(sent.ParseFromString(requests[0].body));
  ASSERT_TRUE(sent.has_baserequest());
  EXPECT_EQ(sent.baserequest().uin(), 0u);
}

TEST_F(ImGetProfileTest, TheProfileComesOnlyWithCodeZero) {
  struct Case {
    const char* name;
    FakeReply reply;
    int code;
  };
  const Case cases[] = {
      {"accepted", FakeReply::Response(ProfileReply(0)), 0},
      {"server refuses", FakeReply::Response(ProfileReply(-2)), -2},
      {"transport error", FakeReply::Error(-6), -6},
      {"unreadable", FakeReply::Garbage(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarn_test::CaptureAppender capture(1);
    service().AnswerCmdid(kProfileAppId, kImProfileCmdid, c.reply);
    zarn_test::PromiseResult<int, zarn::ModUserInfo> result;
    result.Watch(ZarnImGetProfileAsync(&network_, &account_));
    const auto got = result.Wait();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<0>(*got), c.code);
    // On any non-zero code the second value must be an empty ModUserInfo, even if the reply held a
    // profile.
    const zarn::ModUserInfo expected = c.code == 0 ? SampleProfile() : zarn::ModUserInfo();
    EXPECT_EQ(std::get<1>(*got).SerializeAsString(), expected.SerializeAsString());
    zarn_test::ExpectReplyLinesFrom(capture, "zarn_im_cgi/cgi_im_getprofile");
  }
}

TEST_F(ImGetProfileTest, CancelBeforeTheReplyResolvesNothing) {
  service().AnswerCmdid(kProfileAppId, kImProfileCmdid,
                        FakeReply::Response(ProfileReply(0)).Held());
  zarn_test::PromiseResult<int, zarn::ModUserInfo> result;
  qorv::promise p = ZarnImGetProfileAsync(&network_, &account_);
  result.Watch(p);
  ASSERT_TRUE(service().WaitForRequests(1));
  p.cancel();
  EXPECT_EQ(service().Calls(FakeCall::Op::kCancelTask).size(), 1u);
  // After the held reply is released and both the fake and the default executor are drained, the
  // watcher must still have zero runs.
  service().ReleaseAllHeld();
  ASSERT_TRUE(service().WaitIdle());
  qorv::get_default_executor()->get_looper()->wait_idle();
  EXPECT_EQ(result.runs(), 0);
}

}  // namespace
