#define VEXO_TAG "vexo"

#include "zarnim/zarn_im_logic/im_init_handler.h"

#include <cstddef>
#include <new>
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
  return applyPage(list, [this](const ImApiCmdItem& item) {
    VEXO_LOG(1, "IMInitHandler::handleContactCmdList(), cmdid = %0", item.cmdid());
    const int cmdid = item.cmdid();
    if (cmdid == kCmdModContact || cmdid == kCmdModUserInfo || cmdid == kCmdDelContact ||
        cmdid == kCmdUnknown) {
      handleCmd(cmdid, item.cmdbuf().data(), item.cmdbuf().size());
    }
  });
}

bool IMInitHandler::applyPage(const google::protobuf::RepeatedPtrField<ImApiCmdItem>& list,
                              const std::function<void(const ImApiCmdItem&)>& handle) {
  {
    ZarnWorkGate::Pass pass(*context_.gate);
    if (!pass) return false;
    profile_.reset();
    profile_unsaved_ = false;
    // Before the batch, whose open may fail too.
    const unsigned long failures = context_.contact->storeFailures();
    // One commit for the whole page, so that the page is stored whole or not at all and costs
    // one commit instead of one per command. No report runs before the commit, so no callback
    // can stop the object meanwhile.
    ZarnImContact::Batch batch(context_.contact);
    for (const ImApiCmdItem& item : list) handle(item);
    if (context_.contact->storeFailures() != failures) {
      // What the page wrote before the failure would leave a store the server never had (a
      // deletion without the additions of its page); the page comes again.
      VEXO_LOG(4, "a contact store operation of the page failed, the page is rolled back");
      batch.rollback();
    } else if (!batch.commit([this] { SaveProfile(); })) {
      VEXO_LOG(4, "contacts of the page not committed");
    }
  }
  if (profile_unsaved_) throw std::bad_alloc();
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
  profile_ = std::move(info);
}

void IMInitHandler::SaveProfile() {
  if (!profile_) return;
  try {
    ImAccount::Commiter commiter(context_.account);
    context_.account->Set(kImKeyZarnImNickname, profile_->nickname());
    context_.account->Set(kImKeyZarnImSmallAvatar, profile_->smallheadimgurl());
    context_.account->Set(kImKeyZarnImBigAvatar, profile_->bigheadimgurl());
  } catch (const std::bad_alloc&) {
    // The page's contacts are stored and are reported first; the shortage then ends the run as
    // one before the commit would, so that the page, with its profile, comes again.
    VEXO_LOG(4, "no memory to save the own profile of the page");
    profile_unsaved_ = true;
  }
  profile_.reset();
}

void IMInitHandler::__handleModContact(const char* data, unsigned long len) {
  VEXO_SCOPED_LOG(0, "__handleModContact");
  // Read into the command and record of the last one, whose texts keep their room: a page of
  // contacts needs the heap for little more than what the store and the report keep. A read that
  // runs out of memory may leave a text marked set over protobuf's shared empty string, which the
  // next read's clearing would write, racing every thread that reads an unset text: the command
  // starts afresh then, which allocates nothing.
  try {
    if (command_.ParseFromArray(data, static_cast<int>(len))) handleModContact(command_);
  } catch (const std::bad_alloc&) {
    command_ = zarn::ImModContact();
    throw;
  }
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
  try {
    CopyContact(command, contact);
  } catch (const std::bad_alloc&) {
    // A copy that ran out of memory may leave a text marked set over protobuf's shared empty
    // string, which the next clearing would write: the record starts afresh, as the command.
    record_ = zarnim::Contact();
    throw;
  }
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
