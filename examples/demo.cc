// The device half of libzarn.so as an application uses it, against the network stand-in's fake
// service: start, log in, relay one request of the application's own, watch the long-lived
// connection, log in again after a session time-out, log out and stop. Every callback is
// printed as it arrives.

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "zarn_dev.pb.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;

constexpr unsigned int kManualLoginCmdid = 3474;
constexpr unsigned int kBindIotCmdid = 3081;
constexpr unsigned int kLogoutCmdid = 3454;
constexpr char kEchoCgi[] = "/demo/echo";

// Prints each callback and lets the demo wait for the next one.
class PrintingCallback : public ZarnDevCallback {
 public:
  void OnLonglinkStateChanged(int connected) override {
    Print("OnLonglinkStateChanged(connected = %d)\n", connected);
  }
  void OnReceiveDevResponse(unsigned int taskid, int errcode,
                            const ZarnDevResponse* response) override {
    Print("OnReceiveDevResponse(taskid = %u, errcode = %d, body = \"%s\")\n", taskid, errcode,
          response != nullptr ? response->body().c_str() : "");
  }
  void OnDevLoginComplete(int code) override { Print("OnDevLoginComplete(code = %d)\n", code); }
  void OnDevLogoutComplete(int code) override { Print("OnDevLogoutComplete(code = %d)\n", code); }

  // Waits until `count` callbacks have arrived in all; false after ten seconds.
  bool WaitFor(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ >= count; });
  }

 private:
  template <typename... Args>
  void Print(const char* format, Args... args) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::printf("  <- ");
    std::printf(format, args...);
    std::fflush(stdout);
    ++calls_;
    arrived_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  int calls_ = 0;
};

// What the service tells a device that logged in.
void FillLogin(zarndev::AuthSectResponse* auth, zarndev::AcctSectResponse* acct) {
  auth->set_autoauthkey("auto-auth-key");
  auth->set_genskeysvrrdmkey("server-random-key");
  auth->set_uin(100200300);
  auth->set_serverid("server-id");
  auth->set_thirdtoken("device-token");
  acct->set_username("zid_demo_lamp");
  acct->set_nickname("Demo Lamp");
}

void InstallReplies(FakeService& service) {
  // A new device has no saved key yet: it logs in by binding itself with its signature.
  zarndev::ZarnDevBindIotDeviceResponse bind;
  bind.mutable_baseresponse()->set_ret(0);
  FillLogin(bind.mutable_authsectresponse(), bind.mutable_acctsectresponse());
  service.AnswerCmdid("", kBindIotCmdid, FakeReply::Response(bind.SerializeAsString()));
  // With the key the binding saved, later logins are manual logins.
  zarndev::ZarnDevManualAuthResponse manual;
  manual.mutable_baseresponse()->set_ret(0);
  FillLogin(manual.mutable_unifyauthresponse()->mutable_authsectresp(),
            manual.mutable_unifyauthresponse()->mutable_acctsectresp());
  service.AnswerCmdid("", kManualLoginCmdid, FakeReply::Response(manual.SerializeAsString()));
  zarndev::ZarnDevLogoutResponse logout;
  logout.mutable_baseresponse()->set_ret(0);
  service.AnswerCmdid("", kLogoutCmdid, FakeReply::Response(logout.SerializeAsString()));
  // The application's own request is echoed.
  service.AnswerCgi("", kEchoCgi, [](const FakeRequest& request) {
    return FakeReply::Response("echo of " + request.body);
  });
}

ZarnDevInitParameter StartParameters(const std::string& file_dir) {
  StartConfig config;
  config.set_filedir(file_dir);
  ZarnDevInitParameter param;
  param.set_start_conf(config.SerializeAsString());
  param.set_zarn_product_id(1001);
  param.set_zarn_sn("demo-sn-0001");
  param.set_zarn_token("demo-token");
  param.set_device_auth_type(1);
  param.set_device_signature_version(1);
  param.set_device_signature_timestamp(1700000000);
  param.set_device_signature("ZGVtby1zaWduYXR1cmU=");  // Base64 of "demo-signature"
  return param;
}

void Step(const char* what) { std::printf("%s\n", what); }

}  // namespace

int main() {
  std::string file_dir = (std::filesystem::temp_directory_path() / "zarn_demo_XXXXXX").string();
  if (mkdtemp(file_dir.data()) == nullptr) return 1;
  FakeService& service = FakeService::Instance();
  service.Reset();
  InstallReplies(service);

  PrintingCallback callback;
  ZarnDevInterface* dev = GetZarnDevInterface();
  dev->SetCallback(&callback);
  Step("Init: the device half starts in a temporary directory");
  dev->Init(StartParameters(file_dir));

  int expected = 0;
  bool ok = true;
  Step("StartDevLogin");
  dev->StartDevLogin();
  ok = ok && callback.WaitFor(++expected);
  std::printf("  zarn id = %s, account state = %u\n", dev->GetZarnId().c_str(),
              dev->GetAccountState());

  ZarnDevRequest request;
  request.set_cmdid(2001);
  request.set_url(kEchoCgi);
  request.set_crypto_algo(1);
  request.set_body("hello");
  Step("SendDevRequest");
  const unsigned int taskid = dev->SendDevRequest(request);
  ok = ok && callback.WaitFor(++expected);
  std::printf("  SendDevRequest returned taskid = %u\n", taskid);

  Step("The long-lived connection comes up");
  service.LonglinkConnected();
  ok = ok && callback.WaitFor(++expected);

  Step("The session times out: the device logs in again");
  service.SessionTimeout("");
  ok = ok && callback.WaitFor(++expected);

  Step("Logout");
  dev->Logout();
  ok = ok && callback.WaitFor(++expected);

  Step("Uninit");
  dev->Uninit();
  DestroyZarnDevInterface(dev);
  std::filesystem::remove_all(file_dir);
  if (!ok) std::printf("a callback did not arrive\n");
  return ok ? 0 : 1;
}
