#include "common/request_unit.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/capture_appender.h"
#include "tests/support/inner_request.h"
#include "tests/support/promise_result.h"
#include "tests/support/reply_log.h"
#include "tests/support/thread_sleep.h"
#include "tests/support/wait_ceiling.h"
#include "zarn_dev.pb.h"
#include "zarn_dev_api.pb.h"
#include "zarn_im.pb.h"

namespace {

TEST(RequestUnitTest, BaseResponseIsFoundUnderEachNameTheSchemasUse) {
  zarndev::ZarnDevLogoutResponse dev;  // BaseResponse
  dev.mutable_baseresponse()->set_ret(-1);
  zarn::ImGetProfileResponse profile;  // BaseResponse
  profile.mutable_baseresponse()->set_ret(-2);
  zarn::ImAuthResponse auth;  // BaseResp
  auth.mutable_baseresp()->set_ret(-3);
  zarn::JoinRoomRespesponse join;  // Baseresponse, of the light header type
  join.mutable_baseresponse()->set_ret(-4);
  EXPECT_EQ(zarn_common::BaseResponseOf<zarndev::ZarnDevLogoutResponse>::Get(dev).ret(), -1);
  EXPECT_EQ(zarn_common::BaseResponseOf<zarn::ImGetProfileResponse>::Get(profile).ret(), -2);
  EXPECT_EQ(zarn_common::BaseResponseOf<zarn::ImAuthResponse>::Get(auth).ret(), -3);
  EXPECT_EQ(zarn_common::BaseResponseOf<zarn::JoinRoomRespesponse>::Get(join).ret(), -4);
}

// What a response function handed on.
struct Reply {
  int calls = 0;
  bool has_response = false;
  int code = 0;
  std::string text;  // the errmsg of the parsed response
};

TEST(RequestUnitTest, ResponseFunctionsFollowTheCodeTable) {
  zarndev::ZarnDevLogoutResponse valid;
  valid.mutable_baseresponse()->set_errmsg("parsed");
  const std::string bytes = valid.SerializeAsString();
  const std::string garbage = "\xff\xff\xff";
  struct Case {
    const char* name;
    int errcode;
    const std::string* data;  // null: the library passes no bytes
    Reply want;
  };
  const Case cases[] = {
      {"transport error", -8, nullptr, {1, false, -8, ""}},
      {"parsed", 0, &bytes, {1, true, 0, "parsed"}},
      {"unreadable", 0, &garbage, {1, false, zarn_common::kUnreadableResponse, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply got;
    const zarn_common::ResponseFunction function =
        zarn_common::parse_reply<zarndev::ZarnDevLogoutResponse>(
            [&got](const zarndev::ZarnDevLogoutResponse* r, int code) {
              got = Reply{got.calls + 1, r != nullptr, code,
                          r != nullptr ? r->baseresponse().errmsg() : ""};
            });
    function(c.errcode, c.data != nullptr ? c.data->data() : nullptr,
             c.data != nullptr ? static_cast<unsigned int>(c.data->size()) : 0);
    EXPECT_EQ(got.calls, c.want.calls);
    EXPECT_EQ(got.has_response, c.want.has_response);
    EXPECT_EQ(got.code, c.want.code);
    EXPECT_EQ(got.text, c.want.text);
  }
}

// A length past what the parser takes is an unreadable reply, not a stop of the process; the
// bytes behind it are never read, so none need to be there.
TEST(RequestUnitTest, AReplyPastTwoGibIsUnreadable) {
  const char byte = 0;
  for (const unsigned int length : {0x80000000u, 0xffffffffu}) {
    SCOPED_TRACE(length);
    Reply got;
    zarn_common::parse_reply<zarndev::ZarnDevLogoutResponse>(
        [&got](const zarndev::ZarnDevLogoutResponse* r, int code) {
          got = Reply{got.calls + 1, r != nullptr, code, ""};
        })(0, &byte, length);
    EXPECT_EQ(got.calls, 1);
    EXPECT_FALSE(got.has_response);
    EXPECT_EQ(got.code, zarn_common::kUnreadableResponse);
  }
}

// An answered raw request carries its body, also an empty one the library handed over without a
// buffer: the application tells an answer without bytes from one that never came by it.
TEST(RequestUnitTest, AnAnsweredRawRequestHasItsBodyEvenWithoutBytes) {
  const std::string bytes("a\0b", 3);
  struct Case {
    const char* name;
    const char* data;
    unsigned int length;
    std::string body;
  };
  const Case cases[] = {
      {"bytes", bytes.data(), 3, bytes},
      {"empty buffer", bytes.data(), 0, ""},
      {"no buffer", nullptr, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarn_common::ResponseFunction function;
    zarn_test::PromiseResult<std::shared_ptr<ZarnDevResponse>, int> result;
    qorv::promise p = zarn_common::send_raw_async<ZarnDevResponse>(
        [&function](zarn_common::ResponseFunction f) {
          function = std::move(f);
          return 5u;
        },
        [](unsigned int) {});
    result.Watch(p);
    ASSERT_TRUE(function);
    function(0, c.data, c.length);
    const auto got = result.Wait();
    ASSERT_TRUE(got.has_value());
    ASSERT_NE(std::get<0>(*got), nullptr);
    EXPECT_TRUE(std::get<0>(*got)->has_body());
    EXPECT_EQ(std::get<0>(*got)->body(), c.body);
    EXPECT_EQ(std::get<1>(*got), 0);
  }
}

using LogoutReply = std::function<void(zarndev::ZarnDevLogoutResponse*, int)>;

TEST(RequestUnitTest, SendAsyncResolvesWithACopyOrCancelsItsTask) {
  struct Case {
    const char* name;
    bool cancel;
  };
  const Case cases[] = {{"answered", false}, {"cancelled", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogoutReply reply;
    std::vector<unsigned int> cancelled;
    unsigned int taskid = 0;
    zarn_test::PromiseResult<std::shared_ptr<zarndev::ZarnDevLogoutResponse>, int> result;
    qorv::promise p = zarn_common::send_async<zarndev::ZarnDevLogoutResponse>(
        [&reply](LogoutReply r) {
          reply = std::move(r);
          return 7u;
        },
        [&cancelled](unsigned int id) { cancelled.push_back(id); }, &taskid);
    result.Watch(p);
    EXPECT_EQ(taskid, 7u);
    ASSERT_TRUE(reply);
    if (c.cancel) {
      p.cancel();
      EXPECT_EQ(cancelled, std::vector<unsigned int>{7});
      EXPECT_EQ(p.state()->status(), qorv::promise_status::rejected);
      continue;
    }
    {
      zarndev::ZarnDevLogoutResponse response;
      response.mutable_baseresponse()->set_errmsg("copied");
      reply(&response, 0);
    }
    const auto got = result.Wait();
    ASSERT_TRUE(got.has_value());
    ASSERT_NE(std::get<0>(*got), nullptr);
    EXPECT_EQ(std::get<0>(*got)->baseresponse().errmsg(), "copied");
    EXPECT_EQ(std::get<1>(*got), 0);
    EXPECT_TRUE(cancelled.empty());
  }
}

// Task id 0: nothing went out. With a code for that case the promise settles at once with it
// and a cancel reaches no network task; without one it waits for its cancel.
TEST(RequestUnitTest, SendAsyncThatSendsNothingSettlesWithTheUnsentCode) {
  for (const bool with_code : {true, false}) {
    SCOPED_TRACE(with_code);
    std::vector<unsigned int> cancelled;
    unsigned int taskid = 99;
    zarn_test::PromiseResult<std::shared_ptr<zarndev::ZarnDevLogoutResponse>, int> result;
    qorv::promise p = zarn_common::send_async<zarndev::ZarnDevLogoutResponse>(
        [](LogoutReply) { return 0u; }, [&cancelled](unsigned int id) { cancelled.push_back(id); },
        &taskid, with_code ? std::optional<int>(-401) : std::nullopt);
    result.Watch(p);
    EXPECT_EQ(taskid, 0u);
    if (with_code) {
      const auto got = result.Wait();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(std::get<0>(*got), nullptr);
      EXPECT_EQ(std::get<1>(*got), -401);
    } else {
      EXPECT_EQ(p.state()->status(), qorv::promise_status::pending);
    }
    p.cancel();
    EXPECT_EQ(cancelled.size(), with_code ? 0u : 1u);
  }
}

using zarn_test::InnerRequest;

std::shared_ptr<zarn::ImAuthResponse> AuthReply(int ret, const std::string& errmsg) {
  auto response = std::make_shared<zarn::ImAuthResponse>();
  response->mutable_baseresp()->set_ret(ret);
  response->mutable_baseresp()->set_errmsg(errmsg);
  return response;
}

// A unit whose handler reports the code it was given and whether it saw a response.
struct Unit {
  explicit Unit(InnerRequest* inner) {
    std::shared_ptr<std::atomic<int>> runs = handler_runs;
    promise = qorv::make_promise([&](qorv::deferred d) {
      zarn_common::answer_request<zarn::ImAuthResponse>(
          d, inner->promise, [runs](int code, const zarn::ImAuthResponse* response) {
            ++*runs;
            return std::make_tuple(code, response != nullptr);
          });
    });
    result.Watch(promise);
  }
  qorv::promise promise;
  std::shared_ptr<std::atomic<int>> handler_runs = std::make_shared<std::atomic<int>>(0);
  zarn_test::PromiseResult<int, bool> result;
};

TEST(RequestUnitTest, UnitResolvesWithTheCodeOfItsReply) {
  struct Case {
    const char* name;
    std::shared_ptr<zarn::ImAuthResponse> response;
    int error;
    int code;
    const char* ret_line;  // null: none
  };
  const Case cases[] = {
      {"accepted", AuthReply(0, ""), 0, 0, "ret = 0, errmsg = "},
      {"refused by the server", AuthReply(-5, "no"), 0, -5, "ret = -5, errmsg = no"},
      {"transport error", nullptr, -8, -8, nullptr},
      {"unreadable", nullptr, zarn_common::kUnreadableResponse, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zarn_test::CaptureAppender capture(1);
    InnerRequest inner;
    Unit unit(&inner);
    inner.Answer(c.response, c.error);
    const auto got = unit.result.Wait();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<0>(*got), c.code);
    EXPECT_EQ(std::get<1>(*got), c.response != nullptr);
    zarn_test::ExpectReplyLogged(capture, c.error, c.ret_line);
  }
}

// A handler that runs out of memory on a reply ends its unit as an unreadable reply does: the
// unit is settled (its caller hears it) with an end made when the request was accepted, which
// needs no memory however long the shortage lasts, with a level-4 line, and nothing reaches the
// thread.
TEST(RequestUnitTest, AReplyThatCannotBeHandledForLackOfMemoryEndsAsUnreadable) {
  struct Case {
    const char* name;
    bool always;  // the handler throws whatever it is given, not only on the response
  };
  const Case kCases[] = {{"once", false}, {"for as long as it is called", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    zarn_test::CaptureAppender capture(4);
    InnerRequest inner;
    qorv::promise promise = qorv::make_promise([&](qorv::deferred d) {
      zarn_common::answer_request<zarn::ImAuthResponse>(
          d, inner.promise, [always = c.always](int code, const zarn::ImAuthResponse* response) {
            if (always || response != nullptr) throw std::bad_alloc();
            return std::make_tuple(code, response != nullptr);
          });
    });
    zarn_test::PromiseResult<int, bool> result;
    result.Watch(promise);
    inner.Answer(AuthReply(0, ""), 0);
    const auto got = result.Wait();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, std::make_tuple(zarn_common::kUnreadableResponse, false));
    EXPECT_TRUE(capture.contains("no memory to handle the reply"));
  }
}

TEST(RequestUnitTest, CancelCancelsTheRequestOnlyBeforeTheReplyIsHandled) {
  struct Case {
    const char* name;
    bool reply_first;
  };
  const Case cases[] = {{"cancel, then the reply", false}, {"the reply, then cancel", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InnerRequest inner;
    Unit unit(&inner);
    if (c.reply_first) {
      inner.Answer(AuthReply(0, ""), 0);
      ASSERT_TRUE(unit.result.Wait().has_value());
    }
    unit.promise.cancel();
    if (!c.reply_first) inner.Answer(AuthReply(0, ""), 0);
    qorv::get_default_executor()->get_looper()->wait_idle();
    EXPECT_EQ(inner.network_cancels.load(), c.reply_first ? 0 : 1);
    EXPECT_EQ(unit.handler_runs->load(), c.reply_first ? 1 : 0);
    EXPECT_EQ(unit.result.runs(), c.reply_first ? 1 : 0);
  }
}

// The reply handler runs under the request layer's promise lock and a cancel under the unit's:
// if the handler settled the unit's promise inside the guard, a cancel waiting for the guard
// while holding the unit's lock would wait forever.
TEST(RequestUnitTest, CancelMeetingAHandlerInsideTheGuardNeverDeadlocks) {
  for (int round = 0; round < 20; ++round) {
    InnerRequest inner;
    std::atomic<bool> began{false};
    std::atomic<bool> handled{false};
    std::atomic<bool> cancel_returned{false};
    std::promise<pid_t> cancelling;
    std::shared_future<pid_t> canceller = cancelling.get_future().share();
    qorv::promise unit = qorv::make_promise([&](qorv::deferred d) {
      zarn_common::answer_request<zarn::ImAuthResponse>(
          d, inner.promise, [&, canceller](int code, const zarn::ImAuthResponse*) {
            began = true;
            // The cancel has taken the unit's lock and waits for the guard once its thread
            // sleeps in a lock: the guard's, which the unit keeps out of reach, as the unit's own
            // is free.
            zarn_test::WaitUntilAsleep(canceller.get(), zarn_test::kAnyLock);
            handled = true;
            return std::make_tuple(code);
          });
    });
    inner.Answer(AuthReply(0, ""), 0);
    while (!began.load()) std::this_thread::yield();
    std::thread canceller_thread([&] {
      cancelling.set_value(zarn_test::CurrentThreadId());
      unit.cancel();
      cancel_returned = true;
    });
    while (!handled.load()) std::this_thread::yield();
    // Once the handler has returned, only the two locks stand between the cancel and its return.
    const auto deadline = std::chrono::steady_clock::now() + zarn_test::kWaitCeiling;
    while (!cancel_returned.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    if (!cancel_returned.load()) {
      ADD_FAILURE() << "the cancel and the reply handler wait for each other";
      std::abort();  // the two threads can never be joined
    }
    canceller_thread.join();
    qorv::get_default_executor()->get_looper()->wait_idle();
    // The handler had begun: the reply counts and the network task is left alone.
    EXPECT_EQ(inner.network_cancels.load(), 0);
  }
}

}  // namespace
