#define VEXO_TAG "vexo"

#include "zarnim/zarn_im_logic/im_sync_handler.h"

#include <tinyxml2.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "zarndev/qorv/zarn_log.h"
#include "zarnim/zarn_im_logic/im_sync_receiver.h"

namespace {

// Message types of an added message.
constexpr unsigned int kMsgTypeText = 1;
constexpr unsigned int kMsgTypeImage = 2;
constexpr unsigned int kMsgTypeVideo = 7;
constexpr unsigned int kMsgTypeVerify = 13;
constexpr unsigned int kMsgTypeApplication = 10002;
constexpr unsigned int kMsgTypeFriendIot = 10003;
// Media types of a message told to the application.
constexpr unsigned int kMediaText = 1;
constexpr unsigned int kMediaImage = 2;
constexpr unsigned int kMediaVideo = 3;
constexpr unsigned int kMediaIot = 4;

// A missing attribute reads as empty text.
std::string TextAttribute(const tinyxml2::XMLElement* element, const char* name) {
  const char* value = element->Attribute(name);
  return value != nullptr ? value : "";
}

// Decimal as the server writes it: leading blanks skipped, digits up to the first other
// character, 0 without digits or without the attribute, truncated to 32 bits.
uint32_t NumberAttribute(const tinyxml2::XMLElement* element, const char* name) {
  const char* value = element->Attribute(name);
  if (value == nullptr) return 0;
  return static_cast<uint32_t>(std::strtol(value, nullptr, 10));
}

}  // namespace

IMSyncHandler::IMSyncHandler(const ImRunContext& context)
    : context_(context), init_handler_(context) {}

void IMSyncHandler::setAppid(const std::string& appid) { init_handler_.setAppid(appid); }

bool IMSyncHandler::handleCmdList(const google::protobuf::RepeatedPtrField<ImApiCmdItem>& items) {
  VEXO_LOG(1, "IMSyncHandler::handleCmdList(), cmd size = %0", items.size());
  return init_handler_.applyPage(items, [this](const ImApiCmdItem& item) {
    VEXO_LOG(1, "IMSyncHandler::handleCmdList(), cmdid = %0", item.cmdid());
    doHandleCmd_(item.cmdid(), item.cmdbuf().data(), item.cmdbuf().size());
  });
}

void IMSyncHandler::handleCmd(int cmdid, const char*, unsigned long len) {
  VEXO_LOG(0, "handleCmd(%_, %_)", cmdid, len);
}

void IMSyncHandler::doHandleCmd_(int cmdid, const char* data, unsigned long len) {
  VEXO_SCOPED_LOG(0, "");
  if (init_handler_.handleCmd(cmdid, data, len)) return;
  if (cmdid != static_cast<int>(kImSyncCmdAddMsg)) {
    VEXO_LOG(0, "doHandleCmd_ unknown cmdid %_", cmdid);
    return;
  }
  zarn::AddMsgCmd command;
  if (command.ParseFromArray(data, static_cast<int>(len))) {
    handleAddMsg_(command);
  } else {
    // Fields read up to the fault would tell the application about a message nobody sent.
    VEXO_LOG(4, "FAILED to parse AddMsgCmd proto, %_ bytes", len);
  }
  Notify([body = std::string(data, len)](ImSyncReceiver& receiver) {
    receiver.onReceiveImMessage(kImSyncCmdAddMsg, body);
  });
}

template <typename Report>
void IMSyncHandler::Notify(Report report) {
  // A message is no change of the store: it is told in its place among the page's reports,
  // after the commit, so that a message from a contact the page adds comes after that contact's
  // report. It is told also when the page is not stored: the application hears it at least once
  // (again when the page comes again) rather than never, should the page keep failing.
  context_.contact->tellNotice([report = std::move(report), context = &context_] {
    ZarnWorkGate::Pass pass(*context->gate);
    if (pass) report(*context->receiver);
  });
}

void IMSyncHandler::handleAddMsg_(const zarn::AddMsgCmd& command) {
  // The content of a verification request carries its ticket: only its length is logged.
  VEXO_LOG(1, "__handleAddMsg cmd=<%0 bytes> fromuser=%1", command.content().size(),
           command.fromusername());
  ParsedImAppMessage message;
  message.set_fromzarnimid(command.fromusername());
  message.set_content(command.content());
  const auto now = static_cast<uint64_t>(time(nullptr));
  const unsigned int type = command.msgtype();
  switch (type) {
    case kMsgTypeText:
      VEXO_LOG(0, "it is friend text msg");
      message.set_mediatype(kMediaText);
      message.set_createtime(now);
      break;
    case kMsgTypeImage:
      VEXO_LOG(0, "it is friend image msg");
      message.set_mediatype(kMediaImage);
      message.set_createtime(now);
      break;
    case kMsgTypeVideo:
      VEXO_LOG(0, "it is friend video msg");
      message.set_mediatype(kMediaVideo);
      message.set_createtime(now);
      break;
    case kMsgTypeFriendIot:
      VEXO_LOG(0, "it is friend iot msg");
      message.set_mediatype(kMediaIot);
      message.set_createtime(now);
      break;
    case kMsgTypeApplication:
      message.set_createtime(now);
      break;
    case kImMsgTypeControl:
      break;
    case kMsgTypeVerify:
      VEXO_LOG(1, "it is friend verify msg content=<%_ bytes>", command.content().size());
      handleVerifyMsg_(command.content());
      return;
    default:
      VEXO_LOG(1, "unknown msgtype %_", type);
      return;
  }
  // An image is told as its own type; its media type says the same.
  Notify([type, message = std::move(message)](ImSyncReceiver& receiver) {
    receiver.onReceiveCertainMessage(type, message);
  });
}

void IMSyncHandler::handleVerifyMsg_(const std::string& content) {
  tinyxml2::XMLDocument document(/*processEntities=*/true, tinyxml2::PRESERVE_WHITESPACE);
  const tinyxml2::XMLElement* root = nullptr;
  if (document.Parse(content.data(), content.size()) == tinyxml2::XML_SUCCESS) {
    root = document.FirstChildElement();
  }
  if (root == nullptr) {
    VEXO_LOG(4, "rootElem == NULL");
    return;
  }
  if (std::string(root->Name()) != "msg") return;

  const std::string id = TextAttribute(root, "fromusername");
  const std::string ticket = TextAttribute(root, "ticket");
  // Neither could be accepted later: the sender names the row, the ticket is what accepting
  // sends back.
  if (id.empty() || ticket.empty()) {
    VEXO_LOG(4, "verify request without sender or ticket dropped, ticket length = %_",
             ticket.size());
    return;
  }
  context_.contact->addContactVerify(
      NumberAttribute(root, "opcode"), NumberAttribute(root, "scene"), id,
      TextAttribute(root, "fromnickname"), TextAttribute(root, "smallheadimgurl"),
      TextAttribute(root, "bigheadimgurl"), ticket, TextAttribute(root, "content"));
}
