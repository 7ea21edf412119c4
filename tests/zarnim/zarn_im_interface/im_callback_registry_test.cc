#include "zarnim/zarn_im_interface/im_callback_registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/zarn_work_gate.h"

namespace {

// Notes, in the journal it shares with the others, which callback heard what; `hook` runs inside
// its report.
class Heard : public ZarnImAppCallback {
 public:
  void OnImLoginComplete(int error) override { Note("login " + std::to_string(error)); }
  void OnReceiveZarnThirdNotify(unsigned int cmdid, const std::string& body) override {
    Note("notify " + std::to_string(cmdid) + " " + body);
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
    for (Heard& h : heard_) h.journal = &journal_;
  }
  void ReportLogin(int code) {
    registry_.ReportToAll(*gate_, calling(&ZarnImAppCallback::OnImLoginComplete, code));
  }
  std::vector<std::string> Take() { return std::exchange(journal_, {}); }

  Heard heard_[2];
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gate_ = std::make_shared<ZarnWorkGate>();
    registry_.Clear();
    for (Heard& h : heard_) registry_.Add(&h, nullptr);
    heard_[0].hook = [this, &c] {
      heard_[0].hook = nullptr;
      c.hook(*this);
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
  for (Heard& h : heard_) registry_.Add(&h, nullptr);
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

}  // namespace
