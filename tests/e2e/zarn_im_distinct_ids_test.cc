// Application ids that come and go, through libzarn.so's exports against the fake service: each
// id of a round starts in a folder of its own, logs in, downloads its contacts, sends a text and
// is stopped and destroyed, and every round brings new ids. What the SDK keeps for an id must
// end with the id's stop, so the process's heap levels off after the first rounds whatever the
// number of distinct ids seen; only what the ids alive at once need may be pooled.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/im_replies.h"
#include "tests/support/live_allocations.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_ceiling.h"
#include "zarn_im.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeService;

constexpr unsigned int kTextCmdid = 3111;
constexpr int kIdsPerRound = 40;
constexpr int kWarmUpRounds = 6;
constexpr int kMeasuredRounds = 12;
// What may differ between two measures without any id's leftover: the blocks that the promise
// states' pool and SQLite's caches hold at that moment, and the fake service's records.
constexpr long kNoiseBlocks = 128;
constexpr long kNoiseBytes = 32 * 1024;
// What each id may still leave: less than any block, a map entry or a string would cost.
constexpr long kBytesPerId = 4;

// Counts the reports the ids give; keeps nothing else, so that the test's own heap stays flat.
class Tally : public ZarnImAppCallback {
 public:
  enum Kind { kLogin, kContacts, kText, kKinds };

  void OnImLoginComplete(int error) override { Add(kLogin, error); }
  void OnInitContactsComplete(int error) override { Add(kContacts, error); }
  void OnSendMsgResult(int error, const std::string&) override { Add(kText, error); }

  // Waits for `count` reports of `kind` in all; false on time-out.
  bool WaitFor(Kind kind, int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return heard_.wait_for(lock, zarn_test::kWaitCeiling, [&] { return counts_[kind] >= count; });
  }
  int failures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }

 private:
  void Add(Kind kind, int error) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counts_[kind];
      if (error != 0) ++failures_;
    }
    heard_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable heard_;
  int counts_[kKinds] = {};
  int failures_ = 0;
};

// The heap the SDK holds: every block of operator new (the C++ code's, protobuf's) and what
// SQLite has allocated; both counts are exact, also under the sanitizers.
struct Measure {
  long blocks = zarn_test::LiveAllocations();
  long bytes = zarn_test::LiveBytes() + static_cast<long>(sqlite3_memory_used());
};

// The folders of the ids: in memory where the system has a folder there, since what is measured
// is the heap, and the disk's syncs would make the run last many times as long.
std::string ScratchParent() {
  const std::filesystem::path shm = "/dev/shm";
  std::error_code error;
  return std::filesystem::is_directory(shm, error) && ::access(shm.c_str(), W_OK) == 0
             ? shm.string()
             : std::filesystem::temp_directory_path().string();
}

class ImDistinctIdsTest : public ::testing::Test {
 protected:
  void SetUp() override { service().Reset(); }
  // The ids of a round that failed part way stop before `tally_`, which they report to, goes.
  void TearDown() override {
    for (const std::string& id : ids_) DestroyImAppInterface(id);
    service().Reset();
  }
  FakeService& service() { return FakeService::Instance(); }

  // One round of new ids, alive together, each through the whole life of an application id.
  void Round(int round) {
    std::vector<std::string>& ids = ids_;
    ids.clear();
    for (int k = 0; k < kIdsPerRound; ++k) {
      ids.push_back("churn-" + std::to_string(round) + "-" + std::to_string(k));
    }
    for (const std::string& id : ids) Answer(id);
    std::vector<ZarnImAppInterface*> objects;
    for (const std::string& id : ids) {
      ZarnImAppInterface* im = GetImAppInterface(id);
      ASSERT_NE(im, nullptr);
      im->SetCallback(&tally_);
      im->Init(dir_.file(id));
      im->StartImLogin();
      objects.push_back(im);
    }
    reports_ += kIdsPerRound;
    ASSERT_TRUE(tally_.WaitFor(Tally::kLogin, reports_));
    for (ZarnImAppInterface* im : objects) im->InitImContact();
    ASSERT_TRUE(tally_.WaitFor(Tally::kContacts, reports_));
    for (ZarnImAppInterface* im : objects) EXPECT_FALSE(im->SendImTextMsg("peer", "hi").empty());
    ASSERT_TRUE(tally_.WaitFor(Tally::kText, reports_));
    ASSERT_EQ(tally_.failures(), 0);
    for (std::size_t k = 0; k < ids.size(); ++k) {
      objects[k]->Uninit();
      DestroyImAppInterface(ids[k]);
    }
    ASSERT_TRUE(service().WaitIdle());
    // The service's records and answers of the round go; the test measures the SDK.
    service().Reset();
    for (const std::string& id : ids) std::filesystem::remove_all(dir_.file(id));
  }

  void Answer(const std::string& id) {
    service().AnswerCmdid(id, zarn_test::kImAuthCmdid,
                          FakeReply::Response(zarn_test::ImAuthReply(4300000000UL, "im-" + id)));
    service().AnswerCmdid(
        id, zarn_test::kImInitCmdid,
        FakeReply::Response(zarn_test::ImInitPage(
            zarn_test::ImContactCmds({{"friend-of-" + id, "Friend"}}), "key-1", "key-1")));
    zarn::SendTextResponse text;
    text.mutable_baseresponse()->set_ret(0);
    text.set_msgid(7);
    service().AnswerCmdid(id, kTextCmdid, FakeReply::Response(text.SerializeAsString()));
  }

  zarn_test::TempDir dir_{ScratchParent()};
  Tally tally_;
  int reports_ = 0;
  // The ids of the round under way.
  std::vector<std::string> ids_;
};

TEST_F(ImDistinctIdsTest, MemoryLevelsOffWhateverTheNumberOfIdsSeen) {
  ASSERT_FALSE(dir_.path().empty());
  for (int round = 0; round < kWarmUpRounds; ++round) {
    ASSERT_NO_FATAL_FAILURE(Round(round));
  }
  const Measure start;
  for (int round = kWarmUpRounds; round < kWarmUpRounds + kMeasuredRounds; ++round) {
    ASSERT_NO_FATAL_FAILURE(Round(round));
  }
  const Measure end;
  const long ids = static_cast<long>(kIdsPerRound) * kMeasuredRounds;
  EXPECT_LE(end.blocks - start.blocks, kNoiseBlocks)
      << "live blocks " << start.blocks << " -> " << end.blocks << " over " << ids << " ids";
  EXPECT_LE(end.bytes - start.bytes, kNoiseBytes + kBytesPerId * ids)
      << "live bytes " << start.bytes << " -> " << end.bytes << " over " << ids << " ids";
}

}  // namespace
