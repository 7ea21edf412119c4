#include "zarnim/zarn_im_interface/im_cancel_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qorv/executor.h"

namespace {

constexpr ImCancelType kType = IM_CANCEL_TYPE_GET_IM_TICKET;
constexpr ImCancelType kOtherType = IM_CANCEL_TYPE_UPDATE_NICKNAME;

class ImCancelTableTest : public ::testing::Test {
 protected:
  // A pending request whose cancel hook notes its name.
  qorv::promise Request(const std::string& name) {
    return qorv::make_promise(
        [&](qorv::deferred d) { d.on_cancel([this, name] { cancelled_.push_back(name); }); });
  }
  static std::weak_ptr<qorv::promise_base> Own(const qorv::promise& request) {
    return request.state();
  }

  ImCancelTable table_;
  std::vector<std::string> cancelled_;
};

// What may come between a call's serial (taken when the application asks) and its request's
// registration (when it goes out on the dispatch looper): a cancel or a newer call of the type
// makes the call no longer the newest and cancels the request the moment it is registered;
// anything of another type leaves it registered.
TEST_F(ImCancelTableTest, WhatCameBetweenTheAskAndTheRegistrationDecidesTheRequest) {
  struct Case {
    const char* name;
    std::function<void(ImCancelTable&)> meanwhile;
    bool cancelled_at_once;
  };
  const Case cases[] = {
      {"nothing", [](ImCancelTable&) {}, false},
      {"a newer call", [](ImCancelTable& table) { table.NewCall(kType); }, true},
      {"a cancel of the type", [](ImCancelTable& table) { table.DoCancel(kType); }, true},
      {"a cancel of all", [](ImCancelTable& table) { table.DoCancelAll(); }, true},
      {"a cancel of another type", [](ImCancelTable& table) { table.DoCancel(kOtherType); }, false},
      {"a call of another type", [](ImCancelTable& table) { table.NewCall(kOtherType); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImCancelTable table;
    cancelled_.clear();
    const unsigned long serial = table.NewCall(kType);
    c.meanwhile(table);
    EXPECT_EQ(table.IsNewest(kType, serial), !c.cancelled_at_once);
    table.SetCancel(kType, Request("request"), serial);
    EXPECT_EQ(cancelled_.size(), c.cancelled_at_once ? 1u : 0u);
    table.DoCancel(kType);
    EXPECT_EQ(cancelled_, std::vector<std::string>{"request"});
  }
}

TEST_F(ImCancelTableTest, ARegistrationCancelsTheRequestOfTheCallBefore) {
  const unsigned long first = table_.NewCall(kType);
  table_.SetCancel(kType, Request("first"), first);
  const unsigned long second = table_.NewCall(kType);
  table_.SetCancel(kType, Request("second"), second);
  EXPECT_EQ(cancelled_, std::vector<std::string>{"first"});
  table_.DoCancelAll();
  EXPECT_EQ(cancelled_, (std::vector<std::string>{"first", "second"}));
}

// The end of a call reports only for the newest call of the type whose own request is still
// registered, and takes out that entry alone.
TEST_F(ImCancelTableTest, TheEndOfACallTakesOutOnlyItsOwnEntryAndTellsWhetherItIsTheNewest) {
  const unsigned long serial = table_.NewCall(kType);
  const qorv::promise own = Request("own");
  table_.SetCancel(kType, own, serial);
  EXPECT_TRUE(table_.EndCall(kType, Own(own), serial));
  EXPECT_FALSE(table_.EndCall(kType, Own(own), serial));  // its entry is gone
  table_.DoCancel(kType);
  EXPECT_TRUE(cancelled_.empty());

  // A newer call asked for, not registered yet: the older one's entry goes, and it reports
  // nothing.
  const unsigned long older = table_.NewCall(kType);
  const qorv::promise overtaken = Request("overtaken");
  table_.SetCancel(kType, overtaken, older);
  const unsigned long newer = table_.NewCall(kType);
  EXPECT_FALSE(table_.EndCall(kType, Own(overtaken), older));
  const qorv::promise newest = Request("newest");
  table_.SetCancel(kType, newest, newer);
  EXPECT_TRUE(cancelled_.empty());

  // The older request's end never takes out the newer one's entry.
  EXPECT_FALSE(table_.EndCall(kType, Own(overtaken), older));
  EXPECT_FALSE(table_.RemoveCancel(kType, overtaken));
  table_.DoCancel(kType);
  EXPECT_EQ(cancelled_, std::vector<std::string>{"newest"});

  // A request already gone cannot end a call.
  EXPECT_FALSE(table_.EndCall(kType, std::weak_ptr<qorv::promise_base>(), newer));
}

}  // namespace
