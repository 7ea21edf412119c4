#include "common/zarn_cancel_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "qorv/executor.h"
#include "zarndev/qorv/zarn_lock.h"

namespace {

enum Kind { kFirst = 1, kSecond = 2 };

using Table = ZarnCancelTable<Kind>;

// A pending promise whose cancel hook notes its name and then runs `on_cancel`.
qorv::promise Pending(std::vector<std::string>* journal, const std::string& name,
                      std::function<void()> on_cancel = nullptr) {
  return qorv::make_promise([&](qorv::deferred d) {
    d.on_cancel([journal, name, on_cancel] {
      journal->push_back(name);
      if (on_cancel) on_cancel();
    });
  });
}

// A table that reaches the base's changes as a derived table does.
class OpenTable : public Table {
 public:
  bool Remove(Kind kind, const qorv::promise& promise) {
    ZarnLock lock(TableMutex());
    return Table::Remove(kind, promise);
  }
};

// A cancel hook registers anew under the type it is cancelled from, as a rejection handler that
// retries would. Each way of cancelling changes the table first and cancels with it unlocked, so
// the hook neither blocks nor loses to a stale entry: after `DoCancel` and `DoCancelAll` the
// retry is registered; after `SetCancel` the promise it set is, as it was in before the hook ran.
TEST(ZarnCancelTableTest, ACancelHookThatRegistersAnewFindsTheTableChangedFirst) {
  struct Case {
    const char* name;
    std::function<void(Table&, const qorv::promise& replacement)> cancel;
    const char* registered_after;
  };
  const Case cases[] = {
      {"DoCancel", [](Table& table, const qorv::promise&) { table.DoCancel(kFirst); }, "retry"},
      {"DoCancelAll", [](Table& table, const qorv::promise&) { table.DoCancelAll(); }, "retry"},
      {"SetCancel",
       [](Table& table, const qorv::promise& replacement) { table.SetCancel(kFirst, replacement); },
       "replacement"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table table;
    std::vector<std::string> journal;
    const qorv::promise retry = Pending(&journal, "retry");
    const qorv::promise replacement = Pending(&journal, "replacement");
    table.SetCancel(kFirst, Pending(&journal, "first", [&] { table.AddCancel(kFirst, retry); }));
    c.cancel(table, replacement);
    ASSERT_EQ(journal, (std::vector<std::string>{"first"}));
    table.DoCancelAll();
    EXPECT_EQ(journal, (std::vector<std::string>{"first", c.registered_after}));
  }
}

TEST(ZarnCancelTableTest, RemoveTakesOutOnlyTheEntryOfItsOwnPromise) {
  OpenTable table;
  std::vector<std::string> journal;
  const qorv::promise older = Pending(&journal, "older");
  const qorv::promise newer = Pending(&journal, "newer");
  table.SetCancel(kSecond, older);
  table.SetCancel(kSecond, newer);
  EXPECT_FALSE(table.Remove(kSecond, older));
  EXPECT_FALSE(table.Remove(kFirst, newer));
  table.DoCancel(kSecond);
  EXPECT_EQ(journal, (std::vector<std::string>{"older", "newer"}));

  const qorv::promise own = Pending(&journal, "own");
  table.SetCancel(kSecond, own);
  EXPECT_TRUE(table.Remove(kSecond, own));
  table.DoCancelAll();
  EXPECT_EQ(journal.size(), 2u);
}

// A stop cancels the whole table as memory runs out: a cancel hook that throws (the network
// library's cancel, short of memory) stops neither the cancel of the entries after it nor its own
// promise's end, whose chain hears the cancel; the table says that one did not end.
TEST(ZarnCancelTableTest, AHookThatThrowsStopsNoOtherCancelAndItsPromiseStillEnds) {
  Table table;
  std::vector<std::string> journal;
  const qorv::promise failing = Pending(&journal, "failing", [] { throw std::bad_alloc(); });
  table.SetCancel(kFirst, failing);
  table.SetCancel(kSecond, Pending(&journal, "second"));
  EXPECT_FALSE(table.DoCancelAll());
  EXPECT_EQ(journal, (std::vector<std::string>{"failing", "second"}));
  EXPECT_EQ(failing.state()->status(), qorv::promise_status::rejected);
  // Nothing is left for a later cancel, and a table whose hooks end says so.
  table.SetCancel(kFirst, Pending(&journal, "third"));
  EXPECT_TRUE(table.DoCancelAll());
  EXPECT_EQ(journal, (std::vector<std::string>{"failing", "second", "third"}));
}

}  // namespace
