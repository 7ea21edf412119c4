// Both halves of libzarn.so as an application uses them, against the network stand-in's fake
// service. The device half: start, log in, relay one request of the application's own, watch the
// long-lived connection, log in again after a session time-out, log out and stop. The IM half,
// for one application id: start, log in, download the contacts, receive a pushed message, send a
// text message, create and hang up a voice-call room, upload an avatar, log out and stop. Every
// callback is printed as it arrives.

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_fake_replies/fake_replies.h"
#include "zarn_im_interface/zarn_im_interface.h"
#include "zarn_im_interface/zarn_im_voip_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;

constexpr char kEchoCgi[] = "/demo/echo";

constexpr char kImAppid[] = "demo-app";
constexpr unsigned long kImUin = 4200000001UL;
constexpr char kBinder[] = "zid_demo_lamp";

// Prints the callbacks of one half and lets the demo wait for the next one.
class CallPrinter {
 public:
  // Waits until `count` callbacks have arrived in all; false after ten seconds.
  bool WaitFor(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ >= count; });
  }

 protected:
  template <typename... Args>
  void Print(const char* format, Args... args) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::printf("  <- ");
    std::printf(format, args...);
    std::fflush(stdout);
    ++calls_;
    arrived_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  int calls_ = 0;
};

class PrintingDevCallback : public ZarnDevCallback, public CallPrinter {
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
};

class PrintingImCallback : public ZarnImCallback, public CallPrinter {
 public:
  void OnImLoginComplete(int error) override { Print("OnImLoginComplete(error = %d)\n", error); }
  void OnSendMsgResult(int error, const std::string& client_msgid) override {
    Print("OnSendMsgResult(error = %d, client_msgid = %s)\n", error, client_msgid.c_str());
  }
  void OnCreateImVoipRoom(int error, unsigned long roomid, const std::string& groupid) override {
    Print("OnCreateImVoipRoom(error = %d, roomid = %lu, groupid = %s)\n", error, roomid,
          groupid.c_str());
  }
  void OnHandupVoipComplete(int error, const std::string& binder_zarnim_id) override {
    Print("OnHandupVoipComplete(error = %d, binder = %s)\n", error, binder_zarnim_id.c_str());
  }
  void OnAvatarUpdate(int error, const std::string& url) override {
    Print("OnAvatarUpdate(error = %d, url = %s)\n", error, url.c_str());
  }
  void OnLogoutComplete(int error) override { Print("OnLogoutComplete(error = %d)\n", error); }
  void OnContactUpdate(int type, const std::string& zarnim_id, const std::string&) override {
    Print("OnContactUpdate(type = %d, zarnim_id = %s)\n", type, zarnim_id.c_str());
  }
  void OnInitContactsComplete(int error) override {
    Print("OnInitContactsComplete(error = %d)\n", error);
  }
  void OnReceiveAppMessage(unsigned int cmdid, const ImAppMessage& message) override {
    Print("OnReceiveAppMessage(cmdid = %u, msgid = %lu, body = \"%s\")\n", cmdid,
          static_cast<unsigned long>(message.msgid()), message.body().c_str());
  }
};

// The device logs in as kBinder; the application's own request is echoed.
void InstallDevReplies() {
  zarn_fake_replies::AnswerDeviceLogin(kBinder);
  FakeService::Instance().AnswerCgi("", kEchoCgi, [](const FakeRequest& request) {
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

// What the service answers the IM client of kImAppid; its logout sends nothing.
void InstallImReplies() {
  zarn_fake_replies::AnswerImLogin(kImAppid, kImUin, "im_demo_user", "Demo User");
  zarn_fake_replies::AnswerContactDownload(kImAppid, {"zid_demo_lamp", "zid_demo_plug"});
  zarn_fake_replies::AnswerTextMessage(kImAppid);
  zarn_fake_replies::AnswerVoipRoom(kImAppid, 4242, "demo-group");
  zarn_fake_replies::AnswerAvatarUpload(kImAppid, "http://avatar.example/demo.jpg");
}

void Step(const char* what) { std::printf("%s\n", what); }

bool RunDeviceHalf(const std::string& file_dir) {
  FakeService& service = FakeService::Instance();
  PrintingDevCallback callback;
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
  return ok;
}

// Rooms come through the voice-call facade; their reports reach every registered callback, the
// full facade's among them, which has heard `heard` callbacks so far.
bool CreateAndHangUpRoom(PrintingImCallback& callback, int heard) {
  ZarnImVoipInterface* voip = CreateZarnImVoipInterface(kImAppid, kZarnImVoipInterfaceVersion);
  if (voip == nullptr) return false;
  Step("CreateImVoipRoom");
  voip->CreateImVoipRoom(kBinder);
  bool ok = callback.WaitFor(heard + 1);
  Step("HangupImVoip");
  voip->HangupImVoip(kBinder, 0, "demo-group");
  ok = ok && callback.WaitFor(heard + 2);
  DestroyZarnImVoipInterface(voip);
  return ok;
}

bool RunImHalf(const std::string& file_dir) {
  PrintingImCallback callback;
  ZarnImInterface* im = CreateZarnImInterface(kImAppid, kZarnImInterfaceVersion);
  if (im == nullptr) return false;
  Step("Init: the IM half of application id demo-app starts in the same directory");
  im->Init(file_dir);
  im->SetCallback(&callback);

  int expected = 0;
  bool ok = true;
  Step("Login");
  im->Login();
  ok = ok && callback.WaitFor(++expected);
  // The profile is fetched after the login has been reported.
  zarnim::UserProfileInfo profile;
  ok = ok && FakeService::Instance().WaitUntil([&] {
    return profile.ParseFromString(im->GetImProfile()) && !profile.nickname().empty();
  });
  std::printf("  uin = %lu, nickname = %s\n", im->GetRealUin(), profile.nickname().c_str());

  Step("InitImContact: the contact download");
  im->InitImContact();
  expected += 3;  // two contacts, then the end of the download
  ok = ok && callback.WaitFor(expected);

  Step("The service pushes an IoT message for this application");
  zarn_fake_replies::PushIotMessage(kImAppid, kImUin, 9001, "lamp is on");
  ok = ok && callback.WaitFor(++expected);

  Step("SendImTextMsg");
  const std::string msgid = im->SendImTextMsg(kBinder, "hello from the demo");
  ok = ok && callback.WaitFor(++expected);
  std::printf("  SendImTextMsg returned %s\n", msgid.c_str());

  ok = ok && CreateAndHangUpRoom(callback, expected);
  expected += 2;

  Step("UploadImAvatarFile: 100,000 bytes, two chunks");
  const std::string avatar = file_dir + "/avatar.jpg";
  std::ofstream(avatar, std::ios::binary) << std::string(100000, 'a');
  im->UploadImAvatarFile(avatar);
  ok = ok && callback.WaitFor(++expected);

  Step("Logout");
  im->Logout();
  ok = ok && callback.WaitFor(++expected);

  Step("Uninit");
  im->Uninit();
  DestroyZarnImInterface(im);
  return ok;
}

}  // namespace

int main() {
  std::string file_dir = (std::filesystem::temp_directory_path() / "zarn_demo_XXXXXX").string();
  if (mkdtemp(file_dir.data()) == nullptr) return 1;
  FakeService& service = FakeService::Instance();
  service.Reset();
  InstallDevReplies();
  InstallImReplies();

  bool ok = RunDeviceHalf(file_dir);
  ok = RunImHalf(file_dir) && ok;
  std::filesystem::remove_all(file_dir);
  if (!ok) std::printf("a callback did not arrive\n");
  return ok ? 0 : 1;
}
