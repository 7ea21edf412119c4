// What a flood of pushes costs while an application callback holds the IM dispatch looper, and
// how long a stop behind it takes. Two application ids are started through libzarn.so; a
// callback of the second blocks the shared dispatch looper while IoT pushes for both ids queue up
// behind it, as the fake service delivers them. The program prints the heap a queued push holds
// (bytes in use by the allocator, its own overhead included, and blocks from `operator new`) and
// fails when it exceeds its target. Then it compares `Uninit` of the first id behind a backlog
// with the same stop behind a quarter of it, in interleaved pairs: a stop linear in the queue
// takes some four times as long (more where the larger queue no longer fits the caches), one that
// erases its items one at a time from the middle of the queue sixteen times and more.

#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "bench/allocation_count.h"
#include "bench/paired_ratio.h"
#include "tests/support/im_notify.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeService;

constexpr char kAppA[] = "bench-flood-a";
constexpr char kAppB[] = "bench-flood-b";
// The sync message command of an added message.
constexpr unsigned int kAddMsgCmdid = 1;
// Heap that one queued push may hold, for a push of kIotBody's size.
constexpr double kBytesPerPushTarget = 512;
constexpr double kStopRatioTarget = 8;
// What a small IoT command of a device might carry.
constexpr char kIotBody[] = "{\"cmd\":\"set\",\"switch\":\"on\",\"level\":42}";

// Bytes the allocator has handed out and not taken back, in all its arenas.
double HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// Counts the IoT messages reported to one id; while held, a report waits for `Release`, holding
// the dispatch looper as a slow application callback would.
class Listener : public ZarnImAppCallback {
 public:
  void OnReceiveAppMessage(unsigned int, const ImAppMessage&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++count_;
    cond_.notify_all();
    cond_.wait(lock, [this] { return !held_; });
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    cond_.notify_all();
  }
  long count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  void WaitFor(long count) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool held_ = false;
  long count_ = 0;
};

// The two ids in a temporary directory. The second stays started and its callback holds the
// dispatch looper during each flood; the first is started anew for each stop.
class Flood {
 public:
  Flood() : a_(GetImAppInterface(kAppA)), b_(GetImAppInterface(kAppB)) {
    dir_ = (std::filesystem::temp_directory_path() / "zarn_bench_XXXXXX").string();
    if (mkdtemp(dir_.data()) == nullptr) {
      std::fprintf(stderr, "no temporary directory\n");
      std::exit(2);
    }
    FakeService& service = FakeService::Instance();
    service.Reset();
    service.SetRecordBodies(false);
    // To a user who is not signed in, whose number reads as 0.
    pushes_[0] = zarn_test::ImIotPush(kAppA, 0, kIotBody);
    pushes_[1] = zarn_test::ImIotPush(kAppB, 0, kIotBody);
    b_->Init(dir_);
    b_->SetCallback(&b_listener_);
  }
  ~Flood() {
    Drain();
    a_->Uninit();
    b_->Uninit();
    DestroyImAppInterface(kAppA);
    DestroyImAppInterface(kAppB);
    std::filesystem::remove_all(dir_);
  }

  std::size_t push_size() const { return pushes_[0].size(); }

  // Starts the first id and blocks the dispatch looper in the second's callback.
  void Start() {
    a_->Init(dir_);
    b_listener_.Hold();
    const long reported = b_listener_.count();
    Push(kAppB, 1);
    b_listener_.WaitFor(reported + 1);
    b_expected_ = reported + 1;
  }
  // Queues `backlog` pushes for each id behind the blocked callback.
  void Queue(long backlog) {
    Push(kAppA, backlog);
    Push(kAppB, backlog);
    b_expected_ += backlog;
    // Every push has left the library's report threads: it waits on the dispatch looper.
    if (!FakeService::Instance().WaitIdle()) {
      std::fprintf(stderr, "the pushes were not delivered\n");
      std::exit(2);
    }
  }
  void Stop() { a_->Uninit(); }
  // Lets the callback return and waits until the second id has had its share of the backlog.
  void Drain() {
    b_listener_.Release();
    b_listener_.WaitFor(b_expected_);
  }

 private:
  void Push(const char* appid, long count) {
    const std::string& push = pushes_[appid == kAppA ? 0 : 1];
    for (long i = 0; i < count; ++i) {
      FakeService::Instance().PushSyncMessage(appid, kAddMsgCmdid, push,
                                              zarn_network::FakePushFilter::kAll);
    }
  }

  std::string dir_;
  ZarnImAppInterface* const a_;
  ZarnImAppInterface* const b_;
  Listener b_listener_;
  std::string pushes_[2];
  long b_expected_ = 0;
};

// A stop behind `backlog` pushes per id: the flood is untimed, the stop timed.
zarn_bench::Path StopBehind(Flood& flood, const std::string& name, long backlog) {
  return {name,
          [&flood](long) {
            const double wall = zarn_bench::Now(CLOCK_MONOTONIC);
            const double cpu = zarn_bench::Now(CLOCK_PROCESS_CPUTIME_ID);
            flood.Stop();
            const zarn_bench::Timing timing{zarn_bench::Now(CLOCK_MONOTONIC) - wall,
                                            zarn_bench::Now(CLOCK_PROCESS_CPUTIME_ID) - cpu, 0};
            return timing;
          },
          [&flood, backlog] {
            // The previous stop's backlog goes first, so that it counts in no run.
            flood.Drain();
            flood.Start();
            flood.Queue(backlog);
          }};
}

}  // namespace

int main(int argc, char** argv) {
  zarn_bench::PairedRatio pairs(argc, argv, 11, zarn_bench::Gate::kWall, {"--pushes="});
  const long backlog =
      std::max(4L, std::atol(zarn_bench::Option(argc, argv, "--pushes=", "80000")));
  Flood flood;

  // The heap the queued pushes hold, measured on one flood before the pairs.
  flood.Start();
  const double heap_before = HeapInUse();
  const long allocations_before = zarn_bench::Allocations();
  flood.Queue(backlog);
  const double queued = 2.0 * static_cast<double>(backlog);
  const double bytes_per_push = (HeapInUse() - heap_before) / queued;
  const double allocations_per_push =
      static_cast<double>(zarn_bench::Allocations() - allocations_before) / queued;
  flood.Stop();
  std::printf(
      "a queued push of %zu bytes holds %.0f heap bytes (target: at most %.0f); %.1f blocks "
      "allocated per push\n",
      flood.push_size(), bytes_per_push, kBytesPerPushTarget, allocations_per_push);

  const int ratio_code = pairs.Run(
      StopBehind(flood, "stop behind " + std::to_string(backlog / 4) + " per id", backlog / 4),
      {{StopBehind(flood, "stop behind " + std::to_string(backlog) + " per id", backlog),
        kStopRatioTarget,
        {}}},
      "the same stop behind a quarter of the backlog", 1);
  const bool memory_met = bytes_per_push <= kBytesPerPushTarget;
  if (!memory_met) std::printf("heap per push: MISSED\n");
  return ratio_code != 0 || !memory_met ? 1 : 0;
}
