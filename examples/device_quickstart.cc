// The device half in brief: start, log in, relay one request of the application's own and stop,
// against the fake service of the stand-ins (link zarn::zarn and zarn::standins).

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_fake_replies/fake_replies.h"
#include "zarn_network/fake_service.h"

constexpr int kPending = 1 << 30;
constexpr char kEchoCgi[] = "/quickstart/echo";

// The SDK reports on threads of its own, after the call that caused the report has returned: each
// result is kept for main to wait on.
class Results : public ZarnDevCallback {
 public:
  void OnDevLoginComplete(int code) override { login = code; }
  void OnReceiveDevResponse(unsigned int, int errcode, const ZarnDevResponse* reply) override {
    if (reply != nullptr) std::printf("reply: %s\n", reply->body().c_str());
    request = errcode;
  }
  void OnLonglinkStateChanged(int) override {}
  void OnDevLogoutComplete(int) override {}

  std::atomic<int> login{kPending};
  std::atomic<int> request{kPending};
};

int main() {
  // The fake service lets the device log in, and echoes the application's own CGI.
  zarn_network::FakeService& service = zarn_network::FakeService::Instance();
  service.Reset();
  zarn_fake_replies::AnswerDeviceLogin("zid_quickstart_lamp");
  service.AnswerCgi("", kEchoCgi, [](const zarn_network::FakeRequest& request) {
    return zarn_network::FakeReply::Response("echo of " + request.body);
  });

  // The device half keeps its files in a directory of its own.
  std::string dir = (std::filesystem::temp_directory_path() / "zarn_device_XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  StartConfig config;
  config.set_filedir(dir);
  ZarnDevInitParameter param;
  param.set_start_conf(config.SerializeAsString());
  param.set_zarn_product_id(1001);
  param.set_zarn_sn("quickstart-sn-0001");
  param.set_zarn_token("quickstart-token");
  param.set_device_auth_type(1);
  param.set_device_signature_version(1);
  param.set_device_signature_timestamp(1700000000);
  param.set_device_signature("cXVpY2tzdGFydC1zaWduYXR1cmU=");  // Base64 of the signature

  Results results;
  ZarnDevInterface* dev = GetZarnDevInterface();
  dev->SetCallback(&results);
  dev->Init(param);
  dev->StartDevLogin();
  service.WaitUntil([&] { return results.login != kPending; });
  std::printf("login: %d, zarn id %s\n", results.login.load(), dev->GetZarnId().c_str());

  ZarnDevRequest request;
  request.set_cmdid(2001);
  request.set_url(kEchoCgi);
  request.set_crypto_algo(1);
  request.set_body("hello");
  dev->SendDevRequest(request);
  service.WaitUntil([&] { return results.request != kPending; });
  std::printf("request: %d\n", results.request.load());

  dev->Uninit();
  DestroyZarnDevInterface(dev);
  std::filesystem::remove_all(dir);
  return results.login == 0 && results.request == 0 ? 0 : 1;
}
