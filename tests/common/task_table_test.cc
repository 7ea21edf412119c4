#include "common/task_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/live_allocations.h"

namespace {

// What the response functions received, by the body each was sent with.
struct Deliveries {
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> got;

  zarn_common::ResponseFunction For(const std::string& body) {
    return [this, body](int errcode, const char* data, unsigned int length) {
      std::lock_guard<std::mutex> lock(mutex);
      got[body].push_back(std::to_string(errcode) + ":" + std::string(data, length));
    };
  }
};

// Senders on several threads; the library answers each request on a thread of its own, before
// the send has returned its id (early) or after, and sends a stray second answer: each function
// gets its own response once.
TEST(TaskTableTest, EarlyRepliesFromManyThreadsAreDeliveredOnceToTheirFunction) {
  zarn_common::TaskTable table;
  Deliveries deliveries;
  std::atomic<unsigned int> next_id{0};
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string body = std::to_string(t) + "/" + std::to_string(i);
        const bool early = i % 2 == 0;
        auto answer = [&table, body](unsigned int id) {
          std::thread library([&table, &body, id] {
            table.Deliver(id, 0, body.data(), static_cast<unsigned int>(body.size()));
            table.Deliver(id, -1, "stray", 5);
          });
          library.join();
        };
        const unsigned int id = table.Send(
            [&] {
              const unsigned int id = ++next_id;
              if (early) answer(id);
              return id;
            },
            deliveries.For(body));
        if (!early) answer(id);
      }
    });
  }
  for (auto& t : senders) t.join();
  std::lock_guard<std::mutex> lock(deliveries.mutex);
  ASSERT_EQ(deliveries.got.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& [body, got] : deliveries.got) {
    EXPECT_EQ(got, std::vector<std::string>{"0:" + body}) << body;
  }
}

// The library answers before its send has returned, which is common when the answer is quick:
// parking the response costs the copy of its bytes and nothing more, once the table has had
// room for one, besides the entry every send makes before it goes out.
TEST(TaskTableTest, AResponseThatOvertakesItsSendCostsOnlyTheCopyOfItsBytes) {
  zarn_common::TaskTable table;
  const std::string bytes(64, 'b');  // too long to fit in a string object itself
  unsigned int next_id = 0;
  int calls = 0;
  const auto overtaken_send = [&] {
    table.Send(
        [&] {
          const unsigned int id = ++next_id;
          table.Deliver(id, 0, bytes.data(), static_cast<unsigned int>(bytes.size()));
          return id;
        },
        [&calls](int, const char*, unsigned int) { ++calls; });
  };
  overtaken_send();
  constexpr int kSends = 100;
  const long before = zarn_test::AllocationsMade();
  for (int i = 0; i < kSends; ++i) overtaken_send();
  EXPECT_LE(zarn_test::AllocationsMade() - before, 2 * kSends);
  EXPECT_EQ(calls, kSends + 1);
}

TEST(TaskTableTest, AResponseNoSendWaitsForIsDropped) {
  zarn_common::TaskTable table;
  Deliveries deliveries;
  table.Deliver(42, 0, "stale", 5);
  table.Send([] { return 42u; }, deliveries.For("fresh"));
  EXPECT_TRUE(deliveries.got.empty());
  table.Deliver(42, 0, "fresh", 5);
  EXPECT_EQ(deliveries.got["fresh"], std::vector<std::string>{"0:fresh"});
}

// Id 0 is the library's refusal: the function is dropped (outside the lock, as its captures may
// reach the table) and a later response under 0 calls nothing.
TEST(TaskTableTest, ARefusedSendKeepsNothing) {
  struct ReentersOnDestruction {
    zarn_common::TaskTable* table;
    ~ReentersOnDestruction() { table->Remove(0); }
  };
  zarn_common::TaskTable table;
  Deliveries deliveries;
  auto capture = std::make_shared<ReentersOnDestruction>(ReentersOnDestruction{&table});
  std::weak_ptr<ReentersOnDestruction> watch = capture;
  EXPECT_EQ(table.Send([] { return 0u; }, [capture](int, const char*, unsigned int) {}), 0u);
  capture.reset();
  EXPECT_TRUE(watch.expired());
  table.Send([] { return 0u; }, deliveries.For("refused"));
  table.Deliver(0, 0, "x", 1);
  EXPECT_TRUE(deliveries.got.empty());
}

TEST(TaskTableTest, RemovedAndClearedFunctionsAreNeverCalled) {
  zarn_common::TaskTable table;
  Deliveries deliveries;
  table.Send([] { return 1u; }, deliveries.For("one"));
  table.Send([] { return 2u; }, deliveries.For("two"));
  table.Send([] { return 3u; }, deliveries.For("three"));
  table.Remove(1);
  table.Remove(99);  // unknown: nothing happens
  table.Deliver(1, 0, "x", 1);
  table.Deliver(2, 0, "x", 1);
  table.Clear();
  table.Deliver(3, 0, "x", 1);
  EXPECT_EQ(deliveries.got.size(), 1u);
  EXPECT_EQ(deliveries.got["two"], std::vector<std::string>{"0:x"});
}

// A function's captures may reach the table again when they are destroyed or called (a
// promise's last reference, a reply that sends the next request): the table's lock must not be
// held then.
TEST(TaskTableTest, FunctionsAreCalledAndDestroyedOutsideTheLock) {
  struct ReentersOnDestruction {
    zarn_common::TaskTable* table;
    ~ReentersOnDestruction() { table->Remove(1000); }
  };
  struct Case {
    const char* name;
    std::function<void(zarn_common::TaskTable&)> drop;
  };
  const Case cases[] = {
      {"removed", [](zarn_common::TaskTable& t) { t.Remove(1); }},
      {"cleared", [](zarn_common::TaskTable& t) { t.Clear(); }},
      {"replaced", [](zarn_common::TaskTable& t) { t.Send([] { return 1u; }, nullptr); }},
      {"delivered", [](zarn_common::TaskTable& t) { t.Deliver(1, 0, "", 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zarn_common::TaskTable table;
    auto capture = std::make_shared<ReentersOnDestruction>(ReentersOnDestruction{&table});
    table.Send([] { return 1u; }, [capture](int, const char*, unsigned int) {});
    capture.reset();
    c.drop(table);
  }
  zarn_common::TaskTable table;
  int second_reply = 0;
  table.Send([] { return 1u; },
             [&](int, const char*, unsigned int) {
               table.Send([] { return 2u; },
                          [&](int, const char*, unsigned int) { ++second_reply; });
             });
  table.Deliver(1, 0, "", 0);
  table.Deliver(2, 0, "", 0);
  EXPECT_EQ(second_reply, 1);
}

}  // namespace
