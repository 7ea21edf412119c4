// The cost of one application request through the device interface (SendDevRequest to
// OnReceiveDevResponse, through libzarn.so) against its floor, the bare round trip of the
// network stand-in (ZarnNetwork::SendRequest to OnReceiveResponse) with the fake service
// answering at once. The device half hands each response from the library's thread to its
// looper, so the floor's callback makes the same hand-off to a looper of its own. The two run
// in interleaved pairs; the program fails when the median ratio misses its target, or when a
// 1 MB request or response is copied more than twice inside the device half.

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
#include "qorv/executor.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_network/fake_service.h"
#include "zarn_network/zarn_network.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeService;

constexpr char kCgi[] = "/bench/echo";
constexpr char kBareAppId[] = "bench-bare";
constexpr unsigned int kCmdid = 2001;

// Counts the responses that arrived; the benchmark thread waits for each.
class Arrivals {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    cond_.notify_one();
  }
  void WaitFor(long count) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [&] { return count_ >= count; });
  }
  long count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  long count_ = 0;
};

class BareCallback : public ZarnNetworkCallback {
 public:
  BareCallback(Arrivals* arrivals, qorv::executor* hand_off)
      : arrivals_(arrivals), hand_off_(hand_off) {}
  void OnReceiveResponse(unsigned int, int, const char*, unsigned int) override {
    Arrivals* arrivals = arrivals_;
    hand_off_->post([arrivals] { arrivals->Add(); });
  }
  void OnReceiveNotify(unsigned int, const char*, unsigned int) override {}
  void OnReceiveSyncMessage(unsigned int, const char*, unsigned int) override {}
  void OnAppSessionTimeout() override {}
  void OnUpdatePushTokenEnd(unsigned int, int, const char*, unsigned int, unsigned int) override {}
  void OnReportClientIDKeyValueEnd(unsigned int, int) override {}

 private:
  Arrivals* arrivals_;
  qorv::executor* hand_off_;
};

class DevCallback : public ZarnDevCallback {
 public:
  explicit DevCallback(Arrivals* arrivals) : arrivals_(arrivals) {}
  void OnLonglinkStateChanged(int) override {}
  void OnReceiveDevResponse(unsigned int, int, const ZarnDevResponse*) override {
    arrivals_->Add();
  }
  void OnDevLoginComplete(int) override {}
  void OnDevLogoutComplete(int) override {}

 private:
  Arrivals* arrivals_;
};

// The bare stand-in: one network object whose responses go through a looper hand-off.
class Bare {
 public:
  Bare() : callback_(&arrivals_, qorv::create_looper_thread()) {
    network_ = CreateZarnNetwork(kBareAppId);
    network_->SetCallback(&callback_);
  }
  ~Bare() {
    network_->SetCallback(nullptr);
    DeleteZarnNetwork(network_);
  }
  void Send(const std::string& body) {
    ZarnRequestInfo info{};
    info.cmdid = kCmdid;
    info.cgi = kCgi;
    info.body = body.data();
    info.body_length = static_cast<unsigned int>(body.size());
    info.flags = 2;
    info.crypto_algo = 1;
    network_->SendRequest(info);
  }
  Arrivals& arrivals() { return arrivals_; }

 private:
  Arrivals arrivals_;
  BareCallback callback_;
  ZarnNetwork* network_ = nullptr;
};

// The device half, initialised once in a temporary directory.
class Dev {
 public:
  Dev() : callback_(&arrivals_) {
    dir_ = (std::filesystem::temp_directory_path() / "zarn_bench_XXXXXX").string();
    if (mkdtemp(dir_.data()) == nullptr) {
      std::fprintf(stderr, "no temporary directory\n");
      std::exit(2);
    }
    dev_ = GetZarnDevInterface();
    dev_->SetCallback(&callback_);
    StartConfig config;
    config.set_filedir(dir_);
    ZarnDevInitParameter param;
    param.set_start_conf(config.SerializeAsString());
    param.set_zarn_sn("bench-sn");
    dev_->Init(param);
    request_.set_cmdid(kCmdid);
    request_.set_url(kCgi);
    request_.set_crypto_algo(1);
  }
  ~Dev() {
    dev_->Uninit();
    DestroyZarnDevInterface(dev_);
    std::filesystem::remove_all(dir_);
  }
  void SetBody(const std::string& body) { request_.set_body(body); }
  void Send() { dev_->SendDevRequest(request_); }
  Arrivals& arrivals() { return arrivals_; }

