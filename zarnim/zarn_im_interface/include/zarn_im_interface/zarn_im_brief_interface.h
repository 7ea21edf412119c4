#ifndef ZARN_IM_INTERFACE_ZARN_IM_BRIEF_INTERFACE_H_
#define ZARN_IM_INTERFACE_ZARN_IM_BRIEF_INTERFACE_H_

#include <string>

#include "zarn_im_api.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"

// The interface version that `CreateZarnImBriefInterface` accepts.
constexpr long long kZarnImBriefInterfaceVersion = 201910152135LL;

// Receives the login result, raw responses, subscribed messages and session time-outs of a
// brief facade. Implemented by the application; called on the IM half's threads after the call
// that caused the report has returned (a login of a core object that is not started reports -422
// so too), never after a `SetCallback` that replaced or removed it, or the facade's release, has
// returned (except for the rest of a report inside which that call was made). The core object's
// `Uninit` forgets it, as every callback of the core: it hears nothing more until `SetCallback`
// sets it again. Every operation does nothing unless overridden.
class ZarnImBriefCallback {
 public:
  virtual ~ZarnImBriefCallback() = default;
  // Never called; kept so that the operations below keep their places.
  virtual void OnReserved() {}
  virtual void OnReceiveAppResponse(unsigned int /*taskid*/, int /*error*/,
                                    const ImAppResponse* /*response*/) {}
  virtual void OnReceiveAppMessage(unsigned int /*cmdid*/, const ImAppMessage& /*message*/) {}
  virtual void OnAppSessionTimeout() {}
  virtual void OnImLoginComplete(int /*error*/) {}
};

// Login, raw application requests and the uin of one application id's IM core object, which
// must be initialised through `ZarnImInterface` or `ZarnImAppInterface`. Any thread.
class ZarnImBriefInterface {
 public:
  virtual ~ZarnImBriefInterface() = default;
  virtual void Login() = 0;
  // Replaces the callback set before, or with null removes it. Once this has returned the one
  // set before is not called again and may be freed: a report running in it on another thread
  // ends first, so that thread must not be waiting for the caller meanwhile. From inside a report
  // to it, on that report's thread, this returns at once and the report runs to its end.
  virtual void SetCallback(ZarnImBriefCallback* callback) = 0;
  // The response arrives as `OnReceiveAppResponse` while a callback is set.
  virtual unsigned int SendAppRequest(const ImAppRequest& request) = 0;
  virtual void CancelAppRequest(unsigned int taskid) = 0;
  // Does nothing.
  virtual void CancelAllAppTask() = 0;
  virtual unsigned long GetRealUin() = 0;
  virtual unsigned long GetShowUin() = 0;
  // The four below do nothing.
  virtual void SubscribeNotifyCmdids(const unsigned int* cmdids, unsigned int count) = 0;
  virtual void UnsubscribeNotifyCmdids(const unsigned int* cmdids, unsigned int count) = 0;
  virtual void SubscribeSyncMessageTypes(const unsigned int* types, unsigned int count) = 0;
  virtual void UnsubscribeSyncMessageTypes(const unsigned int* types, unsigned int count) = 0;
};

extern "C" {

// A brief facade for `appid`, or null when `version` is not kZarnImBriefInterfaceVersion or the
// facade cannot be made (out of memory, or in a child of fork()).
ZARN_IM_EXPORT ZarnImBriefInterface* CreateZarnImBriefInterface(const std::string& appid,
                                                                long long version);
// Releases the facade (null does nothing); its callback hears nothing once this has returned.
// The core object goes with its last holder (ownership: zarn_im_app_interface.h).
ZARN_IM_EXPORT void DestroyZarnImBriefInterface(ZarnImBriefInterface* facade);
}

#endif  // ZARN_IM_INTERFACE_ZARN_IM_BRIEF_INTERFACE_H_
