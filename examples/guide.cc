// The tasks of docs/guide.md, one function each, run in order against the fake service of the
// stand-ins (link zarn::zarn and zarn::standins). The guide quotes the parts between the
// "[START name]" and "[END name]" lines; each task checks its result, and the program exits 1 on
// the first that fails.

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_fake_replies/fake_replies.h"
#include "zarn_im_interface/zarn_im_interface.h"
#include "zarn_im_interface/zarn_im_voip_interface.h"
#include "zarn_network/fake_service.h"

namespace {

constexpr int kPending = 1 << 30;
// [START constants]
constexpr char kEchoCgi[] = "/guide/echo";  // server paths of the application's own
constexpr char kSlowCgi[] = "/guide/slow";
constexpr char kAppid[] = "guide-app";
constexpr unsigned long kUin = 4200000003UL;
constexpr char kFriend[] = "zid_guide_kettle";
constexpr char kAvatarUrl[] = "https://avatars.guide.invalid/own.jpg";
constexpr char kAsker[] = "zid_guide_neighbour";
// [END constants]

// The SDK reports on threads of its own, after the call that caused the report has returned (but
// for the two IM reports that docs/using.md lists, which come inside their call): the callbacks
// keep what they hear under a mutex, which no call is made under, and the application waits for it
// with a bound.
class Reports {
 public:
  bool Wait(const std::function<bool()>& arrived) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), arrived);
  }

 protected:
  void Keep(const std::function<void()>& write) {
    std::lock_guard<std::mutex> lock(mutex_);
    write();
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

class DeviceReports : public ZarnDevCallback, public Reports {
 public:
  void OnDevLoginComplete(int code) override {
    Keep([&] { login = code; });
  }
  // [START device-response]
  // `response` is null on a transport error, and valid only during the call: keep its bytes.
  void OnReceiveDevResponse(unsigned int taskid, int errcode,
                            const ZarnDevResponse* response) override {
    const std::string body = response != nullptr ? response->body() : "";
    Keep([&] { responses.push_back({taskid, errcode, body}); });
  }
  // [END device-response]
  void OnLonglinkStateChanged(int) override {}
  void OnDevLogoutComplete(int) override {}

  struct Response {
    unsigned int taskid;
    int errcode;
    std::string body;
  };
  int login = kPending;
  std::vector<Response> responses;
};

class ImReports : public ZarnImCallback, public Reports {
 public:
  void OnImLoginComplete(int error) override {
    Keep([&] { login = error; });
  }
  // [START on-contact-update]
  // type: 1 added, 2 changed, 3 deleted. contact: a serialised zarnim::Contact.
  void OnContactUpdate(int type, const std::string& zarnim_id,
                       const std::string& contact) override {
    zarnim::Contact parsed;
    if (!parsed.ParseFromString(contact)) return;
    Keep([&] { updates.push_back(std::to_string(type) + " " + zarnim_id); });
  }
  void OnInitContactsComplete(int error) override {
    Keep([&] { contacts_done = error; });
  }
  // [END on-contact-update]
  void OnSendMsgResult(int error, const std::string& client_msgid) override {
    Keep([&] { sent[client_msgid] = error; });
  }
  void OnUpdateContactAlias(int error, const std::string&, const std::string&) override {
    Keep([&] { alias = error; });
  }
  // [START on-friend-request]
  // request: a serialised zarnim::VerifyUserRequestData, stored until it is answered.
  void OnContactVerifyRequestUpdate(const std::string& zarnim_id, const std::string&) override {
    Keep([&] { friend_requests.push_back(zarnim_id); });
  }
  void OnHandleContactVerifyRequestComplete(const std::string& zarnim_id, int error) override {
    Keep([&] { answered[zarnim_id] = error; });
  }
  // [END on-friend-request]
  void OnAvatarUpdate(int error, const std::string& url) override {
    Keep([&] { avatar = error, avatar_url = url; });
  }

  int login = kPending;
  int contacts_done = kPending;
  std::vector<std::string> updates;
  std::map<std::string, int> sent;
  int alias = kPending;
  std::vector<std::string> friend_requests;
  std::map<std::string, int> answered;
  int avatar = kPending;
  std::string avatar_url;
};

class RoomReports : public ZarnImVoipCallback, public Reports {
 public:
  void OnCreateImVoipRoom(int error, unsigned long roomid, const std::string& groupid) override {
    Keep([&] { created = error, room = roomid, group = groupid; });
  }
  void OnHandupVoipComplete(int error, const std::string&) override {
    Keep([&] { hung_up = error; });
  }

  int created = kPending;
  unsigned long room = 0;
  std::string group;
  int hung_up = kPending;
};

bool Check(bool ok, const char* task) {
  std::printf("%s: %s\n", task, ok ? "ok" : "FAILED");
  return ok;
}

// [START start-parameters]
ZarnDevInitParameter MakeStartParameters(const std::string& dir) {
  StartConfig config;
  config.set_filedir(dir);  // absolute: the device's files go below it
  ZarnDevInitParameter param;
  param.set_start_conf(config.SerializeAsString());
  param.set_zarn_sn("guide-sn-0001");  // names the device's directory and the device
  param.set_zarn_product_id(1001);
  param.set_zarn_token("guide-token");
  param.set_device_auth_type(1);
  param.set_device_signature_version(1);
  param.set_device_signature_timestamp(1700000000);
  param.set_device_signature("Z3VpZGUtc2lnbmF0dXJl");  // Base64
  return param;
}
// [END start-parameters]

bool StartLogging(ZarnDevInterface* dev, const std::string& dir) {
  // [START logging]
  dev->InitLog(dir + "/zarn.log", 1);  // operation traces (1) and above, of both halves
  // [END logging]
  return Check(true, "logging");
}

bool DeviceLogin(ZarnDevInterface* dev, DeviceReports& reports, const std::string& dir) {
  // [START device-login]
  dev->SetCallback(&reports);
  dev->Init(MakeStartParameters(dir));
  dev->StartDevLogin();
  reports.Wait([&] { return reports.login != kPending; });
  std::printf("device logged in as %s\n", dev->GetZarnId().c_str());
  // [END device-login]
  return Check(reports.login == 0 && dev->GetZarnId() == "zid_guide_lamp", "device login");
}

bool DeviceRequest(ZarnDevInterface* dev, DeviceReports& reports) {
  // [START device-request]
  ZarnDevRequest request;
  request.set_cmdid(2001);
  request.set_url(kEchoCgi);
  request.set_crypto_algo(1);
  request.set_body("hello");
  const unsigned int taskid = dev->SendDevRequest(request);  // 0: not sent, no report follows
  reports.Wait([&] { return !reports.responses.empty(); });
  // [END device-request]
  return Check(taskid != 0 && reports.responses.size() == 1 &&
                   reports.responses[0].taskid == taskid && reports.responses[0].errcode == 0 &&
                   reports.responses[0].body == "echo of hello",
               "device request");
}

bool DeviceCancel(ZarnDevInterface* dev, DeviceReports& reports) {
  ZarnDevRequest request;
  request.set_cmdid(2002);
  request.set_url(kSlowCgi);
  request.set_crypto_algo(1);
  // [START device-cancel]
  const unsigned int taskid = dev->SendDevRequest(request);
  dev->CancelDevRequest(taskid);  // from now on, no OnReceiveDevResponse for taskid
  // [END device-cancel]
  zarn_network::FakeService& service = zarn_network::FakeService::Instance();
  service.ReleaseAllHeld();
  service.WaitIdle();
  return Check(taskid != 0 && reports.Wait([&] { return reports.responses.size() == 1; }),
               "device cancel");
}

bool ImLogin(ZarnImInterface* im, ImReports& reports, const std::string& dir) {
  // [START im-login]
  im->Init(dir);  // absolute; the id's files go in dir + "/zarnim_cache/" + appid
  im->SetCallback(&reports);
  im->Login();
  reports.Wait([&] { return reports.login != kPending; });
  std::printf("IM logged in as uin %lu\n", im->GetRealUin());
  // [END im-login]
  return Check(reports.login == 0 && im->GetRealUin() == kUin, "IM login");
}

bool DownloadContacts(ZarnImInterface* im, ImReports& reports) {
  // [START contact-download]
  im->InitImContact();  // OnContactUpdate for each contact, then OnInitContactsComplete
  reports.Wait([&] { return reports.contacts_done != kPending; });
  std::vector<std::string> ids;
  for (const std::string& bytes : im->GetAllImContact()) {  // at most 5,000
    zarnim::Contact contact;
    if (contact.ParseFromString(bytes)) ids.push_back(contact.zarnimid());
  }
  // [END contact-download]
  return Check(reports.contacts_done == 0 && ids.size() == 2 && reports.updates.size() == 2 &&
                   reports.updates[0] == "1 zid_guide_kettle",
               "contact download");
}

bool SendText(ZarnImInterface* im, ImReports& reports) {
  // [START text-message]
  const std::string msgid = im->SendImTextMsg(kFriend, "the water is hot");
  // "" means nothing was queued (the object is not started) and nothing is reported
  reports.Wait([&] { return reports.sent.count(msgid) != 0; });
  // [END text-message]
  return Check(!msgid.empty() && reports.sent[msgid] == 0, "text message");
}

bool SetAlias(ZarnImInterface* im, ImReports& reports) {
  // [START alias]
  im->UpdateContactAlias(kFriend, "Kettle");
  reports.Wait([&] { return reports.alias != kPending; });
  zarnim::Contact contact;
  contact.ParseFromString(im->GetContactByZarnimId(kFriend));  // "" when not stored
  // [END alias]
  return Check(reports.alias == 0 && contact.remark() == "Kettle", "alias");
}

bool AnswerFriendRequest(ZarnImInterface* im, ImReports& reports) {
  // [START push-friend-request]
  zarn_fake_replies::PushFriendRequest(kAppid, kUin, kAsker, "Neighbour", "guide-ticket",
                                       "May I use the kettle?");
  // [END push-friend-request]
  // [START friend-verification]
  reports.Wait([&] { return !reports.friend_requests.empty(); });
  for (const std::string& bytes : im->GetAllUnVerifyRequests()) {
    zarnim::VerifyUserRequestData request;
    if (request.ParseFromString(bytes)) im->AcceptImFriendRequest(request.zarnimid(), true);
  }
  reports.Wait([&] { return reports.answered.count(kAsker) != 0; });
  // A request that is not stored is answered at once, on this thread, with -1.
  im->AcceptImFriendRequest("zid_guide_stranger", true);
  // [END friend-verification]
  const bool stranger = reports.Wait([&] { return reports.answered.count("zid_guide_stranger"); });
  return Check(stranger && reports.answered[kAsker] == 0 &&
                   reports.answered["zid_guide_stranger"] == -1 &&
                   im->GetAllUnVerifyRequests().empty(),
               "friend verification");
}

bool UploadAvatar(ZarnImInterface* im, ImReports& reports, const std::string& dir) {
  const std::string path = dir + "/own.jpg";
  std::ofstream(path) << std::string(20000, 'j');
  // [START avatar]
  im->UploadImAvatarFile(path);  // a regular file below 2 GiB
  reports.Wait([&] { return reports.avatar != kPending; });
  // [END avatar]
  return Check(reports.avatar == 0 && reports.avatar_url == kAvatarUrl, "avatar");
}

bool VoiceCallRoom() {
  // [START voip-room]
  RoomReports rooms;
  ZarnImVoipInterface* voip = CreateZarnImVoipInterface(kAppid, kZarnImVoipInterfaceVersion);
  if (voip == nullptr) return false;
  voip->SetCallback(&rooms);
  voip->CreateImVoipRoom(kFriend);
  rooms.Wait([&] { return rooms.created != kPending; });
  voip->HangupImVoip(kFriend, 0, rooms.group);
  rooms.Wait([&] { return rooms.hung_up != kPending; });
  DestroyZarnImVoipInterface(voip);
  // [END voip-room]
  return Check(rooms.created == 0 && rooms.room == 77 && rooms.hung_up == 0, "voice-call room");
}

void Stop(ZarnDevInterface* dev, ZarnImInterface* im) {
  // [START stop]
  im->Uninit();  // no report runs or follows once this returns
  DestroyZarnImInterface(im);
  dev->Uninit();
  DestroyZarnDevInterface(dev);
  // [END stop]
}

// [START set-up]
// What the fake service answers in place of a server.
void ArrangeService() {
  zarn_network::FakeService& service = zarn_network::FakeService::Instance();
  service.Reset();
  zarn_fake_replies::AnswerDeviceLogin("zid_guide_lamp");
  // The application's own paths, on the device half (""): the reply's bytes reach the
  // callback as response->body(); the slow one is held, so the cancel comes first.
  service.AnswerCgi("", kEchoCgi, [](const zarn_network::FakeRequest& request) {
    return zarn_network::FakeReply::Response("echo of " + request.body);
  });
  service.AnswerCgi("", kSlowCgi, zarn_network::FakeReply::Response("too late").Held());
  zarn_fake_replies::AnswerImLogin(kAppid, kUin, "zid_guide_user", "Guide");
  zarn_fake_replies::AnswerContactDownload(kAppid, {kFriend, "zid_guide_toaster"});
  zarn_fake_replies::AnswerTextMessage(kAppid);
  zarn_fake_replies::AnswerAvatarUpload(kAppid, kAvatarUrl);
  zarn_fake_replies::AnswerVoipRoom(kAppid, 77, "guide-group");
  zarn_fake_replies::AnswerFriendAccept(kAppid);
  // An alias change's reply carries only its code: an empty reply reads as 0.
  service.AnswerOthers(kAppid, [](const zarn_network::FakeRequest&) {
    return zarn_network::FakeReply::Response("");
  });
}
// [END set-up]

}  // namespace

int main() {
  ArrangeService();
  std::string dir = (std::filesystem::temp_directory_path() / "zarn_guide_XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;

  DeviceReports device_reports;
  ImReports im_reports;
  ZarnDevInterface* dev = GetZarnDevInterface();
  ZarnImInterface* im = CreateZarnImInterface(kAppid, kZarnImInterfaceVersion);
  const bool ok = dev != nullptr && im != nullptr && StartLogging(dev, dir) &&
                  DeviceLogin(dev, device_reports, dir) && DeviceRequest(dev, device_reports) &&
                  DeviceCancel(dev, device_reports) && ImLogin(im, im_reports, dir) &&
                  DownloadContacts(im, im_reports) && SendText(im, im_reports) &&
                  SetAlias(im, im_reports) && AnswerFriendRequest(im, im_reports) &&
                  UploadAvatar(im, im_reports, dir) && VoiceCallRoom();
  if (dev != nullptr && im != nullptr) Stop(dev, im);
  std::error_code no_log;
  const bool logged = std::filesystem::file_size(dir + "/zarn.log", no_log) > 0;
  std::filesystem::remove_all(dir);
  return Check(ok && logged, "all tasks") ? 0 : 1;
}
