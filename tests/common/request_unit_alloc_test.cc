// The shared code when memory is short: every allocation of an operation fails in turn. A reply
// read still ends its request, as an unreadable reply ends it, with nothing thrown into the
// caller (the network library's thread); an account save fails as a save fails, the file keeps
// what it held, and a `Commiter`, which saves at its end, lets nothing out.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <tuple>

#include "common/request_layer.h"
#include "common/request_unit.h"
#include "common/zarn_account_store.h"
#include "common/zarn_work_lock.h"
#include "tests/support/held_executor.h"
#include "tests/support/inner_request.h"
#include "tests/support/promise_result.h"
#include "tests/support/sys_fault.h"
#include "tests/support/temp_dir.h"
#include "zarn_dev_api.pb.h"
#include "zarn_im.pb.h"

namespace {

using zarn_test::LibraryCalls;
using zarn_test::SysCall;
using zarn_test::SysFault;

class ReplyWithoutMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zarn::ImAuthResponse reply;
    reply.mutable_baseresp()->set_errmsg(std::string(100, 'm'));
    reply.mutable_acctsectresp()->set_nickname(std::string(100, 'u'));
    bytes_ = reply.SerializeAsString();
  }
  void TearDown() override { SysFault::Disarm(); }

  // Fails the k-th allocation of `call`; whether it was reached.
  template <typename Call>
  static bool FailingKth(unsigned long k, Call call) {
    SysFault::Arm(SysCall::kAlloc, k, false);
    {
      const LibraryCalls library;
      call();
    }
    SysFault::Disarm();
    return SysFault::Met();
  }

  const zarn_test::FixtureCalls own_;
  std::string bytes_;
};

// A typed reply: parsed whole (code 0) or, where an allocation failed, unreadable.
TEST_F(ReplyWithoutMemoryTest, ATypedReplyIsReadOrUnreadable) {
  unsigned long k = 1;
  for (bool met = true; met; ++k) {
    SCOPED_TRACE(k);
    int calls = 0;
    int code = -1;
    bool whole = false;
    const zarn_common::ResponseFunction function = zarn_common::parse_reply<zarn::ImAuthResponse>(
        [&](const zarn::ImAuthResponse* response, int got) {
          const zarn_test::FixtureCalls test_own;
          ++calls;
          code = got;
          whole =
              response != nullptr && response->acctsectresp().nickname() == std::string(100, 'u');
        });
    met = FailingKth(k,
                     [&] { function(0, bytes_.data(), static_cast<unsigned int>(bytes_.size())); });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE((code == 0 && whole) || (code == zarn_common::kUnreadableResponse && !whole))
        << code;
  }
  EXPECT_GT(k, 2UL) << "reading the reply allocates";
}

// The promise of a typed or raw request settles, with the response or as unreadable.
template <typename Resp, typename Send>
void ExpectSettledEitherWay(Send send) {
  zarn::ImAuthResponse reply;
  reply.mutable_acctsectresp()->set_nickname(std::string(100, 'u'));
  const std::string bytes = reply.SerializeAsString();
  unsigned long k = 1;
  for (bool met = true; met; ++k) {
    SCOPED_TRACE(k);
    zarn_common::ResponseFunction function;
    zarn_test::PromiseResult<std::shared_ptr<Resp>, int> result;
    result.Watch(send(&function));
    {
      // The promise's steps, and the test's continuation, run once the reply is in.
      zarn_test::HeldExecutor held(qorv::get_default_executor());
      SysFault::Arm(SysCall::kAlloc, k, false);
      {
        const LibraryCalls library;
        function(0, bytes.data(), static_cast<unsigned int>(bytes.size()));
      }
      SysFault::Disarm();
    }
    met = SysFault::Met();
    const auto got = result.Wait();
    ASSERT_TRUE(got.has_value()) << "the request never ended";
    EXPECT_TRUE(
        (std::get<0>(*got) != nullptr && std::get<1>(*got) == 0) ||
        (std::get<0>(*got) == nullptr && std::get<1>(*got) == zarn_common::kUnreadableResponse))
        << std::get<1>(*got);
  }
}

