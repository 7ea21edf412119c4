// A short sequence of the device interface's operations, decoded from the input, against the
// fake service with replies the input scripts too: start, login, application requests and their
// cancels, pushes, connection events, logout, stop, destroy, in any order. Whatever the order,
// no callback arrives while the device is stopped but a login's or logout's answer that it is
// not started, on a thread of the library's after the call, and no cancelled application request
// reports.

#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/zarn_result_codes.h"
#include "fuzz/support/zarn_fuzz.h"
#include "qorv/executor.h"
#include "tests/support/dev_callback_recorder.h"
#include "tests/support/dev_login_replies.h"
#include "zarn_dev.pb.h"
#include "zarn_dev_api.pb.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_network/fake_service.h"
#include "zarndev/qorv/log_level.h"
#include "zarndev/zarn_dev_logic/zarn_dev_manager.h"

namespace {

using zarn_network::FakePushFilter;
using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;

constexpr unsigned int kLogoutCmdid = 3454;
constexpr char kAppCgi[] = "/device/fuzz";

enum class Call : std::uint8_t {
  kInit,
  kStartDevLogin,
  kSendDevRequest,
  kCancelDevRequest,
  kCancelAll,
  kLogout,
  kPush,
  kLonglink,
  kSessionTimeout,
  kReleaseHeld,
  kUninit,
  kDestroy,
  kMaxValue = kDestroy,
};

// Checks every callback against what the application did: none while stopped but the answer of
// a call that the device is not started, none for a cancelled request. Callbacks arrive on the
// device half's threads. Made on the thread that makes the calls.
class CheckingCallback : public zarn_test::DevCallbackRecorder {
 public:
  void SetStopped(bool stopped) { stopped_.store(stopped); }
  void Cancelled(unsigned int taskid) {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_.insert(taskid);
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_.clear();
  }

  void OnLonglinkStateChanged(int connected) override {
    CheckRunning();
    DevCallbackRecorder::OnLonglinkStateChanged(connected);
  }
  void OnReceiveDevResponse(unsigned int taskid, int errcode,
                            const ZarnDevResponse* response) override {
    CheckRunning();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ZARN_FUZZ_CHECK(cancelled_.count(taskid) == 0, "a cancelled request reported");
    }
    DevCallbackRecorder::OnReceiveDevResponse(taskid, errcode, response);
  }
  void OnDevLoginComplete(int code) override {
    CheckRunningOrNotStarted(code);
    DevCallbackRecorder::OnDevLoginComplete(code);
  }
  void OnDevLogoutComplete(int code) override {
    CheckRunningOrNotStarted(code);
    DevCallbackRecorder::OnDevLogoutComplete(code);
  }

 private:
  void CheckRunning() const {
    ZARN_FUZZ_CHECK(!stopped_.load(), "a callback after Uninit returned");
  }
  // A stopped device answers a login or logout on its looper, never inside the call.
  void CheckRunningOrNotStarted(int code) const {
    if (!stopped_.load()) return;
    ZARN_FUZZ_CHECK(code == kZarnDevErrNotStarted, "a callback after Uninit returned");
    ZARN_FUZZ_CHECK(std::this_thread::get_id() != caller_,
                    "a report inside the call that caused it");
  }

  std::atomic<bool> stopped_{true};
  const std::thread::id caller_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::set<unsigned int> cancelled_;
};

// The reply the input scripts for one request.
FakeReply Scripted(std::uint8_t kind, const std::string& success) {
  switch (kind % 5) {
    case 0:
      return FakeReply::Response(success);
    case 1:
      return FakeReply::Response(success).Early();
    case 2:
      return FakeReply::Response(success).Held();
    case 3:
      return FakeReply::Error(-8);
    default:
      return FakeReply::Garbage();
  }
}

std::string Success(unsigned int cmdid) {
  static const zarn_test::LoginReplyParts parts = zarn_test::SampleLoginParts();
  if (cmdid == kLogoutCmdid) {
    zarndev::ZarnDevLogoutResponse reply;
    reply.mutable_baseresponse()->set_ret(0);
    return reply.SerializeAsString();
  }
  if (cmdid == zarn_test::kAutoAuthCmdid || cmdid == zarn_test::kManualAuthCmdid ||
      cmdid == zarn_test::kBindIotCmdid) {
    return zarn_test::LoginReply(cmdid, 0, &parts);
  }
  return "app-reply";
}

void Settle() {
  FakeService::Instance().WaitIdle();
  qorv::get_default_executor()->get_looper()->wait_idle();
  if (qorv::executor* exec = ZarnDevManager::Instance()->executor()) {
    exec->get_looper()->wait_idle();
  }
}

