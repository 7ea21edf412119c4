#include "zarnim/zarn_im_interface/im_callback_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/zarn_work_gate.h"
#include "tests/support/capture_appender.h"
#include "tests/support/thread_sleep.h"
#include "tests/support/wait_ceiling.h"

namespace {

// Notes, in the journal it shares with the others, which callback heard what; `hook` runs inside
// its report.
class Heard : public ZarnImAppCallback {
 public:
  void OnImLoginComplete(int error) override { Note("login " + std::to_string(error)); }
  void OnReceiveZarnThirdNotify(unsigned int cmdid, const std::string& body) override {
    Note("notify " + std::to_string(cmdid) + " " + body);
  }
  void OnContactUpdate(int type, const std::string& zarnimid, const std::string&) override {
    Note("contact " + std::to_string(type) + " " + zarnimid);
  }

  std::string name;
  std::vector<std::string>* journal = nullptr;
  std::function<void()> hook;

 private:
  void Note(const std::string& what) {
    journal->push_back(name + ": " + what);
    if (hook) hook();
  }
};

unsigned long Id(const Heard& callback) { return reinterpret_cast<unsigned long>(&callback); }

// Public: the cases' hooks reach it from inside the reports.
class ImCallbackRegistryTest : public ::testing::Test {
 public:
  void SetUp() override {
    // An array's elements lie in ascending order of address, and so of callback id.
    heard_[0].name = "low";
    heard_[1].name = "high";
    heard_[2].name = "highest";
    for (Heard& h : heard_) h.journal = &journal_;
  }
  void ReportLogin(int code) {
    registry_.ReportToAll(*gate_, calling(&ZarnImAppCallback::OnImLoginComplete, code));
  }
  // Three contact reports, "c0" to "c2", in one series.
  void ReportContacts() {
    registry_.ReportSeriesToAll(*gate_, "OnContactUpdate", 3,
                                [](ZarnImAppCallback* callback, std::size_t index) {
                                  callback->OnContactUpdate(1, "c" + std::to_string(index), "");
                                });
  }
  std::vector<std::string> Take() { return std::exchange(journal_, {}); }

