// The friend-verification XML of an added message (type 13) in a sync page, through the sync
// handler's command path to the contact manager and a private "main.sqlite".

#include <tinyxml2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/zarn_work_gate.h"
#include "fuzz/support/zarn_fuzz.h"
#include "qorv/singleton.h"
#include "zarn_im.pb.h"
#include "zarn_im_api.pb.h"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_network.h"
#include "zarnim/zarn_im_logic/im_run_context.h"
#include "zarnim/zarn_im_logic/im_sync_handler.h"
#include "zarnim/zarn_im_logic/im_sync_receiver.h"
#include "zarnim/zarn_im_storage/zarn_im_contact.h"
#include "zarnim/zarn_im_storage/zarn_im_db_manager.h"

namespace {

// Counts the raw messages handed upwards; every added message is one.
class Receiver : public ImSyncReceiver {
 public:
  void onReceiveImMessage(unsigned int, const std::string&) override { ++raw; }
  void onReceiveCertainMessage(unsigned int, const ParsedImAppMessage&) override { ++parsed; }
  int raw = 0;
  int parsed = 0;
};

// The reports of stored requests: (sender, request as stored).
struct Requests {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> told;
};

ZarnImdbManager* Db() { return qorv::singleton<ZarnImdbManager>::instance(); }

// The sync handler of one application id over a contact manager and database in the scratch
// directory. Made once per process and never destroyed.
struct Harness {
  Harness()
      : account(zarn_fuzz::ScratchDir() + "/im_account.ini"),
        network("wx-im-verify"),
        db_path(zarn_fuzz::ScratchDir() + "/main.sqlite") {
    ZARN_FUZZ_CHECK(Db()->initDb(db_path), "database not opened");
    ZarnImContact::Reports reports;
    reports.contact_verify_request_update = [this](const std::string& id, const std::string& r) {
      std::lock_guard<std::mutex> lock(requests.mutex);
      requests.told.emplace_back(id, r);
    };
    contact = std::make_unique<ZarnImContact>(&network, &account, db_path, reports);
    context.appid = "wx-im-verify";
    context.account = &account;
    context.contact = contact.get();
    context.receiver = &receiver;
    context.gate = std::make_shared<ZarnWorkGate>();
    handler = std::make_unique<IMSyncHandler>(context);
  }

  ImAccount account;
  ImNetwork network;
  std::string db_path;
  Requests requests;
  Receiver receiver;
  std::unique_ptr<ZarnImContact> contact;
  ImRunContext context;
  std::unique_ptr<IMSyncHandler> handler;
};

Harness& Instance() {
  static Harness* const harness = new Harness;
  return *harness;
}

std::string Attribute(const tinyxml2::XMLElement* root, const char* name) {
  const char* value = root->Attribute(name);
  return value != nullptr ? value : "";
}

unsigned int Number(const tinyxml2::XMLElement* root, const char* name) {
  const char* value = root->Attribute(name);
  return value != nullptr ? static_cast<unsigned int>(std::strtol(value, nullptr, 10)) : 0;
}

}  // namespace

std::vector<std::string> zarn_fuzz::Seeds() {
  return {
      "",
      "<msg fromusername=\"im-a\" ticket=\"t-1\" opcode=\"2\" scene=\"30\" fromnickname=\"A\" "
      "smallheadimgurl=\"s\" bigheadimgurl=\"b\" content=\"hello\"/>",
      "<msg fromusername=\"im-b\" ticket=\"t-2\"></msg>",
      "<msg fromusername=\"im-c\" ticket=\"t-3\" opcode=\" -7x\" scene=\"99999999999\"/>",
      "<msg fromusername=\"im-d\"/>",
      "<msg ticket=\"t-4\"/>",
      "<other fromusername=\"im-e\" ticket=\"t-5\"/>",
      "<msg fromusername=\"&lt;&amp;&#x41;\" ticket=\"t&#0;\"",
      "<?xml version=\"1.0\"?><!-- c --><msg fromusername=\"im-f\" ticket=\"t-6\"/><msg/>",
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& harness = Instance();
  const std::string xml = zarn_fuzz::Bytes(data, size);
  zarn::AddMsgCmd command;
  command.set_msgtype(13);
  command.set_fromusername("system");
  command.set_content(xml);
  ImApiSyncResponse page;
  ImApiCmdItem* item = page.add_cmdlist();
  item->set_cmdid(1);
  item->set_cmdbuf(command.SerializeAsString());
  harness.receiver = Receiver();
  {
    std::lock_guard<std::mutex> lock(harness.requests.mutex);
    harness.requests.told.clear();
  }

  ZARN_FUZZ_CHECK(harness.handler->handleCmdList(page.cmdlist()), "the handler stopped");
  ZARN_FUZZ_CHECK(harness.receiver.raw == 1 && harness.receiver.parsed == 0,
                  "reported " + std::to_string(harness.receiver.raw) + " raw and " +
                      std::to_string(harness.receiver.parsed) + " parsed messages");

  // An independent reading: a request is stored only from a "msg" root with sender and ticket.
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  const tinyxml2::XMLElement* root = nullptr;
  if (document.Parse(xml.data(), xml.size()) == tinyxml2::XML_SUCCESS) {
    root = document.FirstChildElement();
  }
  const bool stored = root != nullptr && std::string(root->Name()) == "msg" &&
                      !Attribute(root, "fromusername").empty() &&
                      !Attribute(root, "ticket").empty();
  std::lock_guard<std::mutex> lock(harness.requests.mutex);
  const auto& told = harness.requests.told;
  if (!stored) {
    ZARN_FUZZ_CHECK(told.empty(), "a request was stored from " + std::to_string(size) + " bytes");
    return 0;
  }
  const std::string id = Attribute(root, "fromusername");
  ZARN_FUZZ_CHECK(told.size() == 1 && told[0].first == id, "the request was not reported once");
  zarnim::VerifyUserRequestData request;
  ZARN_FUZZ_CHECK(Db()->getVerifyContactItemByZarnimId(harness.db_path, id, request),
                  "the request was not stored");
  ZARN_FUZZ_CHECK(request.SerializePartialAsString() == told[0].second,
                  "the report differs from the row");
  ZARN_FUZZ_CHECK(request.zarnimid() == id, "sender");
  ZARN_FUZZ_CHECK(request.verifyuserticket() == Attribute(root, "ticket"), "ticket");
  ZARN_FUZZ_CHECK(request.nickname() == Attribute(root, "fromnickname"), "nickname");
  ZARN_FUZZ_CHECK(request.smallheadimgurl() == Attribute(root, "smallheadimgurl"), "small");
  ZARN_FUZZ_CHECK(request.bigheadimgurl() == Attribute(root, "bigheadimgurl"), "big");
  ZARN_FUZZ_CHECK(request.content() == Attribute(root, "content"), "content");
  ZARN_FUZZ_CHECK(request.opcode() == Number(root, "opcode"), "opcode");
  ZARN_FUZZ_CHECK(request.scene() == Number(root, "scene"), "scene");
  return 0;
}
