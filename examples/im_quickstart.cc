// The IM half in brief: start one application id, log in, send one text message and stop,
// against the fake service of the stand-ins (link zarn::zarn and zarn::standins).

#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include "zarn_fake_replies/fake_replies.h"
#include "zarn_im_interface/zarn_im_interface.h"
#include "zarn_network/fake_service.h"

constexpr int kPending = 1 << 30;
constexpr char kAppid[] = "quickstart-app";

// The SDK reports on threads of its own, after the call that caused the report has returned (but
// for the two IM reports that docs/using.md lists): each result is kept for main to wait on.
class Results : public ZarnImCallback {
 public:
  void OnImLoginComplete(int error) override { login = error; }
  void OnSendMsgResult(int error, const std::string&) override { text = error; }

  std::atomic<int> login{kPending};
  std::atomic<int> text{kPending};
};

int main() {
  // The fake service lets the client of kAppid log in and takes its text messages.
  zarn_network::FakeService& service = zarn_network::FakeService::Instance();
  service.Reset();
  zarn_fake_replies::AnswerImLogin(kAppid, 4200000002UL, "im_quickstart_user", "Quickstart");
  zarn_fake_replies::AnswerTextMessage(kAppid);

  // The IM half keeps its files (account, contacts) in a directory of the application's.
  std::string dir = (std::filesystem::temp_directory_path() / "zarn_im_XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;

  Results results;
  ZarnImInterface* im = CreateZarnImInterface(kAppid, kZarnImInterfaceVersion);
  if (im == nullptr) return 1;
  im->Init(dir);
  im->SetCallback(&results);
  im->Login();
  service.WaitUntil([&] { return results.login != kPending; });
  std::printf("login: %d, uin %lu\n", results.login.load(), im->GetRealUin());

  const std::string msgid = im->SendImTextMsg("zid_quickstart_lamp", "hello");
  service.WaitUntil([&] { return results.text != kPending; });
  std::printf("text message %s: %d\n", msgid.c_str(), results.text.load());

  im->Uninit();
  DestroyZarnImInterface(im);
  std::filesystem::remove_all(dir);
  return results.login == 0 && results.text == 0 ? 0 : 1;
}
