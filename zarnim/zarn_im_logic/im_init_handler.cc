#define VEXO_TAG "vexo"

#include "zarnim/zarn_im_logic/im_init_handler.h"

#include <google/protobuf/arena.h>

#include <cstddef>
#include <utility>

#include "qorv/zarn_log.h"

namespace {

// Command ids of the page commands applied here, and the one that is only logged as unknown.
constexpr int kCmdUnknown = 0;
constexpr int kCmdModContact = 2;
constexpr int kCmdModUserInfo = 3;
constexpr int kCmdDelContact = 4;
// Room for a contact command's message and its texts' headers, which the parse places on a
// scratch arena; a larger one spills onto the heap.
constexpr std::size_t kCommandScratchBytes = 1024;

// Moves the fields the command carries into the record, the texts' contents without a copy;
// absent ones stay unset.
zarnim::Contact TakeContact(zarn::ImModContact& from) {
  zarnim::Contact to;
  if (from.has_zarnimid()) to.set_zarnimid(std::move(*from.mutable_zarnimid()));
  if (from.has_nickname()) to.set_nickname(std::move(*from.mutable_nickname()));
  if (from.has_type()) to.set_type(from.type());
  if (from.has_remark()) to.set_remark(std::move(*from.mutable_remark()));
  if (from.has_bigheadimg()) to.set_bigheadimg(std::move(*from.mutable_bigheadimg()));
  if (from.has_smallheadimg()) to.set_smallheadimg(std::move(*from.mutable_smallheadimg()));
  if (from.has_source()) to.set_source(from.source());
  if (from.has_nicknamepyinit()) to.set_nicknamepyinit(std::move(*from.mutable_nicknamepyinit()));
  if (from.has_nicknamequanpin()) {
    to.set_nicknamequanpin(std::move(*from.mutable_nicknamequanpin()));
  }
  if (from.has_remarkpyinit()) to.set_remarkpyinit(std::move(*from.mutable_remarkpyinit()));
  if (from.has_remarkquanpin()) to.set_remarkquanpin(std::move(*from.mutable_remarkquanpin()));
  if (from.has_antispamticket()) to.set_antispamticket(std::move(*from.mutable_antispamticket()));
  if (from.has_sex()) to.set_sex(from.sex());
  return to;
}

}  // namespace

IMInitHandler::IMInitHandler(const ImRunContext& context) : context_(context) {}

void IMInitHandler::setAppid(const std::string& appid) {
  VEXO_SCOPED_LOG(1, "appid = %_", appid);
  zarnimId_ = context_.account != nullptr ? context_.account->Get(kImKeyZarnImId) : "";
}

bool IMInitHandler::handleContactCmdList(
    const google::protobuf::RepeatedPtrField<ImApiCmdItem>& list) {
  VEXO_LOG(1, "IMInitHandler::handleContactCmdList(), cmd size = %0", list.size());
  {
    ZarnWorkGate::Pass pass(*context_.gate);
    if (!pass) return false;
    // One commit for the whole page instead of one per contact.
    ZarnImContact::Batch batch(context_.contact);
    for (const ImApiCmdItem& item : list) {
      VEXO_LOG(1, "IMInitHandler::handleContactCmdList(), cmdid = %0", item.cmdid());
      const int cmdid = item.cmdid();
      if (cmdid == kCmdModContact || cmdid == kCmdModUserInfo || cmdid == kCmdDelContact ||
          cmdid == kCmdUnknown) {
        handleCmd(cmdid, item.cmdbuf().data(), item.cmdbuf().size());
      }
    }
    if (!batch.commit()) VEXO_LOG(4, "contacts of the page not committed");
  }
  // A report may have stopped the object.
  ZarnWorkGate::Pass pass(*context_.gate);
  return static_cast<bool>(pass);
}

bool IMInitHandler::handleCmd(int cmdid, const char* data, unsigned long len) {
  VEXO_SCOPED_LOG(0, "handleCmd");
  switch (cmdid) {
    case kCmdModUserInfo:
      __handleModUserInfo(data, len);
      return true;
    case kCmdDelContact:
      __handleDelContact(data, len);
      return true;
    case kCmdModContact:
      __handleModContact(data, len);
      return true;
    default:
      VEXO_LOG(1, "unknown cmdid=%0", cmdid);
      return false;
  }
}

void IMInitHandler::__handleModUserInfo(const char* data, unsigned long len) {
  VEXO_SCOPED_LOG(0, "__handleModUserInfo");
  zarn::ImModUserInfo info;
  if (!info.ParseFromArray(data, static_cast<int>(len))) return;
  VEXO_LOG(1, "%_ %_ %_ %_", info.uin(), info.bigheadimgurl(), info.smallheadimgurl(),
           info.nickname());
  ImAccount::Commiter commiter(context_.account);
  context_.account->Set(kImKeyZarnImNickname, info.nickname());
  context_.account->Set(kImKeyZarnImSmallAvatar, info.smallheadimgurl());
  context_.account->Set(kImKeyZarnImBigAvatar, info.bigheadimgurl());
}

void IMInitHandler::__handleModContact(const char* data, unsigned long len) {
  VEXO_SCOPED_LOG(0, "__handleModContact");
  // The command is read on a scratch arena on the stack: its texts move on into the record, so
  // only their contents need the heap, and the command's own parts go with the arena.
  alignas(8) char scratch[kCommandScratchBytes];
  google::protobuf::Arena arena(scratch, sizeof(scratch));
  auto* contact = google::protobuf::Arena::CreateMessage<zarn::ImModContact>(&arena);
  if (contact->ParseFromArray(data, static_cast<int>(len))) handleModContact(*contact);
}

void IMInitHandler::handleModContact(zarn::ImModContact& command) {
  VEXO_SCOPED_LOG(0, "handleModContact");
  // The record requires an id: without one it could be neither stored nor reported.
  if (!command.has_zarnimid() || command.zarnimid().empty()) {
    VEXO_LOG(4, "contact command without an id skipped");
    return;
  }
  zarnim::Contact contact = TakeContact(command);
  // The contact moves on to the store, which keeps it for the report, while the line after the
  // store names it: copies of its names, made only when the line is written.
  const bool logged = vexo::Logger::instance(1) != nullptr;
  const std::string nickname = logged ? contact.nickname() : std::string();
  const std::string logged_id = logged ? contact.zarnimid() : std::string();
  const bool stored = context_.contact->isContactExsit(contact.zarnimid());
  // The user's own entry is never stored as a contact.
  if (contact.zarnimid() != zarnimId_) {
    if (stored) {
      // Copied before the call: its arguments may be made in any order.
      std::string id = contact.zarnimid();
      context_.contact->updateContact(std::move(id), std::move(contact), nullptr);
    } else {
      context_.contact->addContact(std::move(contact), /*known_new=*/true);
    }
  }
  VEXO_LOG(1, "nickname=%_ zarnimid=%_", nickname, logged_id);
}

void IMInitHandler::__handleDelContact(const char* data, unsigned long len) {
  VEXO_SCOPED_LOG(0, "__handleDelContact");
  zarn::ImDelContactCmd command;
  if (!command.ParseFromArray(data, static_cast<int>(len))) return;
  const std::string& id = command.zarnimid();
  VEXO_LOG(1, "%@ zarnid=%_", id);
  VEXO_LOG(1, "delete %_", id);
  if (context_.contact->isContactExsit(id)) context_.contact->deleteContactLocally(id);
}