  Heard heard_[3];
  std::vector<std::string> journal_;
  ImCallbackRegistry registry_;
  std::shared_ptr<ZarnWorkGate> gate_ = std::make_shared<ZarnWorkGate>();
  const int facade_ = 0;  // stands for a facade that registers callbacks
};

// Each callback hears a report once, in ascending order of id, whoever registered it and however
// often; it stays until each of its registrants has removed it.
TEST_F(ImCallbackRegistryTest, ACallbackHearsOnceInOrderUntilItsLastRegistrationGoes) {
  registry_.Add(&heard_[1], nullptr);
  registry_.Add(&heard_[0], &facade_);
  registry_.Add(&heard_[0], nullptr);
  registry_.Add(&heard_[0], nullptr);
  registry_.Add(nullptr, nullptr);
  ReportLogin(0);
  EXPECT_EQ(Take(), (std::vector<std::string>{"low: login 0", "high: login 0"}));

  registry_.Remove(Id(heard_[0]), nullptr);
  ReportLogin(1);
  EXPECT_EQ(Take(), (std::vector<std::string>{"low: login 1", "high: login 1"}));

  registry_.RemoveAll(&facade_);
  ReportLogin(2);
  EXPECT_EQ(Take(), std::vector<std::string>{"high: login 2"});

  registry_.Clear();
  ReportLogin(3);
  EXPECT_TRUE(Take().empty());
}

// A report looks each callback up when its turn comes and passes the gate for each: what the
// first callback does inside its report decides what the second hears.
TEST_F(ImCallbackRegistryTest, WhatACallbackDoesInsideItsReportDecidesWhoHearsTheRest) {
  struct Case {
    const char* name;
    std::function<void(ImCallbackRegistryTest&)> hook;
    std::vector<std::string> heard;
    std::vector<std::string> heard_next;
  };
  const Case cases[] = {
      {"nothing",
       [](ImCallbackRegistryTest&) {},
       {"low: login 0", "high: login 0"},
       {"low: login 1", "high: login 1"}},
      {"removes the other",
       [](ImCallbackRegistryTest& t) { t.registry_.Remove(Id(t.heard_[1]), nullptr); },
       {"low: login 0"},
       {"low: login 1"}},
      // Its own report runs on this thread: the removal does not wait for it.
      {"removes itself",
       [](ImCallbackRegistryTest& t) { t.registry_.Remove(Id(t.heard_[0]), nullptr); },
       {"low: login 0", "high: login 0"},
       {"high: login 1"}},
      // As a stop from inside a report: the gate closes, and nothing more is reported through it.
      {"closes the gate",
       [](ImCallbackRegistryTest& t) { t.gate_->Close(); },
       {"low: login 0"},
       {}},
      // A throw ends only its own call: the report goes on as if the callback had returned.
      {"throws a std::exception",
       [](ImCallbackRegistryTest&) { throw std::runtime_error("application bug"); },
       {"low: login 0", "high: login 0"},
       {"low: login 1", "high: login 1"}},
      {"throws something else",
       [](ImCallbackRegistryTest&) { throw 42; },
       {"low: login 0", "high: login 0"},
       {"low: login 1", "high: login 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gate_ = std::make_shared<ZarnWorkGate>();
    registry_.Clear();
    for (int i : {0, 1}) registry_.Add(&heard_[i], nullptr);
    bool fired = false;
    heard_[0].hook = [this, &c, &fired] {
      if (!std::exchange(fired, true)) c.hook(*this);
    };
    ReportLogin(0);
    EXPECT_EQ(Take(), c.heard);
    ReportLogin(1);
    EXPECT_EQ(Take(), c.heard_next);
  }
}

// A subscribed notice goes to the registered callbacks that listed its command, once per listing;
// a new list replaces the old one, and the lists outlast the registrations.
TEST_F(ImCallbackRegistryTest, ANoticeReachesItsRegisteredSubscribersOncePerListing) {
  for (int i : {0, 1}) registry_.Add(&heard_[i], nullptr);
  const auto notify = [this](unsigned int cmdid) {
    registry_.ReportToSubscribers(
        *gate_, cmdid, calling(&ZarnImAppCallback::OnReceiveZarnThirdNotify, cmdid, "body"));
  };
  registry_.Subscribe(Id(heard_[1]), {4800, 3092, 4800});
  registry_.Subscribe(Id(heard_[0]), {3092});
  registry_.Subscribe(1, {4800});  // no callback has this id
  notify(4800);
  EXPECT_EQ(Take(), (std::vector<std::string>{"high: notify 4800 body", "high: notify 4800 body"}));

  registry_.Subscribe(Id(heard_[1]), {3092});
  notify(4800);
  EXPECT_TRUE(Take().empty());

  registry_.Clear();
  registry_.Add(&heard_[1], nullptr);
  notify(3092);
  EXPECT_EQ(Take(), std::vector<std::string>{"high: notify 3092 body"});
}

TEST_F(ImCallbackRegistryTest, AReportToOneCallbackReachesItOnlyWhileItIsRegistered) {
  registry_.Add(&heard_[0], nullptr);
  registry_.ReportTo(*gate_, Id(heard_[1]), calling(&ZarnImAppCallback::OnImLoginComplete, 5));
  EXPECT_TRUE(Take().empty());
  registry_.ReportTo(*gate_, Id(heard_[0]), calling(&ZarnImAppCallback::OnImLoginComplete, 6));
  EXPECT_EQ(Take(), std::vector<std::string>{"low: login 6"});
}

// A series of reports goes report after report to every callback, each call to a callback
// registered just before it: what a callback does inside the series decides who hears the rest,
// as between single reports.
TEST_F(ImCallbackRegistryTest, WhatACallbackDoesInsideASeriesDecidesWhoHearsTheRest) {
  struct Case {
    const char* name;
    std::function<void(ImCallbackRegistryTest&)> hook;  // in low's call of "c1"
    std::vector<std::string> heard;
  };
  const Case cases[] = {
      {"nothing",
       [](ImCallbackRegistryTest&) {},
       {"low: contact 1 c0", "high: contact 1 c0", "low: contact 1 c1", "high: contact 1 c1",
        "low: contact 1 c2", "high: contact 1 c2"}},
      {"removes the other",
       [](ImCallbackRegistryTest& t) { t.registry_.Remove(Id(t.heard_[1]), nullptr); },
       {"low: contact 1 c0", "high: contact 1 c0", "low: contact 1 c1", "low: contact 1 c2"}},
      {"removes itself",
       [](ImCallbackRegistryTest& t) { t.registry_.Remove(Id(t.heard_[0]), nullptr); },
       {"low: contact 1 c0", "high: contact 1 c0", "low: contact 1 c1", "high: contact 1 c1",
        "high: contact 1 c2"}},
      // One added hears the reports that start after it.
      {"adds another",
       [](ImCallbackRegistryTest& t) { t.registry_.Add(&t.heard_[2], nullptr); },
       {"low: contact 1 c0", "high: contact 1 c0", "low: contact 1 c1", "high: contact 1 c1",
        "low: contact 1 c2", "high: contact 1 c2", "highest: contact 1 c2"}},
      {"closes the gate",
       [](ImCallbackRegistryTest& t) { t.gate_->Close(); },
       {"low: contact 1 c0", "high: contact 1 c0", "low: contact 1 c1"}},
      {"throws",
       [](ImCallbackRegistryTest&) { throw std::runtime_error("application bug"); },
       {"low: contact 1 c0", "high: contact 1 c0", "low: contact 1 c1", "high: contact 1 c1",
        "low: contact 1 c2", "high: contact 1 c2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gate_ = std::make_shared<ZarnWorkGate>();
    registry_.Clear();
    for (int i : {0, 1}) registry_.Add(&heard_[i], nullptr);
    int calls = 0;
    heard_[0].hook = [this, &c, &calls] {
      if (++calls == 2) c.hook(*this);
    };
    ReportContacts();
    heard_[0].hook = nullptr;
    EXPECT_EQ(Take(), c.heard);
  }
}

// What a callback throws is said once, at level 4, with the operation's name and what it was.
TEST_F(ImCallbackRegistryTest, WhatACallbackThrowsIsLoggedWithItsName) {
  struct Case {
    const char* name;
    std::function<void()> hook;
    std::string line;
  };
  const Case cases[] = {
      {"std::exception", [] { throw std::runtime_error("application bug"); },
       "the application's OnImLoginComplete threw, going on as if it had returned: "
       "application bug"},
      {"something else", [] { throw 42; },
       "the application's OnImLoginComplete threw something that is no std::exception, going on "
       "as if it had returned"},
  };
  registry_.Add(&heard_[0], nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    heard_[0].hook = c.hook;
    zarn_test::CaptureAppender capture(0);
    ReportLogin(0);
    const std::vector<zarn_test::CapturedLine> thrown = capture.linesContaining("threw");
    ASSERT_EQ(thrown.size(), 1u);
    EXPECT_EQ(thrown[0].level, 4);
    EXPECT_EQ(thrown[0].message, c.line);
  }
}

// A series holds no lock while a callback runs: another thread's removal of a callback that is
// not being called returns at once, also while the series waits inside another callback's call;
// the removed one hears nothing more.
TEST_F(ImCallbackRegistryTest, ARemovalWaitsOnlyForACallOfItsOwnCallback) {
  for (int i : {0, 1}) registry_.Add(&heard_[i], nullptr);
  std::mutex mutex;
  std::condition_variable cond;
  bool removed = false;
  std::thread remover;
  heard_[0].hook = [&] {
    if (remover.joinable()) return;
    remover = std::thread([&] {
      registry_.Remove(Id(heard_[1]), nullptr);
      std::lock_guard<std::mutex> lock(mutex);
      removed = true;
      cond.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(cond.wait_for(lock, zarn_test::kWaitCeiling, [&] { return removed; }))
        << "the removal of another callback waited for this call";
  };
  ReportContacts();
  remover.join();
  heard_[0].hook = nullptr;
  EXPECT_EQ(Take(), (std::vector<std::string>{"low: contact 1 c0", "low: contact 1 c1",
                                              "low: contact 1 c2"}));
}

// The removal of the callback being called on another thread returns only once that call has
// ended, and the series calls it no more.
TEST_F(ImCallbackRegistryTest, ARemovalFromAnotherThreadWaitsForTheRunningCallOnly) {
  for (int i : {0, 1}) registry_.Add(&heard_[i], nullptr);
  std::mutex mutex;
  std::condition_variable cond;
  pid_t remover_tid = 0;
  std::atomic<bool> removed{false};
  std::thread remover;
  heard_[1].hook = [&] {
    if (remover.joinable()) return;
    remover = std::thread([&] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        remover_tid = zarn_test::CurrentThreadId();
        cond.notify_all();
      }
      registry_.Remove(Id(heard_[1]), nullptr);
      removed = true;
    });
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [&] { return remover_tid != 0; });
    // The remover sleeps in its wait for this call (on the registry's condition, the only one
    // it waits on); had it not waited, it would have ended.
    EXPECT_TRUE(zarn_test::WaitUntilAsleep(remover_tid, zarn_test::kAnyCondition));
    EXPECT_FALSE(removed);
  };
  ReportContacts();
  remover.join();
  heard_[1].hook = nullptr;
  EXPECT_TRUE(removed);
  EXPECT_EQ(Take(), (std::vector<std::string>{"low: contact 1 c0", "high: contact 1 c0",
                                              "low: contact 1 c1", "low: contact 1 c2"}));
}

}  // namespace
