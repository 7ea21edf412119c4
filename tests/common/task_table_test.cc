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

  qorv::response_function For(const std::string& body) {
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
  qorv::task_table table;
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
            table.deliver(id, 0, body.data(), static_cast<unsigned int>(body.size()));
            table.deliver(id, -1, "stray", 5);
          });
          library.join();
        };
        const unsigned int id = table.send(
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
// room for one.
TEST(TaskTableTest, AResponseThatOvertakesItsSendCostsOnlyTheCopyOfItsBytes) {
  qorv::task_table table;
  const std::string bytes(64, 'b');  // too long to fit in a string object itself
  unsigned int next_id = 0;
  int calls = 0;
  const auto overtaken_send = [&] {
    table.send(
        [&] {
          const unsigned int id = ++next_id;
          table.deliver(id, 0, bytes.data(), static_cast<unsigned int>(bytes.size()));
          return id;
        },
        [&calls](int, const char*, unsigned int) { ++calls; });
  };
  overtaken_send();
  constexpr int kSends = 100;
  const long before = zarn_test::AllocationsMade();
  for (int i = 0; i < kSends; ++i) overtaken_send();
  EXPECT_LE(zarn_test::AllocationsMade() - before, kSends);
  EXPECT_EQ(calls, kSends + 1);
}

TEST(TaskTableTest, AResponseNoSendWaitsForIsDropped) {
  qorv::task_table table;
  Deliveries deliveries;
  table.deliver(42, 0, "stale", 5);
  table.send([] { return 42u; }, deliveries.For("fresh"));
  EXPECT_TRUE(deliveries.got.empty());
  table.deliver(42, 0, "fresh", 5);
  EXPECT_EQ(deliveries.got["fresh"], std::vector<std::string>{"0:fresh"});
}

// Id 0 is the library's refusal: the function is dropped (outside the lock, as its captures may
// reach the table) and a later response under 0 calls nothing.
TEST(TaskTableTest, ARefusedSendKeepsNothing) {
  struct ReentersOnDestruction {
    qorv::task_table* table;
    ~ReentersOnDestruction() { table->remove(0); }
  };
  qorv::task_table table;
  Deliveries deliveries;
  auto capture = std::make_shared<ReentersOnDestruction>(ReentersOnDestruction{&table});
  std::weak_ptr<ReentersOnDestruction> watch = capture;
  EXPECT_EQ(table.send([] { return 0u; }, [capture](int, const char*, unsigned int) {}), 0u);
  capture.reset();
  EXPECT_TRUE(watch.expired());
  table.send([] { return 0u; }, deliveries.For("refused"));
  table.deliver(0, 0, "x", 1);
  EXPECT_TRUE(deliveries.got.empty());
}

TEST(TaskTableTest, RemovedAndClearedFunctionsAreNeverCalled) {
  qorv::task_table table;
  Deliveries deliveries;
  table.send([] { return 1u; }, deliveries.For("one"));
  table.send([] { return 2u; }, deliveries.For("two"));
  table.send([] { return 3u; }, deliveries.For("three"));
  table.remove(1);
  table.remove(99);  // unknown: nothing happens
  table.deliver(1, 0, "x", 1);
  table.deliver(2, 0, "x", 1);
  table.clear();
  table.deliver(3, 0, "x", 1);
  EXPECT_EQ(deliveries.got.size(), 1u);
  EXPECT_EQ(deliveries.got["two"], std::vector<std::string>{"0:x"});
}

// A function's captures may reach the table again when they are destroyed or called (a
// promise's last reference, a reply that sends the next request): the table's lock must not be
// held then.
TEST(TaskTableTest, FunctionsAreCalledAndDestroyedOutsideTheLock) {
  struct ReentersOnDestruction {
    qorv::task_table* table;
    ~ReentersOnDestruction() { table->remove(1000); }
  };
  struct Case {
    const char* name;
    std::function<void(qorv::task_table&)> drop;
  };
  const Case cases[] = {
      {"removed", [](qorv::task_table& t) { t.remove(1); }},
      {"cleared", [](qorv::task_table& t) { t.clear(); }},
      {"replaced", [](qorv::task_table& t) { t.send([] { return 1u; }, nullptr); }},
      {"delivered", [](qorv::task_table& t) { t.deliver(1, 0, "", 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qorv::task_table table;
    auto capture = std::make_shared<ReentersOnDestruction>(ReentersOnDestruction{&table});
    table.send([] { return 1u; }, [capture](int, const char*, unsigned int) {});
    capture.reset();
    c.drop(table);
  }
  qorv::task_table table;
  int second_reply = 0;
  table.send([] { return 1u; },
             [&](int, const char*, unsigned int) {
               table.send([] { return 2u; },
                          [&](int, const char*, unsigned int) { ++second_reply; });
             });
  table.deliver(1, 0, "", 0);
  table.deliver(2, 0, "", 0);
  EXPECT_EQ(second_reply, 1);
}

}  // namespace
