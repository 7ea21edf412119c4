// The cost of one application request through the device interface (SendDevRequest to
// OnReceiveDevResponse, through libzarn.so) against its floor, the bare round trip of the
// network stand-in (ZarnNetwork::SendRequest to OnReceiveResponse), with the fake service
// answering at once; the run ends with the ratio of the two.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_network/fake_service.h"
#include "zarn_network/zarn_network.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeService;

constexpr char kCgi[] = "/bench/echo";
constexpr char kBareAppId[] = "bench-bare";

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

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  long count_ = 0;
};

class BareCallback : public ZarnNetworkCallback {
 public:
  explicit BareCallback(Arrivals* arrivals) : arrivals_(arrivals) {}
  void OnReceiveResponse(unsigned int, int, const char*, unsigned int) override {
    arrivals_->Add();
  }
  void OnReceiveNotify(unsigned int, const char*, unsigned int) override {}
  void OnReceiveSyncMessage(unsigned int, const char*, unsigned int) override {}
  void OnAppSessionTimeout() override {}
  void OnUpdatePushTokenEnd(unsigned int, int, const char*, unsigned int, unsigned int) override {}
  void OnReportClientIDKeyValueEnd(unsigned int, int) override {}

 private:
  Arrivals* arrivals_;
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

const std::string& Body() {
  static const std::string body(256, 'b');
  return body;
}

void BM_BareRoundTrip(benchmark::State& state) {
  FakeService::Instance().Reset();
  FakeService::Instance().AnswerCgi(kBareAppId, kCgi, FakeReply::Response(Body()));
  Arrivals arrivals;
  BareCallback callback(&arrivals);
  ZarnNetwork* network = CreateZarnNetwork(kBareAppId);
  network->SetCallback(&callback);
  ZarnRequestInfo info{};
  info.cmdid = 2001;
  info.cgi = kCgi;
  info.body = Body().data();
  info.body_length = static_cast<unsigned int>(Body().size());
  info.flags = 2;
  info.crypto_algo = 1;
  long sent = 0;
  for (auto _ : state) {
    network->SendRequest(info);
    arrivals.WaitFor(++sent);
  }
  network->SetCallback(nullptr);
  DeleteZarnNetwork(network);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareRoundTrip)->UseRealTime()->Repetitions(5);

void BM_SendDevRequest(benchmark::State& state) {
  FakeService::Instance().Reset();
  FakeService::Instance().AnswerCgi("", kCgi, FakeReply::Response(Body()));
  std::string dir = (std::filesystem::temp_directory_path() / "zarn_bench_XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  Arrivals arrivals;
  DevCallback callback(&arrivals);
  ZarnDevInterface* dev = GetZarnDevInterface();
  dev->SetCallback(&callback);
  StartConfig config;
  config.set_filedir(dir);
  ZarnDevInitParameter param;
  param.set_start_conf(config.SerializeAsString());
  param.set_zarn_sn("bench-sn");
  dev->Init(param);
  ZarnDevRequest request;
  request.set_cmdid(2001);
  request.set_url(kCgi);
  request.set_crypto_algo(1);
  request.set_body(Body());
  long sent = 0;
  for (auto _ : state) {
    dev->SendDevRequest(request);
    arrivals.WaitFor(++sent);
  }
  dev->Uninit();
  DestroyZarnDevInterface(dev);
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendDevRequest)->UseRealTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  // The repetitions of the two run in random order, so that both meet the same load of the
  // machine; a later flag on the command line overrides this one.
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, interleave);
  return zarn_bench::RunWithRatio(static_cast<int>(args.size()), args.data(), "BM_SendDevRequest",
                                  "BM_BareRoundTrip", "SendDevRequest round trip / bare round trip",
                                  2.00);
}
