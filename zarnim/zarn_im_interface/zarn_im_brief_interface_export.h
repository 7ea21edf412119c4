#ifndef ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_BRIEF_INTERFACE_EXPORT_H_
#define ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_BRIEF_INTERFACE_EXPORT_H_

#include <string>
#include <vector>

#include "zarn_im_interface/zarn_im_brief_interface.h"
#include "zarnim/zarn_im_interface/zarn_im_brief_interface_imp.h"

// The brief facade as the application holds it: every operation is the facade's own behind the
// boundary that no exception crosses (see common/zarn_export.h); one that stops on an exception
// fails as for any other cause, and what it forwards to the core object fails as the core's
// operation does. Only this class implements the public interface, so no operation can miss the
// boundary. Thread rule: the facade's.
class ZarnImBriefInterfaceExport final : public ZarnImBriefInterface,
                                         public ZarnImBriefInterfaceImp {
 public:
  explicit ZarnImBriefInterfaceExport(const std::string& appid) : ZarnImBriefInterfaceImp(appid) {}

  void Login() override;
  void SetCallback(ZarnImBriefCallback* callback) override;
  unsigned int SendAppRequest(const ImAppRequest& request) override;
  void CancelAppRequest(unsigned int taskid) override;
  void CancelAllAppTask() override;
  unsigned long GetRealUin() override;
  unsigned long GetShowUin() override;
  void SubscribeNotifyCmdids(const unsigned int* cmdids, unsigned int count) override;
  void UnsubscribeNotifyCmdids(const unsigned int* cmdids, unsigned int count) override;
  void SubscribeSyncMessageTypes(const unsigned int* types, unsigned int count) override;
  void UnsubscribeSyncMessageTypes(const unsigned int* types, unsigned int count) override;
};

#endif  // ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_BRIEF_INTERFACE_EXPORT_H_
