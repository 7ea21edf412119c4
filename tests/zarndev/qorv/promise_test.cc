#define VEXO_TAG "PromiseTest"

#include "zarndev/qorv/promise"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/capture_appender.h"
#include "tests/support/hang_watchdog.h"
#include "tests/support/live_allocations.h"
#include "tests/support/wait_ceiling.h"
#include "zarndev/qorv/log_level.h"

namespace {

using qorv::any;
using qorv::deferred;
using qorv::promise;
using qorv::promise_base;
using qorv::promise_status;

// A result record of a request function, as the login chain's second step takes it.
struct UserInfo {
  std::string nickname;
};

// A promise made directly around a new state, with its resolving end, as the IM core makes one.
struct Made {
  Made() : state(std::make_shared<promise_base>(nullptr, VEXO_TAG)), handle(state), end(state) {}
  std::shared_ptr<promise_base> state;
  promise handle;
  deferred end;
};

// Holds an executor's loop until `open` (or destruction), so that posted steps stay queued.
class Gate {
 public:
  explicit Gate(qorv::executor* exec) : opened_(release_.get_future().share()) {
    std::shared_future<void> opened = opened_;
    exec->post([opened] { opened.wait(); });
  }
  ~Gate() { open(); }
  void open() {
    if (!is_open_) release_.set_value();
    is_open_ = true;
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> opened_;
  bool is_open_ = false;
};

// Waits, boundedly, until `done` holds.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + zarn_test::kWaitCeiling;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class PromiseTest : public ::testing::Test {
 protected:
  void SetUp() override { exec_ = qorv::create_looper_thread(); }
  void TearDown() override {
    Idle();
    exec_->get_looper()->quit();
  }

  // Both loops that steps of these tests may run on have nothing left to do.
  void Idle() {
    for (int round = 0; round < 2; ++round) {
      exec_->get_looper()->wait_idle();
      qorv::get_default_executor()->get_looper()->wait_idle();
    }
  }

  // Messages logged from the promise library under `function`, in order.
  std::vector<std::string> Logged(const std::string& function) const {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) {
      if (line.function == function) out.push_back(line.message);
    }
    return out;
  }

  promise MakeOnLoop(deferred* end) {
    return qorv::make_promise(exec_, [end](deferred d) { *end = d; });
  }