TEST_F(ReplyWithoutMemoryTest, TheRequestsPromiseSettlesEitherWay) {
  const auto no_cancel = [](unsigned int) {};
  {
    SCOPED_TRACE("typed");
    ExpectSettledEitherWay<zarn::ImAuthResponse>([&](zarn_common::ResponseFunction* function) {
      return zarn_common::send_async<zarn::ImAuthResponse>(
          [function](auto reply) {
            *function = zarn_common::parse_reply<zarn::ImAuthResponse>(std::move(reply));
            return 7u;
          },
          no_cancel);
    });
  }
  {
    SCOPED_TRACE("raw");
    ExpectSettledEitherWay<ZarnDevResponse>([&](zarn_common::ResponseFunction* function) {
      return zarn_common::send_raw_async<ZarnDevResponse>(
          [function](zarn_common::ResponseFunction f) {
            *function = std::move(f);
            return 7u;
          },
          no_cancel);
    });
  }
}

// A unit made without memory for some step is either made whole, and then its cancel stops its
// handler, or not made at all (its owner hears std::bad_alloc), and then its handler never runs
// and its request is cancelled: the owner, which never had the unit to cancel, may free what the
// handler writes at once, as a stop does.
TEST_F(ReplyWithoutMemoryTest, AUnitMadeWithoutMemoryNeverHandlesAReplyItsOwnerCannotCancel) {
  unsigned long k = 1;
  for (bool met = true; met; ++k) {
    SCOPED_TRACE(k);
    zarn_test::InnerRequest inner;
    auto handled = std::make_shared<std::atomic<int>>(0);
    bool made = false;
    qorv::promise unit = qorv::make_promise([&](qorv::deferred d) {
      SysFault::Arm(SysCall::kAlloc, k, false);
      try {
        const LibraryCalls library;
        zarn_common::answer_request<zarn::ImAuthResponse>(
            d, inner.promise, [handled](int code, const zarn::ImAuthResponse*) {
              ++*handled;
              return std::make_tuple(code);
            });
        made = true;
      } catch (const std::bad_alloc&) {
      }
      SysFault::Disarm();
    });
    met = SysFault::Met();
    if (made) unit.cancel();
    zarn::ImAuthResponse reply;
    inner.Answer(std::make_shared<zarn::ImAuthResponse>(reply), 0);
    qorv::get_default_executor()->get_looper()->wait_idle();
    EXPECT_EQ(handled->load(), 0) << (made ? "cancelled" : "never made");
    EXPECT_EQ(inner.network_cancels.load(), 1);
  }
  EXPECT_GT(k, 2UL) << "making the unit allocates";
}

// A network adapter whose library takes every request it is handed, as task 7.
class TakingNetwork {
 public:
  unsigned int Send(const ZarnRequestInfo&, zarn_common::ResponseFunction response) {
    return tasks.Send(
        [this] {
          taken = true;
          return 7U;
        },
        std::move(response));
  }
  unsigned int SendApp(const ZarnDevRequest&, zarn_common::ResponseFunction response) {
    return Send(ZarnRequestInfo{}, std::move(response));
  }
  zarn_common::TaskTable tasks;
  bool taken = false;
};

void CancelNothing(TakingNetwork*, unsigned int) {}

constexpr int kUnsent = -7;
constexpr zarn_common::RequestLayer<TakingNetwork, ZarnDevRequest, ZarnDevResponse, &CancelNothing>
    kLayer{&TakingNetwork::Send,
           &TakingNetwork::SendApp,
           kUnsent,
           kUnsent,
           "Send",
           "SendApp",
           "Cancel"};

struct AuthTraits {
  using RespType = zarn::ImAuthResponse;
  static constexpr unsigned int kCmdid = 701;
  static constexpr unsigned int kCryptoAlgo = 0;
  static constexpr const char* kName = "auth";
};

// A request sent through `send` without memory for some step either reaches the library, and
// then its reply ends it, or does not, and then it ends at once as unsent: it never waits for a
// reply that no task of the library will bring.
template <typename Resp, typename Send>
void ExpectEndedTakenOrNot(Send send) {
  unsigned long k = 1;
  for (bool met = true; met; ++k) {
    SCOPED_TRACE(k);
    TakingNetwork network;
    zarn_test::PromiseResult<std::shared_ptr<Resp>, int> result;
    bool thrown = false;
    SysFault::Arm(SysCall::kAlloc, k, false);
    try {
      const LibraryCalls library;
      qorv::promise promise = send(&network);
      const zarn_test::FixtureCalls test_own;
      result.Watch(promise);
    } catch (const std::bad_alloc&) {
      thrown = true;
    }
    SysFault::Disarm();
    met = SysFault::Met();
    if (thrown) {
      EXPECT_FALSE(network.taken) << "a send that failed had reached the library";
      continue;
    }
    // The library's reply: an error, which needs no memory to read.
    network.tasks.Deliver(7, -13, nullptr, 0);
    const auto got = result.Wait();
    ASSERT_TRUE(got.has_value()) << "the request never ended";
    EXPECT_EQ(std::get<1>(*got), network.taken ? -13 : kUnsent);
  }
}

