#ifndef ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_BRIEF_INTERFACE_IMP_H_
#define ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_BRIEF_INTERFACE_IMP_H_

#include <memory>
#include <string>

#include "zarn_im_interface/zarn_im_brief_interface.h"
#include "zarnim/zarn_im_interface/zarn_im_app_callbackimp.h"

class ImAppInterfaceExport;

// The brief facade of one application id: login, raw requests and the uin, forwarded to the
// id's core object; its callback hears the core through the facade's own adapter.
// Thread rule: any thread; the adapter makes the callback changes safe against running reports.
class ZarnImBriefInterfaceImp {
 public:
  explicit ZarnImBriefInterfaceImp(const std::string& appid);
  // Lets go of the core, taking the adapter out of its registry, and detaches the callback.
  ~ZarnImBriefInterfaceImp();
  ZarnImBriefInterfaceImp(const ZarnImBriefInterfaceImp&) = delete;
  ZarnImBriefInterfaceImp& operator=(const ZarnImBriefInterfaceImp&) = delete;

  void Login();
  void SetCallback(ZarnImBriefCallback* callback);
  unsigned int SendAppRequest(const ImAppRequest& request);
  void CancelAppRequest(unsigned int taskid);
  void CancelAllAppTask();
  unsigned long GetRealUin();
  unsigned long GetShowUin();
  void SubscribeNotifyCmdids(const unsigned int* cmdids, unsigned int count);
  void UnsubscribeNotifyCmdids(const unsigned int* cmdids, unsigned int count);
  void SubscribeSyncMessageTypes(const unsigned int* types, unsigned int count);
  void UnsubscribeSyncMessageTypes(const unsigned int* types, unsigned int count);

 private:
  const std::string appid_;
  // This facade's hold of the core object, handed back to the registry by the release.
  std::shared_ptr<ImAppInterfaceExport> hold_;
  // The core object, every operation's target; still set while the release waits for a report
  // to this facade's callback, which may call the facade meanwhile.
  ImAppInterfaceExport* const zarnim_app_interface_;
  // Retired with the facade, and freed once nothing can report to it any more (see
  // `ZarnImAppCallbackImpInner::Retire`).
  const std::shared_ptr<ZarnImAppCallbackImpInner> callback_inner_;
};

#endif  // ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_BRIEF_INTERFACE_IMP_H_
