// The six request units of the contact download, the contact operations and the avatar, side by
// side: what each sends, how each turns a reply into its result, and cancelling each.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/zarn_result_codes.h"
#include "qorv/file_util.h"
#include "tests/support/capture_appender.h"
#include "tests/support/im_request_fixture.h"
#include "tests/support/promise_result.h"
#include "tests/support/reply_log.h"
#include "zarn_im.pb.h"
#include "zarn_im_api.pb.h"
#include "zarnim/zarn_im_cgi/cgi_im_acceptfriend_request.h"
#include "zarnim/zarn_im_cgi/cgi_im_init.h"
#include "zarnim/zarn_im_cgi/cgi_im_oplog.h"
#include "zarnim/zarn_im_cgi/cgi_im_refresh_avatar.h"
#include "zarnim/zarn_im_cgi/cgi_im_sync.h"
#include "zarnim/zarn_im_cgi/cgi_im_upload_file.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakeReply;

// The friend id and ticket are checked field by field in the acceptance request; the ticket is
// also searched for in every captured log line by the ticket test below.
constexpr char kFriendId[] = "friend-7";
constexpr char kTicket[] = "v-ticket-never-logged";
constexpr char kPicUrl[] = "https://pic.example/avatar/1";
// Ten bytes, so the upload case sends the whole file in its first chunk: start position 0, total
// length 10, data equal to these bytes.
constexpr char kFileBytes[] = "0123456789";

// What a unit resolved with: the code and its results serialised ("" for a unit without
// results, or for empty ones).
struct Outcome {
  int code = 0;
  std::string results;
};

// Two views of one watched promise. `wait` gives the outcome, or nullopt if the promise never
// resolved. `runs` forwards the count kept by the PromiseResult, which the cancelling test expects
// to stay 0.
struct UnitWatched {
  std::function<std::optional<Outcome>()> wait;
  std::function<int()> runs;
};

// The PromiseResult is held by a shared_ptr so that both lambdas keep it alive after WatchUnit
// returns. Results are serialised so that units with different result messages compare as plain
// strings.
template <typename... Results>
UnitWatched WatchUnit(qorv::promise p) {
  auto result = std::make_shared<zarn_test::PromiseResult<int, Results...>>();
  result->Watch(p);
  return UnitWatched{[result]() -> std::optional<Outcome> {
                       const auto got = result->Wait();
                       if (!got) return std::nullopt;
                       Outcome outcome{std::get<0>(*got), ""};
                       // `if constexpr` is needed: with no Results the tuple has only the code,
                       // and `std::get<1>` would not compile.
                       if constexpr (sizeof...(Results) > 0) {
                         outcome.results = std::get<1>(*got).SerializeAsString();
                       }
                       return outcome;
                     },
                     [result] { return result->runs(); }};
}

// A reply that carries only the base response. It is used for the units without results, both for
// success (ret 0) and for a refusal such as ret -2.
template <typename Resp>
std::string RetOnly(int ret) {
  Resp response;
  response.mutable_baseresponse()->set_ret(ret);
  response.mutable_baseresponse()->set_errmsg("msg");
  return response.SerializeAsString();
}

// One row per unit; the tests below loop over the rows, so a new unit is covered by adding a row
// here.
struct RequestUnitCase {
  const char* name;
  unsigned int cmdid;
  // The unit's source file, from which its reply lines are written.
  const char* source;
  std::function<qorv::promise(ImNetwork*, ImAccount*)> start;
  std::function<UnitWatched(qorv::promise)> watch;
  // Checks the request body: the base request's uin and the unit's own fields.
  std::function<void(const std::string& body, std::uint64_t uin)> check_request;
  // A reply with return code `ret`; with 0 it carries the unit's results.
  std::function<std::string(int ret)> reply;
  // The results of `reply(0)`, serialised.
  std::string results;
};

class ImRequestUnitsTest : public zarn_test::ImUnitTest {
 protected:
  // The upload case copies `file_`, so the file must exist and be described before Cases() runs.
  // ASSERT stops the test if it cannot be written or described.
  void SetUp() override {
    ImUnitTest::SetUp();
    file_path_ = dir_.file("avatar.jpg");
    ASSERT_TRUE(qorv::saveBufferToFile(file_path_, kFileBytes, 10));
    ASSERT_EQ(setUploadFileParams(file_path_, 1, &file_), 0);
  }

