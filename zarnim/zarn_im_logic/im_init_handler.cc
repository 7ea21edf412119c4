#define VEXO_TAG "vexo"

#include "zarnim/zarn_im_logic/im_init_handler.h"

#include <cstddef>
#include <utility>

#include "zarndev/qorv/zarn_log.h"

namespace {

// Command ids of the page commands applied here, and the one that is only logged as unknown.
constexpr int kCmdUnknown = 0;
constexpr int kCmdModContact = 2;
constexpr int kCmdModUserInfo = 3;
constexpr int kCmdDelContact = 4;
// A contact command longer than this leaves the command and record read for it to be freed
// once it is applied, not kept for the next: what is kept is the room of the longest command.
constexpr unsigned long kKeptCommandBytes = 16 * 1024;

// Copies the fields the command carries into the record; absent ones stay unset.
void CopyContact(const zarn::ImModContact& from, zarnim::Contact& to) {
  if (from.has_zarnimid()) to.set_zarnimid(from.zarnimid());
  if (from.has_nickname()) to.set_nickname(from.nickname());
  if (from.has_type()) to.set_type(from.type());
  if (from.has_remark()) to.set_remark(from.remark());
  if (from.has_bigheadimg()) to.set_bigheadimg(from.bigheadimg());
  if (from.has_smallheadimg()) to.set_smallheadimg(from.smallheadimg());
  if (from.has_source()) to.set_source(from.source());
  if (from.has_nicknamepyinit()) to.set_nicknamepyinit(from.nicknamepyinit());
  if (from.has_nicknamequanpin()) to.set_nicknamequanpin(from.nicknamequanpin());
  if (from.has_remarkpyinit()) to.set_remarkpyinit(from.remarkpyinit());
  if (from.has_remarkquanpin()) to.set_remarkquanpin(from.remarkquanpin());
  if (from.has_antispamticket()) to.set_antispamticket(from.antispamticket());
  if (from.has_sex()) to.set_sex(from.sex());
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
  // Read into the command and record of the last one, whose texts keep their room: a page of
  // contacts needs the heap for little more than what the store and the report keep.
  if (command_.ParseFromArray(data, static_cast<int>(len))) handleModContact(command_);
  if (len > kKeptCommandBytes) {
    command_ = zarn::ImModContact();
    record_ = zarnim::Contact();
  }
}

void IMInitHandler::handleModContact(const zarn::ImModContact& command) {
  VEXO_SCOPED_LOG(0, "handleModContact");
  // The record requires an id: without one it could be neither stored nor reported.
  if (!command.has_zarnimid() || command.zarnimid().empty()) {
    VEXO_LOG(4, "contact command without an id skipped");
    return;
  }
  zarnim::Contact& contact = record_;
  contact.Clear();
  CopyContact(command, contact);
  // The store takes the contact's IM id into its report, while the line after the store names
  // it: copies of its names, made only when the line is written.
  const bool logged = VEXO_LOG_INSTANCE(1) != nullptr;
  const std::string nickname = logged ? contact.nickname() : std::string();
  const std::string logged_id = logged ? contact.zarnimid() : std::string();
  const bool stored = context_.contact->isContactExsit(contact.zarnimid());
  // The user's own entry is never stored as a contact.
  if (contact.zarnimid() != zarnimId_) {
    if (stored) {
      context_.contact->updateContact(contact.zarnimid(), std::move(contact), nullptr);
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