  zarn_test::CaptureAppender log_{0};
  qorv::executor* exec_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Argument checks.

template <typename... P>
bool CheckFor(any& value) {
  auto continuation = [](P...) {};
  return qorv::check_call_args<decltype(continuation)>(value);
}

TEST(CheckCallArgsTest, AcceptsTheParametersAndWarnsOnCountOrTypeMismatch) {
  struct Case {
    const char* name;
    std::function<any()> value;
    bool (*check)(any&);
    bool accepted;
    const char* warning;  // "" for none
  };
  int referred = 1;
  const Case cases[] = {
      {"exact", [] { return any(std::tuple<int>(1)); }, &CheckFor<int>, true, ""},
      {"extra element ignored", [] { return any(std::make_tuple(1, std::string("x"))); },
       &CheckFor<int>, true, ""},
      {"caught reference", [&] { return any(std::tuple<int&>(referred)); }, &CheckFor<int>, true,
       ""},
      {"empty", [] { return any(); }, &CheckFor<int>, false,
       "check_call_args(), arg count mismatch: 1 > 0"},
      {"too few", [] { return any(std::tuple<int>(1)); }, &CheckFor<int, unsigned long>, false,
       "check_call_args(), arg count mismatch: 2 > 1"},
      {"wrong type", [] { return any(std::make_tuple(std::string("x"))); }, &CheckFor<int>, false,
       "check_call_args(), arg type mismatch: i != "
       "NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"},
      {"cancel", [] { return any(std::tuple<qorv::cancel_exception>()); }, &CheckFor<int>, false,
       "check_call_args(), arg type mismatch: i != N4qorv16cancel_exceptionE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zarn_test::CaptureAppender log(0);
    any value = c.value();
    EXPECT_EQ(c.check(value), c.accepted);
    const auto lines = log.lines();
    if (*c.warning == '\0') {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, c.warning);
    EXPECT_EQ(lines[0].level, 4);
    EXPECT_EQ(lines[0].function, "check_call_args");
    EXPECT_EQ(lines[0].tag, "PromiseTest");
    EXPECT_TRUE(EndsWith(lines[0].file, "qorv/promise")) << lines[0].file;
  }
}

// ---------------------------------------------------------------------------------------------
// Promise core.

TEST_F(PromiseTest, ThenOnAPendingPromiseWaitsForTheResolution) {
  deferred end(nullptr);
  promise head = MakeOnLoop(&end);
  std::atomic<int> runs{0};
  std::atomic<bool> on_loop{false};
  head.then([&](int v) {
    on_loop = exec_->get_looper()->is_loop_thread();
    runs += v;
  });
  Idle();
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(Logged("try_resolve_reject"), std::vector<std::string>{"promise pending"});
  end.resolve(3);
  Idle();
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(on_loop);
}

TEST_F(PromiseTest, ContinuationOnASettledPromiseIsPostedNeverRunInsideTheInstall) {
  struct Case {
    const char* name;
    bool reject;
    const char* logged;
  };
  const Case cases[] = {{"resolved", false, "promise already resolved"},
                        {"rejected", true, "promise already rejected"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    Made made;
    // The logout's shape: a promise settled at once, the continuation installed afterwards.
    if (c.reject) {
      made.end.reject(0, UserInfo{"n"});
    } else {
      made.end.resolve(0, UserInfo{"n"});
    }
    std::thread::id ran_on;
    std::string nickname;
    auto continuation = [&](int code, const UserInfo& info) {
      ran_on = std::this_thread::get_id();
      nickname = info.nickname + std::to_string(code);
    };
    promise next = c.reject ? made.handle.fail(continuation) : made.handle.then(continuation);
    EXPECT_EQ(Logged("try_resolve_reject"), std::vector<std::string>{c.logged});
    Idle();
    EXPECT_EQ(nickname, "n0");
    EXPECT_NE(ran_on, std::this_thread::get_id());
    EXPECT_EQ(next.state()->status(), promise_status::resolved);
  }
}

TEST_F(PromiseTest, SettlingTwiceLogsTheStatusAndKeepsTheFirstValue) {
  struct Case {
    const char* name;
    bool first_rejects;
    bool second_rejects;
    const char* function;
    const char* status;
  };
  const Case cases[] = {
      {"resolve, resolve", false, false, "resolve", "1"},
      {"resolve, reject", false, true, "reject", "1"},
      {"reject, resolve", true, false, "resolve", "2"},
      {"reject, reject", true, true, "reject", "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    Made made;
    std::vector<int> seen;
    auto record = [&seen](int v) { seen.push_back(v); };
    if (c.first_rejects) {
      made.handle.fail(record);
      made.end.reject(1);
    } else {
      made.handle.then(record);
      made.end.resolve(1);
    }
    if (c.second_rejects) {
      made.end.reject(2);
    } else {
      made.end.resolve(2);
    }
    Idle();
    EXPECT_EQ(seen, std::vector<int>{1});
    const auto lines = log_.lines();
    int found = 0;
    for (const auto& line : lines) {
      if (line.level != 3) continue;
      ++found;
      EXPECT_EQ(line.function, c.function);
      EXPECT_EQ(
          line.message,
          std::string("pro_->status_ != promise_status::pending, pro_->status_ = ") + c.status);
      EXPECT_EQ(line.tag, "PromiseTest");
    }
    EXPECT_EQ(found, 1);
  }
}

TEST_F(PromiseTest, ResolutionRunsThenAndRejectionPassesOverItToFail) {
  struct Case {
    const char* name;
    bool reject;
    int then_runs;
    int fail_runs;
  };
  const Case cases[] = {{"resolution", false, 1, 0}, {"rejection", true, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deferred end(nullptr);
    promise head = MakeOnLoop(&end);
    int then_runs = 0;
    int fail_runs = 0;
    promise after_then = head.then([&](int) { ++then_runs; });
    promise after_fail = after_then.fail([&](int) { ++fail_runs; });
    if (c.reject) {
      end.reject(4);
    } else {
      end.resolve(4);
    }
    Idle();
    EXPECT_EQ(then_runs, c.then_runs);
    EXPECT_EQ(fail_runs, c.fail_runs);
    // Either way the end of the chain is resolved: by the walk or by what `fail` returned.
    EXPECT_EQ(after_fail.state()->status(), promise_status::resolved);
  }
}

// A promise takes one continuation. A second one, also one attached from inside the first while
// it runs, is refused where it is attached: it never runs, a level-4 line says so, its chain is
// rejected, and the first runs once, whole, and settles its own chain.
TEST_F(PromiseTest, SecondContinuationOnOnePromiseIsRefusedAndLeavesTheFirstAlone) {
  enum class When { kSettled, kPending, kInsideTheFirst };
  struct Case {
    const char* name;
    When when;
    bool second_by_fail;
  };
  const Case cases[] = {
      {"settled, then twice", When::kSettled, false},
      {"pending, then twice", When::kPending, false},
      {"pending, then and fail", When::kPending, true},
      {"then from inside its own running continuation", When::kInsideTheFirst, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    auto first_token = std::make_shared<int>(7);
    auto second_token = std::make_shared<int>(0);
    std::atomic<int> first_runs{0};
    std::atomic<int> second_runs{0};
    int first_read_after = 0;
    std::string refusal;
    {
      deferred end(nullptr);
      promise head = MakeOnLoop(&end);
      if (c.when == When::kSettled) end.resolve(1);
      promise second_chain;
      auto attach_second = [&] {
        second_chain = c.second_by_fail
                           ? head.fail([second_token, &second_runs](int) { ++second_runs; })
                           : head.then([second_token, &second_runs](int) { ++second_runs; });
      };
      // Too large for the state's own room: a continuation freed while it runs is a heap block.
      std::array<char, 256> padding{};
      padding[0] = 1;
      promise first_chain = head.then([&, first_token, padding](int) {
        ++first_runs;
        if (c.when == When::kInsideTheFirst) attach_second();
        // Its own captures are still there after the refused attach.
        first_read_after = *first_token * padding[0];
      });
      if (c.when != When::kInsideTheFirst) attach_second();
      if (c.when != When::kSettled) end.resolve(1);
      Idle();
      EXPECT_EQ(first_runs, 1);
      EXPECT_EQ(second_runs, 0);
      EXPECT_EQ(first_read_after, 7);
      EXPECT_EQ(first_chain.state()->status(), promise_status::resolved);
      ASSERT_NE(second_chain.state(), nullptr);
      EXPECT_EQ(second_chain.state()->status(), promise_status::rejected);
      second_chain.fail([&](const std::logic_error& e) { refusal = e.what(); });
      Idle();
    }
    Idle();
    EXPECT_EQ(refusal, "a promise takes one continuation");
    // The refused continuation was not kept anywhere.
    EXPECT_EQ(second_token.use_count(), 1);
    int refused_lines = 0;
    for (const auto& line : log_.lines()) {
      if (line.level == 4 && line.message.find("a second one is refused") != std::string::npos) {
        ++refused_lines;
      }
    }
    EXPECT_EQ(refused_lines, 1);
  }
}

// A continuation lives in its promise state when it is small and on the heap when not (also a
// small one that needs more than a pointer's alignment); either way it runs once, in its
// direction, and its captures go with the state. A chain holds both directions, one link each,
// in both places.
TEST_F(PromiseTest, ContinuationOfAnySizeRunsOnceAndGoesWithItsState) {
  struct Case {
    const char* name;
    bool large;
    bool reject;
    bool both_directions;
    bool over_aligned;
  };
  const Case cases[] = {
      {"small, resolved", false, false, false, false},
      {"large, resolved", true, false, false, false},
      {"small, rejected", false, true, false, false},
      {"large, rejected", true, true, false, false},
      {"both in one chain, resolved", true, false, true, false},
      {"both in one chain, rejected", false, true, true, false},
      {"small but over-aligned, resolved", false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = std::make_shared<int>(0);
    std::atomic<int> then_sum{0};
    std::atomic<int> fail_sum{0};
    {
      deferred end(nullptr);
      promise head = MakeOnLoop(&end);
      // The padding makes the continuation too large for the state's own room.
      std::array<char, 256> padding{};
      padding[0] = 1;
      struct alignas(16) Wide {
        int factor = 1;
      };
      auto small_then = [token, &then_sum](int v) { then_sum += v; };
      auto large_then = [token, padding, &then_sum](int v) { then_sum += v * padding[0]; };
      auto aligned_then = [token, wide = Wide(), &then_sum](int v) { then_sum += v * wide.factor; };
      auto small_fail = [token, &fail_sum](int v) { fail_sum += v; };
      auto large_fail = [token, padding, &fail_sum](int v) { fail_sum += v * padding[0]; };
      // Where the reject continuation goes: behind the resolve one, or on the head.
      promise link = head;
      if (c.over_aligned) {
        head.then(aligned_then);
      } else if (c.both_directions || !c.reject) {
        link = c.large ? head.then(large_then) : head.then(small_then);
      }
      if (c.both_directions || c.reject) {
        // The other size for the second direction.
        (c.large != c.both_directions) ? link.fail(large_fail) : link.fail(small_fail);
      }
      if (c.reject) {
        end.reject(5);
      } else {
        end.resolve(5);
      }
      Idle();
    }
    Idle();
    EXPECT_EQ(then_sum, c.reject ? 0 : 5);
    EXPECT_EQ(fail_sum, c.reject ? 5 : 0);
    // The lambdas above are gone; only the states held further copies.
    EXPECT_EQ(token.use_count(), 1);
  }
}

// Which rejections a continuation installed with `fail` takes.
TEST_F(PromiseTest, RejectionDispatchMatrix) {
  enum Taker { kInt, kIntAndNumber, kCancel };
  struct Case {
    const char* name;
    std::function<void(deferred&)> reject;
    Taker taker;
    bool taken;
    int called_with;
    std::vector<std::string> logged;  // by the dispatch and the check, in order
  };
  const Case cases[] = {
      {"plain int", [](deferred& d) { d.reject(7); }, kInt, true, 7, {"catch(Tuple): true"}},
      {"extra elements",
       [](deferred& d) { d.reject(8, std::string("ignored")); },
       kInt,
       true,
       8,
       {"catch(Tuple): true"}},
      {"cancel offered to int",
       [](deferred& d) { d.reject(qorv::cancel_exception()); },
       kInt,
       false,
       0,
       {"check_call_args(), arg type mismatch: i != N4qorv16cancel_exceptionE",
        "catch(Tuple): false"}},
      {"cancel offered to cancel",
       [](deferred& d) { d.reject(qorv::cancel_exception()); },
       kCancel,
       true,
       0,
       {"catch(Tuple): true"}},
      {"thrown tuple",
       [](deferred& d) { d.reject(std::make_exception_ptr(std::tuple<int>(5))); },
       kInt,
       true,
       5,
       {"catch(exception_ptr Tuple): true"}},
      {"thrown int",
       [](deferred& d) { d.reject(std::make_exception_ptr(9)); },
       kInt,
       true,
       9,
       {"catch(i): true"}},
      {"thrown runtime_error",
       [](deferred& d) { d.reject(std::make_exception_ptr(std::runtime_error("x"))); },
       kInt,
       false,
       0,
       {"catch(...): false"}},
      {"thrown int offered to two parameters",
       [](deferred& d) { d.reject(std::make_exception_ptr(9)); },
       kIntAndNumber,
       false,
       0,
       {"check_call_args(), arg count mismatch: 2 > 1", "catch(i): false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Made made;
    int called_with = 0;
    int calls = 0;
    promise next;
    switch (c.taker) {
      case kInt:
        next = made.handle.fail([&](int v) {
          ++calls;
          called_with = v;
        });
        break;
      case kIntAndNumber:
        next = made.handle.fail([&](int v, unsigned long) {
          ++calls;
          called_with = v;
        });
        break;
      case kCancel:
        next = made.handle.fail([&](const qorv::cancel_exception& e) {
          ++calls;
          EXPECT_STREQ(e.what(), "promise cancelled");
        });
        break;
    }
    log_.clear();
    c.reject(made.end);
    Idle();
    EXPECT_EQ(calls, c.taken ? 1 : 0);
    EXPECT_EQ(called_with, c.called_with);
    // Taken: the next promise is resolved with the continuation's result; otherwise the
    // rejection moves on to it.
    EXPECT_EQ(next.state()->status(),
              c.taken ? promise_status::resolved : promise_status::rejected);
    std::vector<std::string> logged;
    for (const auto& line : log_.lines()) {
      if (line.function == "call" || line.function == "check_call_args") {
        logged.push_back(line.message);
        EXPECT_EQ(line.tag, "PromiseTest");
        EXPECT_EQ(line.level, line.function == "call" ? 0 : 4);
      }
    }
    EXPECT_EQ(logged, c.logged);
  }
}

TEST_F(PromiseTest, ThrowingContinuationRejectsTheNextPromiseWithTheException) {
  deferred end(nullptr);
  promise head = MakeOnLoop(&end);
  promise thrower = head.then([](int v) { throw v * 3; });
  int taken = 0;
  promise handled = thrower.fail([&](int v) { taken = v; });
  end.resolve(3);
  Idle();
  EXPECT_EQ(taken, 9);
  EXPECT_EQ(head.state()->status(), promise_status::resolved);
  EXPECT_EQ(thrower.state()->status(), promise_status::rejected);
  EXPECT_EQ(handled.state()->status(), promise_status::resolved);
}

TEST_F(PromiseTest, ValueThatDoesNotFitAContinuationRejectsInsteadOfCallingIt) {
  deferred end(nullptr);
  promise head = MakeOnLoop(&end);
  int calls = 0;
  std::string error;
  // The first continuation resolves the next promise with std::tuple<>, which the second,
  // taking an int, cannot read.
  head.then([](int) {}).then([&](int) { ++calls; }).fail([&](const std::invalid_argument& e) {
    error = e.what();
  });
  end.resolve(1);
  Idle();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(log_.contains("check_call_args(), arg count mismatch: 1 > 0"));
}

TEST_F(PromiseTest, ResponseContinuationBorrowsTheResponseForTheCall) {
  deferred end(nullptr);
  promise head = MakeOnLoop(&end);
  auto response = std::make_shared<UserInfo>(UserInfo{"r"});
  long during = 0;
  head.then([&](std::shared_ptr<UserInfo> r, int) { during = r.use_count(); });
  end.resolve(response, 0);
  Idle();
  EXPECT_EQ(during, 3);  // this test, the promise's value, the parameter
  EXPECT_EQ(response.use_count(), 2);
}

TEST_F(PromiseTest, ReturnedPromiseIsFollowedWhateverItsState) {
  enum Returned { kResolved, kRejected, kPendingThenResolved, kPendingThenRejected };
  struct Case {
    const char* name;
    Returned returned;
    int then_value;  // 0: the continuation behind does not run
    int fail_value;
  };
  const Case cases[] = {
      {"resolved", kResolved, 11, 0},
      {"rejected", kRejected, 0, 12},
      {"pending, resolved later on another thread", kPendingThenResolved, 13, 0},
      {"pending, rejected later on another thread", kPendingThenRejected, 0, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deferred end(nullptr);
    promise head = MakeOnLoop(&end);
    Made inner;
    if (c.returned == kResolved) inner.end.resolve(11);
    if (c.returned == kRejected) inner.end.reject(12);
    int then_value = 0;
    int fail_value = 0;
    promise next = head.then([&](int) { return inner.handle; });
    promise after = next.then([&](int v) { then_value = v; });
    after.fail([&](int v) { fail_value = v; });
    end.resolve(0);
    Idle();
    if (c.returned == kPendingThenResolved || c.returned == kPendingThenRejected) {
      EXPECT_EQ(then_value + fail_value, 0);
      std::thread settler([&] {
        if (c.returned == kPendingThenResolved) {
          inner.end.resolve(13);
        } else {
          inner.end.reject(14);
        }
      });
      settler.join();
      Idle();
      // The adopted promise runs the rest of the chain on the chain's executor, and the old
      // next promise still reaches it.
      EXPECT_EQ(next.state()->status(), c.returned == kPendingThenResolved
                                            ? promise_status::resolved
                                            : promise_status::rejected);
    }
    EXPECT_EQ(then_value, c.then_value);
    EXPECT_EQ(fail_value, c.fail_value);
  }
}

TEST_F(PromiseTest, ContinuationInstalledOnTheOldNextPromiseAfterAdoptionStillRuns) {
  deferred end(nullptr);
  promise head = MakeOnLoop(&end);
  Made inner;
  promise next = head.then([&](int) { return inner.handle; });
  end.resolve(0);
  Idle();  // the adoption has happened
  int value = 0;
  next.then([&](int v) { value = v; });
  inner.end.resolve(21);
  Idle();
  EXPECT_EQ(value, 21);
}

TEST_F(PromiseTest, CancelRunsTheHookOnceThenRejects) {
  deferred end(nullptr);
  promise head = MakeOnLoop(&end);
  int hooks = 0;
  end.on_cancel([&] { ++hooks; });
  std::string reason;
  head.fail([&](const qorv::cancel_exception& e) { reason = e.what(); });
  head.cancel();
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(head.state()->status(), promise_status::rejected);
  head.cancel();
  Idle();
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(reason, "promise cancelled");
}

TEST_F(PromiseTest, HookThatCancelsItsOwnChainAgainRunsOnce) {
  deferred end(nullptr);
  promise head = MakeOnLoop(&end);
  int hooks = 0;
  end.on_cancel([&] {
    ++hooks;
    head.cancel();
  });
  head.cancel();
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(head.state()->status(), promise_status::rejected);
}

TEST_F(PromiseTest, OnCancelReplacesTheHookWithoutRunningIt) {
  deferred end(nullptr);
  promise head = MakeOnLoop(&end);
  std::vector<std::string> ran;
  end.on_cancel([&] { ran.push_back("first"); });
  end.on_cancel([&] { ran.push_back("second"); });
  head.cancel();
  EXPECT_EQ(ran, std::vector<std::string>{"second"});
}

TEST_F(PromiseTest, CancelledRequestCancelsItsInnerPromiseAndALateResponseOnlyLogs) {
  // The request function's shape: an outer promise whose hook holds a weak reference to the
  // promise of the raw request it sent, whose own hook cancels the network task.
  int network_cancels = 0;
  int resolve_runs = 0;
  deferred inner_end(nullptr);
  deferred outer_end(nullptr);
  promise inner;
  promise outer = qorv::make_promise(exec_, [&](deferred d) {
    outer_end = d;
    inner = qorv::make_promise([&](deferred i) {
      inner_end = i;
      i.on_cancel([&] { ++network_cancels; });
    });
    inner.then([d, &resolve_runs](int code) mutable {
      ++resolve_runs;
      d.resolve(code);
    });
    std::weak_ptr<promise_base> weak = inner.state();
    d.on_cancel([weak] {
      if (auto alive = weak.lock()) promise_base::do_cancel(alive);
    });
  });
  outer.then([&](int) { ++resolve_runs; });
  outer.cancel();
  Idle();
  EXPECT_EQ(network_cancels, 1);
  EXPECT_EQ(inner.state()->status(), promise_status::rejected);
  EXPECT_EQ(outer.state()->status(), promise_status::rejected);
  log_.clear();
  inner_end.resolve(0);
  Idle();
  EXPECT_EQ(resolve_runs, 0);
  EXPECT_EQ(Logged("resolve"), std::vector<std::string>{
                                   "pro_->status_ != promise_status::pending, pro_->status_ = 2"});
}

TEST_F(PromiseTest, CancellingAResolvedHeadCancelsItsPendingNextPromise) {
  deferred end(nullptr);
  promise head = MakeOnLoop(&end);
  int first_runs = 0;
  int second_runs = 0;
  bool cancelled = false;
  promise next = head.then([&](int) { ++first_runs; });
  next.then([&] { ++second_runs; }).fail([&](qorv::cancel_exception) { cancelled = true; });
  {
    Gate gate(exec_);
    end.resolve(1);  // the head's step waits behind the gate
    head.cancel();
    EXPECT_EQ(next.state()->status(), promise_status::rejected);
  }
  Idle();
  // The head's continuation still runs; its result finds the next promise settled.
  EXPECT_EQ(first_runs, 1);
  EXPECT_EQ(second_runs, 0);
  EXPECT_TRUE(cancelled);
}

// Two continuations on two threads, each cancelling the other's chain while both run (as two
// reports whose callbacks stop each other): neither waits for the other, and each chain is
// cancelled once its continuation has returned, so the promise it returned, still pending,
// hears its hook. The continuation runs on the head, or on a link behind it that the cancel
// reaches from the head or is made on.
TEST_F(PromiseTest, TwoContinuationsThatCancelEachOthersChainBothEndAndBothCancel) {
  enum class Shape { kOnTheHead, kOnALinkCancelledAtTheHead, kOnALinkCancelledThere };
  struct Case {
    const char* name;
    Shape shape;
  };
  const Case kCases[] = {
      {"continuation on the head", Shape::kOnTheHead},
      {"continuation on a link, cancel at the head", Shape::kOnALinkCancelledAtTheHead},
      {"continuation on a link, cancel there", Shape::kOnALinkCancelledThere},
  };
  qorv::executor* other_exec = qorv::create_looper_thread();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    struct Side {
      deferred end{nullptr};
      promise head;
      promise cancelled;  // what the other side's continuation cancels
      std::promise<void> inside;
      std::atomic<int> hooks{0};
    };
    Side sides[2];
    qorv::executor* const execs[2] = {exec_, other_exec};
    for (int i = 0; i < 2; ++i) {
      Side& own = sides[i];
      Side& other = sides[1 - i];
      own.head = qorv::make_promise(execs[i], [&own](deferred d) { own.end = d; });
      auto body = [&own, &other, other_inside = other.inside.get_future().share()]() -> promise {
        own.inside.set_value();
        // Both continuations run at once from here on (a wait that gave up would leave the
        // hooks uncounted).
        other_inside.wait_for(zarn_test::kWaitCeiling);
        other.cancelled.cancel();
        return qorv::make_promise([&own](deferred d) { d.on_cancel([&own] { ++own.hooks; }); });
      };
      if (c.shape == Shape::kOnTheHead) {
        own.head.then(body);
        own.cancelled = own.head;
      } else {
        promise link = own.head.fail([](int) {});
        link.then(body);
        own.cancelled = c.shape == Shape::kOnALinkCancelledThere ? link : own.head;
      }
    }
    {
      zarn_test::HangWatchdog watchdog(c.name, zarn_test::kWaitCeiling);
      sides[0].end.resolve();
      sides[1].end.resolve();
      EXPECT_TRUE(Eventually([&] { return sides[0].hooks == 1 && sides[1].hooks == 1; }));
      other_exec->get_looper()->wait_idle();
      Idle();
    }
    EXPECT_EQ(sides[0].hooks, 1);
    EXPECT_EQ(sides[1].hooks, 1);
  }
  other_exec->get_looper()->quit();
}

TEST_F(PromiseTest, QueuedWalkDoesNotWriteOverALinkThatACancelSettled) {
  deferred end(nullptr);
  promise head = MakeOnLoop(&end);
  int fail_runs = 0;
  int then_runs = 0;
  bool cancelled = false;
  // The head's resolution must walk past its reject-only continuation into `link`.
  promise link = head.fail([&](int) { ++fail_runs; });
  link.then([&](int) { ++then_runs; }).fail([&](qorv::cancel_exception) { cancelled = true; });
  {
    Gate gate(exec_);
    end.resolve(5);
    head.cancel();  // the head is settled: `link` is the first pending promise
  }
  Idle();
  EXPECT_EQ(fail_runs, 0);
  EXPECT_EQ(then_runs, 0);
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(link.state()->status(), promise_status::rejected);
}

TEST_F(PromiseTest, DroppingTheLastHandleDestroysTheChainWithoutCallingIt) {
  Made outer;
  std::weak_ptr<promise_base> outer_state = outer.state;
  int id = 0;
  {
    deferred end(nullptr);
    promise head = MakeOnLoop(&end);
    id = promise_base::s_next_id.load();
    int runs = 0;
    head.then([d = outer.end, &runs](int) { ++runs; });
    outer = Made();  // only the continuation keeps the outer state now
    end = deferred(nullptr);
    EXPECT_FALSE(outer_state.expired());
    log_.clear();
  }
  EXPECT_TRUE(outer_state.expired());
  const auto destroyed = Logged("~promise_base");
  EXPECT_EQ(std::count(destroyed.begin(), destroyed.end(), "~promise_base() " + std::to_string(id)),
            1);
}

TEST_F(PromiseTest, IdsGrowByOnePerPromiseAndAppearInTheConstructionLine) {
  log_.clear();
  Made first;
  Made second;
  const auto made = Logged("promise_base");
  ASSERT_EQ(made.size(), 2u);
  const int id = std::stoi(made[0].substr(std::string("promise_base() ").size()));
  EXPECT_EQ(made[1], "promise_base() " + std::to_string(id + 1));
  const auto lines = log_.lines();
  EXPECT_EQ(lines[0].level, 0);
  EXPECT_EQ(lines[0].tag, "PromiseTest");
  EXPECT_TRUE(EndsWith(lines[0].file, "qorv/promise")) << lines[0].file;
}

TEST_F(PromiseTest, MakePromiseRunsTheBodyOnceBeforeReturning) {
  int runs = 0;
  promise made = qorv::make_promise(exec_, [&](deferred d) {
    ++runs;
    d.resolve(1);
  });
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(made.state()->status(), promise_status::resolved);
}

TEST_F(PromiseTest, PromiseWithoutExecutorRunsOnTheDefaultExecutor) {
  struct Case {
    const char* name;
    bool explicit_null;
    bool custom_default;
  };
  const Case cases[] = {{"no executor", false, false},
                        {"null executor", true, false},
                        {"default set, then cleared", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.custom_default) qorv::set_default_executor(exec_);
    deferred end(nullptr);
    auto body = [&end](deferred d) { end = d; };
    promise head = c.explicit_null ? qorv::make_promise(nullptr, body) : qorv::make_promise(body);
    std::atomic<bool> on_default{false};
    std::atomic<bool> on_custom{false};
    head.then([&](int) {
      on_default = qorv::get_default_executor()->get_looper()->is_loop_thread();
      on_custom = exec_->get_looper()->is_loop_thread();
    });
    if (c.custom_default) {
      Idle();
      // Looked up when the step is posted: the built-in looper after the reset.
      qorv::set_default_executor(nullptr);
    }
    end.resolve(1);
    Idle();
    EXPECT_TRUE(on_default);
    EXPECT_FALSE(on_custom);
  }
}

// The IM login: the login request's promise, `then` a first step that returns the profile
// request's promise or a promise rejected with the error code, `then` a second step taking the
// code and the profile, `fail` a handler taking the code.
TEST_F(PromiseTest, LoginChainShape) {
  enum Outcome { kProfileResolved, kLoginFailed, kProfileCancelled };
  struct Case {
    const char* name;
    int login_code;
    Outcome outcome;
    std::string profile;  // what the second step saw
    int failed_with;      // what the failure handler saw; -1: not called
  };
  const Case cases[] = {
      {"login and profile succeed", 0, kProfileResolved, "0:nick", -1},
      {"login fails", 5, kLoginFailed, "", 5},
      {"profile cancelled", 0, kProfileCancelled, "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deferred login_end(nullptr);
    promise login = MakeOnLoop(&login_end);
    deferred profile_end(nullptr);
    promise profile;
    std::string seen_profile;
    int failed_with = -1;
    login
        .then([&](int code) -> promise {
          if (code == 0) {
            profile = MakeOnLoop(&profile_end);
            return profile;
          }
          auto state = std::make_shared<promise_base>(nullptr, VEXO_TAG);
          deferred(state).reject(code);
          return promise(state);
        })
        .then([&](int code, UserInfo info) {
          seen_profile = std::to_string(code) + ":" + info.nickname;
        })
        .fail([&](int code) { failed_with = code; });
    login_end.resolve(c.login_code);
    Idle();
    if (c.outcome == kProfileResolved) profile_end.resolve(0, UserInfo{"nick"});
    if (c.outcome == kProfileCancelled) login.cancel();  // reaches the adopted profile promise
    Idle();
    EXPECT_EQ(seen_profile, c.profile);
    EXPECT_EQ(failed_with, c.failed_with);
    if (c.outcome == kProfileCancelled) {
      EXPECT_EQ(profile.state()->status(), promise_status::rejected);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Where states come from.

// A promise is one allocation, its state and the shared pointer's counts together, and a link
// made by `then` one more; once dropped, their blocks serve the next promises without the heap.
TEST_F(PromiseTest, APromiseIsOneAllocationAndItsBlockServesTheNext) {
  qorv::log_level::set(3);
  constexpr std::size_t kPromises = 16;
  auto make_link = [this] {
    promise head = qorv::make_promise(exec_, [](deferred) {});
    head.then([](int) {});
    return head;
  };
  // First the blocks the pool already keeps are used up: until a promise costs an allocation,
  // it took one of them.
  constexpr std::size_t kAtMostKept = 10000;
  std::vector<promise> draining;
  draining.reserve(kAtMostKept);
  for (long live = zarn_test::LiveAllocations(); draining.size() < kAtMostKept;) {
    draining.push_back(qorv::make_promise(exec_, [](deferred) {}));
    if (zarn_test::LiveAllocations() != live) break;
  }
  ASSERT_LT(draining.size(), kAtMostKept);

  std::vector<promise> links;
  links.reserve(kPromises);
  const long before = zarn_test::LiveAllocations();
  for (std::size_t i = 0; i < kPromises; ++i) links.push_back(make_link());
  EXPECT_EQ(zarn_test::LiveAllocations() - before, static_cast<long>(2 * kPromises));

  links.clear();
  const long kept = zarn_test::LiveAllocations();
  for (std::size_t i = 0; i < kPromises; ++i) links.push_back(make_link());
  EXPECT_EQ(zarn_test::LiveAllocations(), kept);
}

// ---------------------------------------------------------------------------------------------
// Long chains.

// Far more links than a thread's stack holds frames for, were each link to release the next
// from inside its own destruction.
constexpr int kLongChain = 200000;

// Grows a chain as an upload does that sends each chunk from the previous chunk's continuation:
// every continuation returns a promise that is still pending, which the chain adopts as a new
// link, until `left` runs out and the last one returns `value`.
struct Growth {
  qorv::executor* exec = nullptr;
  int left = 0;
  int value = 0;
  // The link adopted last, which holds every link before it.
  std::weak_ptr<promise_base> newest;
};

promise Grow(const std::shared_ptr<Growth>& growth) {
  deferred end(nullptr);
  promise link = qorv::make_promise(growth->exec, [&end](deferred d) { end = d; });
  promise rest = link.then([growth](int) -> promise {
    if (--growth->left > 0) return Grow(growth);
    return qorv::make_promise([&growth](deferred d) { d.resolve(growth->value); });
  });
  growth->newest = rest.state();
  end.resolve(0);
  return rest;
}

// Builds `links` links behind `head` by `then` on every returned handle; returns the last.
promise ChainBehind(promise head, int links) {
  for (int i = 0; i < links; ++i) head = head.then([](int) {});
  return head;
}

// A chain of hundreds of thousands of links goes when its first link goes, on whichever thread
// that happens: the thread dropping the last handle, or the looper that ran its last step; also
// when the chain goes with a continuation of another chain that holds it.
TEST_F(PromiseTest, AChainOfHundredsOfThousandsOfLinksIsReleasedWithoutOverflowingTheStack) {
  // Two lines per link would swamp the capture.
  qorv::log_level::set(3);
  enum class Built { kByThen, kByAdoption, kHeldByAContinuation };
  struct Case {
    const char* name;
    Built built;
  };
  const Case cases[] = {
      {"then on every returned handle, released by the last handle", Built::kByThen},
      {"continuations returning pending promises, released on the looper", Built::kByAdoption},
      {"held by a continuation in the middle of another chain", Built::kHeldByAContinuation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The link that holds all the others, and the one at the far end.
    std::weak_ptr<promise_base> holder;
    std::weak_ptr<promise_base> tail;
    if (c.built == Built::kByAdoption) {
      auto growth = std::make_shared<Growth>();
      growth->exec = exec_;
      growth->left = kLongChain;
      growth->value = 42;
      int seen = 0;
      promise oldest = Grow(growth);
      oldest.then([&seen](int value) { seen = value; });
      tail = oldest.state();
      oldest = promise();
      // Each step posts the next before it ends, so the looper is idle only once all have run.
      Idle();
      EXPECT_EQ(growth->left, 0);
      EXPECT_EQ(seen, 42);
      holder = growth->newest;
    } else {
      auto made = std::make_unique<Made>();
      holder = made->state;
      tail = ChainBehind(made->handle, kLongChain).state();
      auto other = std::make_unique<Made>();
      if (c.built == Built::kHeldByAContinuation) {
        // Then only a continuation in the middle of the other chain holds it: it goes while
        // that chain's links are being released one after the other.
        ChainBehind(other->handle, 2).then([held = made->handle](int) {}).then([](int) {});
      }
      made.reset();
      EXPECT_EQ(holder.expired(), c.built == Built::kByThen);
      other.reset();
    }
    EXPECT_TRUE(holder.expired());
    EXPECT_TRUE(tail.expired());
  }
}

// Several threads settle, build and cancel chains at once. Every chain ends: its last
// continuation runs with the value, or the cancellation reaches its failure handler, or both
// (a cancel that comes while the value's step is already queued); neither runs twice, and the
// last promise of every chain is settled.
TEST_F(PromiseTest, StressSettleChainAndCancelLoseNothing) {
  constexpr int kChains = 3000;
  // Settling an already settled promise logs at level 3; the detail lines are left out.
  qorv::log_level::set(3);
  struct Chain {
    std::mutex mutex;
    deferred head_end{nullptr};
    deferred inner_end{nullptr};
    bool has_inner = false;
    promise head;
    promise tail;
    std::atomic<int> by_value{0};
    std::atomic<int> by_cancel{0};
    bool ended() const { return by_value.load() + by_cancel.load() != 0; }
  };
  std::vector<std::unique_ptr<Chain>> chains;
  for (int i = 0; i < kChains; ++i) chains.push_back(std::make_unique<Chain>());
  qorv::executor* other = qorv::create_looper_thread();
  std::atomic<int> built{0};

  std::thread builder([&] {
    for (int i = 0; i < kChains; ++i) {
      Chain* chain = chains[i].get();
      qorv::executor* exec = i % 3 == 0 ? nullptr : exec_;
      deferred end(nullptr);
      promise head = qorv::make_promise(exec, [&end](deferred d) { end = d; });
      {
        std::lock_guard<std::mutex> lock(chain->mutex);
        chain->head_end = end;
        chain->head = head;
      }
      built = i + 1;  // settlers and cancellers may act from here on, while the chain grows
      promise tail = head.then([chain, other](int) -> promise {
                           return qorv::make_promise(other, [chain, other](deferred d) {
                             // The other loop may settle it while the chain adopts it.
                             other->post([d]() mutable { d.resolve(1); });
                             std::lock_guard<std::mutex> lock(chain->mutex);
                             chain->inner_end = d;
                             chain->has_inner = true;
                           });
                         })
                         .then([chain](int v) { chain->by_value += v; })
                         .fail([chain](const qorv::cancel_exception&) { chain->by_cancel++; });
      std::lock_guard<std::mutex> lock(chain->mutex);
      chain->tail = tail;
    }
  });
  // Two settlers race on every resolving end; each resolves an end at most once itself.
  auto settler = [&](unsigned seed) {
    std::mt19937 random(seed);
    std::vector<char> head_done(kChains, 0);
    std::vector<char> inner_done(kChains, 0);
    int finished = 0;
    while (finished < kChains) {
      finished = 0;
      const int upto = built.load();
      // Newest first: those are the chains the builder may still be growing.
      for (int i = upto - 1; i >= 0; --i) {
        Chain* chain = chains[i].get();
        deferred head_end(nullptr);
        deferred inner_end(nullptr);
        bool has_inner = false;
        {
          std::lock_guard<std::mutex> lock(chain->mutex);
          head_end = chain->head_end;
          inner_end = chain->inner_end;
          has_inner = chain->has_inner;
        }
        if (!head_done[i] && random() % 2 == 0) {
          head_end.resolve(0);
          head_done[i] = 1;
        }
        if (has_inner && !inner_done[i]) {
          inner_end.resolve(1);
          inner_done[i] = 1;
        }
        // A chain cancelled before its first step ran never gets an inner promise.
        if (inner_done[i] || chain->ended()) ++finished;
      }
      std::this_thread::yield();
    }
  };
  std::thread canceller([&] {
    std::mt19937 random(7);
    while (built.load() == 0) std::this_thread::yield();
    for (int round = 0; round < 3 * kChains; ++round) {
      const int upto = built.load();
      // Often the newest chain, which may still be growing.
      Chain* chain = chains[random() % 2 == 0 ? upto - 1 : random() % upto].get();
      promise head;
      {
        std::lock_guard<std::mutex> lock(chain->mutex);
        head = chain->head;
      }
      if (random() % 4 == 0) head.cancel();
    }
  });
  std::thread settler_a(settler, 1u);
  std::thread settler_b(settler, 2u);
  builder.join();
  canceller.join();
  settler_a.join();
  settler_b.join();

  ASSERT_TRUE(Eventually([&] {
    for (const auto& chain : chains) {
      if (!chain->ended()) return false;
    }
    return true;
  }));
  other->get_looper()->wait_idle();
  Idle();
  int by_value = 0;
  for (const auto& chain : chains) {
    EXPECT_LE(chain->by_value.load(), 1);
    EXPECT_LE(chain->by_cancel.load(), 1);
    EXPECT_NE(chain->tail.state()->status(), promise_status::pending);
    by_value += chain->by_value.load();
  }
  EXPECT_GT(by_value, 0);
  other->get_looper()->quit();
}

}  // namespace
