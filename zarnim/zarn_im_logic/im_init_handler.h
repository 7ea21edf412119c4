#ifndef ZARNIM_ZARN_IM_LOGIC_IM_INIT_HANDLER_H_
#define ZARNIM_ZARN_IM_LOGIC_IM_INIT_HANDLER_H_

#include <functional>
#include <optional>
#include <string>

#include "zarn_im.pb.h"
#include "zarn_im_api.pb.h"
#include "zarn_im_entity.pb.h"
#include "zarnim/zarn_im_logic/im_run_context.h"

// Applies the contact and profile commands of init and sync pages: the user's own profile goes
// into the account, contact additions, changes and deletions to the contact manager, which
// stores and reports them.
// Thread rule: used on the IM request looper by one run at a time of its application id.
class IMInitHandler {
 public:
  explicit IMInitHandler(const ImRunContext& context);
  IMInitHandler(const IMInitHandler&) = delete;
  IMInitHandler& operator=(const IMInitHandler&) = delete;

  // Reads the user's own IM id for the run that starts.
  void setAppid(const std::string& appid);
  // Applies one download page's commands through `applyPage`.
  bool handleContactCmdList(const google::protobuf::RepeatedPtrField<ImApiCmdItem>& list);
  // Applies one page's commands, each through `handle`, in one transaction of the contact store,
  // and saves the own profile they bring once it is committed; the page's reports, and the
  // notices told meanwhile, are made after that. A page on which a store operation failed is
  // rolled back whole: nothing of it is stored or reported but its notices. False when the core
  // object stopped meanwhile: the run must not go on.
  bool applyPage(const google::protobuf::RepeatedPtrField<ImApiCmdItem>& list,
                 const std::function<void(const ImApiCmdItem&)>& handle);
  // One command; true when it is a contact change, a profile change or a contact deletion. A
  // profile change is saved when its page is committed.
  bool handleCmd(int cmdid, const char* data, unsigned long len);

 private:
  void __handleModUserInfo(const char* data, unsigned long len);
  // Saves the profile the page brought, if any, and forgets it. Never throws: it runs between a
  // page's commit and its reports.
  void SaveProfile();
  void __handleModContact(const char* data, unsigned long len);
  // Copies the command's fields into the record, which the contact manager then takes.
  void handleModContact(const zarn::ImModContact& command);
  void __handleDelContact(const char* data, unsigned long len);

  const ImRunContext& context_;
  std::string zarnimId_;
  // The last contact command read and the record made of it, reused for the next.
  zarn::ImModContact command_;
  zarnim::Contact record_;
  // The last profile change of the page being applied.
  std::optional<zarn::ImModUserInfo> profile_;
  bool profile_unsaved_ = false;
};

#endif  // ZARNIM_ZARN_IM_LOGIC_IM_INIT_HANDLER_H_