ZarnDevInitParameter Parameters() {
  static const std::string dir = zarn_fuzz::ScratchDir() + "/device";
  return zarn_test::MakeDevInitParameter(dir);
}

}  // namespace

std::vector<std::string> zarn_fuzz::Seeds() {
  const auto call = [](Call c) { return static_cast<char>(c); };
  // Each call byte; a request's reply is scripted by the byte after the call that sends it. The
  // provider takes these from the end of the input, so each seed is written reversed.
  const auto reversed = [](std::string s) { return std::string(s.rbegin(), s.rend()); };
  return {
      reversed({call(Call::kInit), call(Call::kStartDevLogin), 0, call(Call::kSendDevRequest), 2,
                call(Call::kCancelDevRequest), call(Call::kReleaseHeld), call(Call::kLogout), 0,
                call(Call::kUninit)}),
      reversed({call(Call::kInit), call(Call::kSendDevRequest), 1, call(Call::kUninit),
                call(Call::kReleaseHeld), call(Call::kDestroy), call(Call::kInit),
                call(Call::kLonglink), call(Call::kPush)}),
      reversed({call(Call::kInit), call(Call::kStartDevLogin), 2, call(Call::kSessionTimeout),
                call(Call::kCancelAll), call(Call::kReleaseHeld), call(Call::kSendDevRequest), 0}),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CheckingCallback* const app = new CheckingCallback;
  // A reply racing a cancel legitimately meets a promise that is no longer pending, so this
  // target runs without the common check for a second settlement.
  static const bool unguarded = [] {
    qorv::log_level::reset();
    zarn_fuzz::InstallLogging(false);
    return true;
  }();
  (void)unguarded;
  FakeService& service = FakeService::Instance();
  service.Reset();
  FuzzedDataProvider provider(data, size);
  // Replies are taken from the input in the order the requests reach the service.
  std::mutex replies_mutex;
  std::vector<std::uint8_t> replies;
  service.AnswerOthers("", [&](const FakeRequest& request) {
    std::lock_guard<std::mutex> lock(replies_mutex);
    const std::uint8_t kind = replies.empty() ? 0 : replies.back();
    if (!replies.empty()) replies.pop_back();
    return Scripted(kind, Success(request.cmdid));
  });

  ZarnDevInterface* dev = GetZarnDevInterface();
  dev->SetCallback(app);
  bool inited = false;
  unsigned int last_taskid = 0;
  for (int calls = 0; calls < 24 && provider.remaining_bytes() > 0; ++calls) {
    const auto call = provider.ConsumeEnum<Call>();
    const auto script = [&] {
      std::lock_guard<std::mutex> lock(replies_mutex);
      replies.insert(replies.begin(), provider.ConsumeIntegral<std::uint8_t>());
    };
    switch (call) {
      case Call::kInit:
        app->SetStopped(false);
        dev->Init(Parameters());
        inited = true;
        break;
      case Call::kStartDevLogin:
        script();
        dev->StartDevLogin();
        break;
      case Call::kSendDevRequest: {
        script();
        ZarnDevRequest request;
        request.set_cmdid(2001);
        request.set_url(kAppCgi);
        request.set_body(provider.ConsumeBytesAsString(4));
        last_taskid = dev->SendDevRequest(request);
        break;
      }
      case Call::kCancelDevRequest:
        dev->CancelDevRequest(last_taskid);
        // Only now: a result whose report had begun before the cancel may still arrive.
        app->Cancelled(last_taskid);
        break;
      case Call::kCancelAll:
        dev->Cancel(ZarnDevCancelType_All);
        break;
      case Call::kLogout:
        script();
        dev->Logout();
        break;
      case Call::kPush:
        service.PushNotify("", 7, "push", FakePushFilter::kAll);
        service.PushSyncMessage("", 8, "sync", FakePushFilter::kAll);
        break;
      case Call::kLonglink:
        service.LonglinkConnected();
        break;
      case Call::kSessionTimeout:
        service.SessionTimeout("session");
        break;
      case Call::kReleaseHeld:
        service.ReleaseAllHeld();
        break;
      case Call::kUninit:
        dev->Uninit();
        app->SetStopped(true);
        zarn_fuzz::InstallLogging(false);
        inited = false;
        break;
      case Call::kDestroy:
        DestroyZarnDevInterface(dev);
        app->SetStopped(true);
        zarn_fuzz::InstallLogging(false);
        inited = false;
        dev = GetZarnDevInterface();
        dev->SetCallback(app);
        break;
    }
  }
  if (inited) {
    dev->Uninit();
    app->SetStopped(true);
    zarn_fuzz::InstallLogging(false);
  }
  // What the library still holds may try to report now.
  service.ReleaseAllHeld();
  service.LonglinkConnected();
  service.SessionTimeout("late");
  Settle();
  app->Forget();
  service.Reset();
  return 0;
}