  // Built afresh on each call. Each lambda captures its params by value, so they outlive the block
  // that made them.
  std::vector<RequestUnitCase> Cases() const {
    std::vector<RequestUnitCase> cases;
    {
      cases.push_back({"friend acceptance", 3336, "zarn_im_cgi/cgi_im_acceptfriend_request",
                       [](ImNetwork* n, ImAccount* a) {
                         return ZarnImAcceptFriendRequestAsync(n, a, kFriendId, kTicket);
                       },
                       WatchUnit<>,
                       [](const std::string& body, std::uint64_t uin) {
                         zarn::ImAcceptFriendRequestRequest r;
                         ASSERT_TRUE(r.ParseFromString(body));
                         EXPECT_EQ(r.baserequest().uin(), uin);
                         EXPECT_EQ(r.zarnimid(), kFriendId);
                         EXPECT_EQ(r.verifyticket(), kTicket);
                       },
                       RetOnly<zarn::ImAcceptFriendRequestResponse>, ""});
    }
    {
      // The entry is a serialised DelContactOplog under type 4. The check compares `buf` byte for
      // byte with what was passed in.
      zarn::DelContactOplog entry;
      entry.set_zarnimid("gone-1");
      ImOplogParams params;
      params.set_type(4);
      params.set_buf(entry.SerializeAsString());
      cases.push_back(
          {"operation log", 3005, "zarn_im_cgi/cgi_im_oplog",
           [params](ImNetwork* n, ImAccount* a) { return ZarnImOplogsAsync(n, a, params); },
           WatchUnit<>,
           [params](const std::string& body, std::uint64_t uin) {
             zarn::ImOplogRequest r;
             ASSERT_TRUE(r.ParseFromString(body));
             EXPECT_EQ(r.baserequest().uin(), uin);
             EXPECT_EQ(r.type(), 4u);
             EXPECT_EQ(r.buf(), params.buf());
           },
           RetOnly<zarn::ImOplogResponse>, ""});
    }
    {
      ImInitParams params;
      params.set_synckey("cur-1");
      params.set_maxsynckey("max-1");
      // The expected result mirrors reply(0). The reply also sets selectbitmap, which `page` does
      // not, so the comparison of serialised strings expects the unit's result to leave it unset.
      ImApiInitResponse page;
      page.set_currentsynckey("cur-2");
      page.set_maxsynckey("max-2");
      page.set_continueflag(1);
      auto* c1 = page.add_cmdlist();
      c1->set_cmdid(2);
      // The length-taking constructor keeps the embedded zero byte. A buffer cut at its first zero
      // would fail the comparison.
      c1->set_cmdbuf(std::string("c\0one", 5));
      auto* c2 = page.add_cmdlist();
      c2->set_cmdid(3);
      c2->set_cmdbuf("c2");
      page.set_ratio(40);
      cases.push_back(
          {"init", 3172, "zarn_im_cgi/cgi_im_init",
           [params](ImNetwork* n, ImAccount* a) { return ZarnImInitAsync(n, a, params); },
           WatchUnit<ImApiInitResponse>,
           [](const std::string& body, std::uint64_t uin) {
             zarn::ImInitRequest r;
             ASSERT_TRUE(r.ParseFromString(body));
             EXPECT_EQ(r.baserequest().uin(), uin);
             EXPECT_EQ(r.currentsynckey(), "cur-1");
             EXPECT_EQ(r.maxsynckey(), "max-1");
             // The params set no language, so the unit must fill it in itself.
             EXPECT_EQ(r.language(), "zh_CN");
           },
           [](int ret) {
             zarn::ImInitResponse r;
             r.mutable_baseresponse()->set_ret(ret);
             if (ret == 0) {
               r.set_currentsynckey("cur-2");
               r.set_maxsynckey("max-2");
               r.set_continueflag(1);
               r.set_selectbitmap(9);
               auto* i1 = r.add_cmdlist();
               i1->set_cmdid(2);
               i1->set_cmdbuf(std::string("c\0one", 5));
               auto* i2 = r.add_cmdlist();
               i2->set_cmdid(3);
               i2->set_cmdbuf("c2");
               r.set_ratio(40);
             }
             return r.SerializeAsString();
           },
           page.SerializeAsString()});
    }
    {
      // The fields are renamed on the way out: syncselector becomes `selector`, and cursynckey
      // becomes `keybuf`.
      ImApiSyncParams params;
      params.set_syncselector(7);
      params.set_scene(3);
      params.set_cursynckey("key-0");
      ImApiSyncResponse page;
      page.set_continueflag(0);
      auto* c = page.add_cmdlist();
      c->set_cmdid(1);
      c->set_cmdbuf("msg");
      page.set_keybuf("key-1");
      cases.push_back(
          {"sync", 3135, "zarn_im_cgi/cgi_im_sync",
           [params](ImNetwork* n, ImAccount* a) { return ZarnImSyncAsync(n, a, params); },
           WatchUnit<ImApiSyncResponse>,
           [](const std::string& body, std::uint64_t uin) {
             zarn::ImSyncRequest r;
             ASSERT_TRUE(r.ParseFromString(body));
             EXPECT_EQ(r.baserequest().uin(), uin);
             EXPECT_EQ(r.selector(), 7u);
             EXPECT_EQ(r.keybuf(), "key-0");
             EXPECT_EQ(r.scene(), 3u);
           },
           [](int ret) {
             zarn::ImSyncResponse r;
             r.mutable_baseresponse()->set_ret(ret);
             if (ret == 0) {
               r.set_continueflag(0);
               auto* i = r.add_cmdlist();
               i->set_cmdid(1);
               i->set_cmdbuf("msg");
               r.set_keybuf("key-1");
             }
             return r.SerializeAsString();
           },
           page.SerializeAsString()});
    }
    {
      // A copy, so the lambdas capture a value rather than the fixture. The expected start
      // position of 10 is the end of the 10-byte file.
      const IMFileInfo_t file = file_;
      ImUploadFileResponseData data;
      data.set_startpos(10);
      data.set_picurl(kPicUrl);
      cases.push_back(
          {"file upload", 3131, "zarn_im_cgi/cgi_im_upload_file",
           [file](ImNetwork* n, ImAccount* a) { return ZarnImUploadFileAsync(n, a, file); },
           WatchUnit<ImUploadFileResponseData>,
           [file](const std::string& body, std::uint64_t uin) {
             zarn::ImUploadFileRequest r;
             ASSERT_TRUE(r.ParseFromString(body));
             EXPECT_EQ(r.baserequest().uin(), uin);
             EXPECT_EQ(r.filetype(), 1u);
             EXPECT_EQ(r.totallen(), 10u);
             EXPECT_EQ(r.startpos(), 0u);
             EXPECT_EQ(r.data(), kFileBytes);
             EXPECT_EQ(r.hash(), file.imghash);
           },
           [](int ret) {
             zarn::ImUploadFileResponse r;
             r.mutable_baseresponse()->set_ret(ret);
             if (ret == 0) {
               r.set_totallen(10);
               r.set_startpos(10);
               r.set_picurl(kPicUrl);
             }
             return r.SerializeAsString();
           },
           data.SerializeAsString()});
    }
    cases.push_back(
        {"avatar refresh", 3478, "zarn_im_cgi/cgi_im_refresh_avatar",
         [](ImNetwork* n, ImAccount* a) { return ZarnImRefreshAvatarAsync(n, a, kPicUrl); },
         WatchUnit<>,
         [](const std::string& body, std::uint64_t uin) {
           zarn::ImRefreshHeadPicRequest r;
           ASSERT_TRUE(r.ParseFromString(body));
           EXPECT_EQ(r.baserequest().uin(), uin);
           EXPECT_EQ(r.picurl(), kPicUrl);
         },
         RetOnly<zarn::ImRefreshHeadPicResponse>, ""});
    return cases;
  }

