#ifndef ZARNIM_ZARN_IM_LOGIC_IM_SYNC_HANDLER_H_
#define ZARNIM_ZARN_IM_LOGIC_IM_SYNC_HANDLER_H_

#include <string>

#include "zarn_im.pb.h"
#include "zarn_im_api.pb.h"
#include "zarnim/zarn_im_logic/im_init_handler.h"
#include "zarnim/zarn_im_logic/im_run_context.h"

// Applies the commands of sync pages: contact and profile commands through the embedded init
// handler, added messages itself (reported to the application read into their fields, and raw;
// friend-verification requests to the contact manager).
// Thread rule: used on the IM request looper by one run at a time of its application id.
class IMSyncHandler {
 public:
  explicit IMSyncHandler(const ImRunContext& context);
  IMSyncHandler(const IMSyncHandler&) = delete;
  IMSyncHandler& operator=(const IMSyncHandler&) = delete;

  void setAppid(const std::string& appid);
  // Applies one page's commands in list order, as one change of the contact store
  // (`IMInitHandler::applyPage`); false when the core object stopped meanwhile.
  bool handleCmdList(const google::protobuf::RepeatedPtrField<ImApiCmdItem>& items);
  // Only traces the command: nothing calls it, the page's commands go through `handleCmdList`.
  void handleCmd(int cmdid, const char* data, unsigned long len);

 private:
  void doHandleCmd_(int cmdid, const char* data, unsigned long len);
  void handleAddMsg_(const zarn::AddMsgCmd& command);
  void handleVerifyMsg_(const std::string& content);
  // Tells the application, through `report` on the receiver, of a message the page brought.
  template <typename Report>
  void Notify(Report report);

  const ImRunContext& context_;
  IMInitHandler init_handler_;
};

#endif  // ZARNIM_ZARN_IM_LOGIC_IM_SYNC_HANDLER_H_