 private:
  std::string dir_;
  Arrivals arrivals_;
  DevCallback callback_;
  ZarnDevInterface* dev_ = nullptr;
  ZarnDevRequest request_;
};

struct Copies {
  long request = 0;
  long response = 0;
};

// Sends one request of a 1 MiB body with its reply held, counting the allocations of 1 MiB or
// more of the send and then of the response's way to the callback: one per copy of the body.
template <typename Send>
Copies CountCopies(Arrivals& arrivals, Send send) {
  auto& service = FakeService::Instance();
  const long before = arrivals.count();
  const long start = zarn_bench::LargeAllocations();
  send();
  const long sent = zarn_bench::LargeAllocations();
  service.ReleaseAllHeld();
  arrivals.WaitFor(before + 1);
  const long received = zarn_bench::LargeAllocations();
  return Copies{sent - start, received - sent};
}

}  // namespace

int main(int argc, char** argv) {
  // Pinned before the device half and the stand-in start their threads, which inherit it.
  zarn_bench::PairedRatio pairs(argc, argv, 51, zarn_bench::Gate::kWall, {"--ops="});
  const long ops = std::max(1L, std::atol(zarn_bench::Option(argc, argv, "--ops=", "2000")));
  auto& service = FakeService::Instance();
  service.Reset();
  service.SetRecordBodies(false);
  const std::string small(256, 'b');
  const std::string large(std::size_t{1} << 20, 'L');
  Bare bare;
  Dev dev;

  // Copies of a 1 MB body each way; what the stand-in itself copies is in both, so the
  // difference is the device half's.
  service.AnswerCgi(kBareAppId, kCgi, FakeReply::Response(large).Held());
  service.AnswerCgi("", kCgi, FakeReply::Response(large).Held());
  dev.SetBody(large);
  const Copies floor = CountCopies(bare.arrivals(), [&] { bare.Send(large); });
  const Copies device = CountCopies(dev.arrivals(), [&] { dev.Send(); });
  const long request_copies = device.request - floor.request;
  const long response_copies = device.response - floor.response;
  std::printf(
      "copies of a 1 MB body inside the device half: request %ld, response %ld "
      "(target: at most 2 each way; stand-in: %ld and %ld)\n",
      request_copies, response_copies, floor.request, floor.response);

  service.AnswerCgi(kBareAppId, kCgi, FakeReply::Response(small));
  service.AnswerCgi("", kCgi, FakeReply::Response(small));
  dev.SetBody(small);
  long bare_sent = bare.arrivals().count();
  long dev_sent = dev.arrivals().count();
  const int ratio_code = pairs.Run(
      {"bare round trip", zarn_bench::Around([&](long ops) {
         for (long i = 0; i < ops; ++i) {
           bare.Send(small);
           bare.arrivals().WaitFor(++bare_sent);
         }
       }),
       nullptr},
      {{{"SendDevRequest round trip", zarn_bench::Around([&](long ops) {
           for (long i = 0; i < ops; ++i) {
             dev.Send();
             dev.arrivals().WaitFor(++dev_sent);
           }
         }),
         nullptr},
        1.3,
        {}}},
      "the stand-in's SendRequest to OnReceiveResponse, plus the one hand-off of the response "
      "to a looper thread that the device half makes",
      ops);
  const bool copies_met = request_copies <= 2 && response_copies <= 2;
  if (!copies_met) std::printf("copies: MISSED\n");
  return ratio_code != 0 || !copies_met ? 1 : 0;
}