  std::string file_path_;
  IMFileInfo_t file_;
};

TEST_F(ImRequestUnitsTest, RequestsCarryTheInputsAndTheAccountsUin) {
  struct Uin {
    const char* stored;
    std::uint64_t sent;
  };
  // Stored uins that are not numbers ("abc", "") are expected to go out as 0. The largest 64-bit
  // value must arrive whole, as ~0ull.
  const Uin uins[] = {{"4242", 4242}, {"abc", 0}, {"", 0}, {"18446744073709551615", ~0ull}};
  for (const auto& c : Cases()) {
    for (const auto& uin : uins) {
      SCOPED_TRACE(std::string(c.name) + ", uin " + uin.stored);
      // Reset clears earlier requests and answers, so exactly one request is expected. Silence
      // records that request but never answers it.
      service().Reset();
      service().AnswerCmdid(kAppId, c.cmdid, FakeReply::Silence());
      account_.Set(kImKeyZarnImUin, uin.stored);
      c.start(&network_, &account_);
      const auto requests = service().Requests(kAppId);
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].cmdid, c.cmdid);
      // Every unit is expected to ask for crypto algorithm 1.
      EXPECT_EQ(requests[0].crypto_algo, 1u);
      c.check_request(requests[0].body, uin.sent);
    }
  }
}