TEST_F(ReplyWithoutMemoryTest, ARequestSentWithoutMemoryEndsWhetherTheLibraryTookItOrNot) {
  {
    SCOPED_TRACE("typed");
    ExpectEndedTakenOrNot<zarn::ImAuthResponse>([](TakingNetwork* network) {
      zarn::ImAuthRequest request;
      request.set_appid(std::string(100, 'a'));
      return kLayer.SendRequestAsync<AuthTraits>(network, request);
    });
  }
  {
    SCOPED_TRACE("raw");
    ExpectEndedTakenOrNot<ZarnDevResponse>([](TakingNetwork* network) {
      ZarnDevRequest request;
      request.set_cmdid(2001);
      request.set_body(std::string(100, 'b'));
      return kLayer.SendAppRequestAsync(network, request, nullptr);
    });
  }
}

bool NeverInMemory(const std::string&) { return false; }

TEST_F(ReplyWithoutMemoryTest, AnAccountSaveWithoutMemoryFailsAndKeepsTheFile) {
  const zarn_test::TempDir dir;
  const std::string path = dir.path() + "/account.ini";
  {
    ZarnAccountStore account(path, NeverInMemory);
    account.Set("kept", "before");
    ASSERT_TRUE(account.Commit());
  }
  unsigned long k = 1;
  for (bool met = true; met; ++k) {
    SCOPED_TRACE(k);
    ZarnAccountStore account(path, NeverInMemory);
    ASSERT_EQ(account.Get("kept"), "before");
    account.Set("added", "after " + std::to_string(k));
    bool saved = false;
    SysFault::Arm(SysCall::kAlloc, k, false);
    {
      const LibraryCalls library;
      const ZarnAccountStore::Commiter commit(&account, "test", __FILE__, __LINE__);
      saved = account.Commit();
    }
    SysFault::Disarm();
    met = SysFault::Met();
    const ZarnAccountStore read_back(path, NeverInMemory);
    EXPECT_EQ(read_back.open_error(), 0);
    EXPECT_EQ(read_back.Get("kept"), "before");
    if (saved) {
      EXPECT_EQ(read_back.Get("added"), "after " + std::to_string(k));
    }
  }
}

// The account of a start, as either half opens it.
class StartAccount : public ZarnAccountStore {
 public:
  explicit StartAccount(const std::string& path) : ZarnAccountStore(path, NeverInMemory) {}
};

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// A start that cannot have its account for lack of memory takes nothing with it: the work
// directory's lock is let go, every file it opened is closed, and the next start has both.
TEST_F(ReplyWithoutMemoryTest, AStartWithoutMemoryForItsAccountLeavesNothingOpenOrLocked) {
  const zarn_test::TempDir dir;
  const ZarnAccountStore::StartCodes codes{-1, -2};
  ZarnParkedLine failures;
  {
    ZarnWorkLock lock;
    std::unique_ptr<StartAccount> account = ZarnAccountStore::OpenForStart<StartAccount>(
        dir.path(), "/account.ini", &lock, codes, failures);
    ASSERT_NE(account, nullptr);
    account->Set("kept", std::string(5000, 'k'));
    ASSERT_TRUE(account->Commit());
    account.reset();
    lock.Release();
  }
  // A commit that a crash cut short leaves a temporary copy, which the next open clears away.
  std::ofstream(dir.path() + "/account.ini.a1B2c3") << "left over";
  const std::size_t descriptors = OpenDescriptors();
  unsigned long k = 1;
  for (bool met = true; met; ++k) {
    SCOPED_TRACE(k);
    ZarnWorkLock lock;
    std::unique_ptr<StartAccount> account;
    SysFault::Arm(SysCall::kAlloc, k, false);
    try {
      const LibraryCalls library;
      account = ZarnAccountStore::OpenForStart<StartAccount>(dir.path(), "/account.ini", &lock,
                                                             codes, failures);
    } catch (const std::bad_alloc&) {
      // The half's `Init` lets its start go on the way out, as its failure does.
      lock.Release();
    }
    SysFault::Disarm();
    met = SysFault::Met();
    if (account != nullptr) {
      EXPECT_EQ(account->Get("kept"), std::string(5000, 'k'));
      account.reset();
      lock.Release();
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
    // Another process could take the lock now: in this one, a new hold is the first again.
    ZarnWorkLock next;
    ASSERT_EQ(next.Take(dir.path()), 0);
    next.Release();
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
}

}  // namespace