TEST_F(ImRequestUnitsTest, RepliesBecomeTheCodeAndResultsOfTheTable) {
  for (const auto& c : Cases()) {
    struct Reply {
      const char* name;
      FakeReply reply;
      int code;
      bool results;
    };
    // Traced for each unit: a transport error passes its own code through (-5). An unreadable body
    // becomes 1. A server's ret passes through without results (-2). Only ret 0 yields the unit's
    // serialised results.
    const Reply replies[] = {
        {"transport error", FakeReply::Error(-5), -5, false},
        {"unreadable", FakeReply::Garbage(), 1, false},
        {"server refuses", FakeReply::Response(c.reply(-2)), -2, false},
        {"success", FakeReply::Response(c.reply(0)), 0, true},
    };
    for (const auto& r : replies) {
      SCOPED_TRACE(std::string(c.name) + ", " + r.name);
      zarn_test::CaptureAppender capture(1);
      service().AnswerCmdid(kAppId, c.cmdid, r.reply);
      const UnitWatched unit = c.watch(c.start(&network_, &account_));
      const auto got = unit.wait();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->code, r.code);
      EXPECT_EQ(got->results, r.results ? c.results : "");
      // Settle lets pending work finish before the captured lines are checked against the unit's
      // source file.
      Settle();
      zarn_test::ExpectReplyLinesFrom(capture, c.source);
    }
  }
}

TEST_F(ImRequestUnitsTest, CancellingDropsTheTaskAndResolvesNothing) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    service().Reset();
    // Held keeps the success reply back, so the cancel comes while the request is still
    // outstanding.
    service().AnswerCmdid(kAppId, c.cmdid, FakeReply::Response(c.reply(0)).Held());
    qorv::promise p = c.start(&network_, &account_);
    const UnitWatched unit = c.watch(p);
    const auto requests = service().Requests(kAppId);
    ASSERT_EQ(requests.size(), 1u);
    p.cancel();
    const auto cancels = service().Calls(FakeCall::Op::kCancelTask);
    ASSERT_EQ(cancels.size(), 1u);
    // Exactly one cancel call, naming the one task the unit started.
    EXPECT_EQ(cancels[0].ids, std::vector<unsigned int>{requests[0].taskid});
    // Releasing the reply after the cancel shows that a late answer neither runs the watcher nor
    // turns the rejected promise into a resolved one.
    service().ReleaseAllHeld();
    Settle();
    EXPECT_EQ(unit.runs(), 0);
    EXPECT_EQ(p.state()->status(), qorv::promise_status::rejected);
  }
}

// A request that cannot reach the library settles at once with the layer's code.
TEST_F(ImRequestUnitsTest, WithoutAdapterNothingIsSent) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    const UnitWatched unit = c.watch(c.start(nullptr, &account_));
    const auto got = unit.wait();
    ASSERT_TRUE(got.has_value());
    // Init and sync check for themselves before sending and report kZarnImErrNoAccount. The other
    // four get kZarnImErrNotSent.
    const bool own_guard = std::string(c.name) == "init" || std::string(c.name) == "sync";
    EXPECT_EQ(got->code, own_guard ? kZarnImErrNoAccount : kZarnImErrNotSent);
    EXPECT_EQ(got->results, "");
  }
  EXPECT_TRUE(service().Requests().empty());
}

TEST_F(ImRequestUnitsTest, TheVerificationTicketNeverReachesTheLog) {
  zarn_test::CaptureAppender capture(0);
  service().AnswerCmdid(kAppId, 3336,
                        FakeReply::Response(RetOnly<zarn::ImAcceptFriendRequestResponse>(0)));
  const UnitWatched unit =
      WatchUnit<>(ZarnImAcceptFriendRequestAsync(&network_, &account_, kFriendId, kTicket));
  ASSERT_TRUE(unit.wait().has_value());
  // Only the ticket's length is logged. `sizeof` minus 1 drops the terminating zero, which gives
  // 21 for this ticket.
  EXPECT_TRUE(capture.contains("get req: zarnimid = friend-7, ticket.size() = " +
                               std::to_string(sizeof(kTicket) - 1)));
  // Each captured message is also searched for the ticket itself, so no other line may contain it.
  for (const auto& m : capture.messages()) EXPECT_EQ(m.find(kTicket), std::string::npos) << m;
}

// The unit passes the entry through untouched, whatever its type, also an empty one.
TEST_F(ImRequestUnitsTest, OperationLogEntriesGoOutUnchanged) {
  service().AnswerCmdid(kAppId, 3005, FakeReply::Silence());
  ImOplogParams empty;
  // Type 12345 is not one of the types used elsewhere. The unit must still pass it through
  // unchanged.
  empty.set_type(12345);
  empty.set_buf("");
  ZarnImOplogsAsync(&network_, &account_, empty);
  const auto requests = service().Requests(kAppId);
  ASSERT_EQ(requests.size(), 1u);
  zarn::ImOplogRequest sent;
  ASSERT_TRUE(sent.ParseFromString(requests[0].body));
  EXPECT_EQ(sent.type(), 12345u);
  // has_buf shows that the empty buffer is still present on the wire, not left out.
  EXPECT_TRUE(sent.has_buf());
  EXPECT_EQ(sent.buf(), "");
}

}  // namespace
