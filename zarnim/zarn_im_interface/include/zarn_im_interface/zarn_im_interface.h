#ifndef ZARN_IM_INTERFACE_ZARN_IM_INTERFACE_H_
#define ZARN_IM_INTERFACE_ZARN_IM_INTERFACE_H_

#include <string>
#include <vector>

#include "zarn_im_api.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"

// The interface version that `CreateZarnImInterface` accepts.
constexpr long long kZarnImInterfaceVersion = 201912242135LL;

// Receives every report of the full facade: the reports of `ZarnImAppCallback`, made to it
// directly by the core object. Kept alive until `SetCallback(nullptr)`, the facade's release or
// `Uninit` has returned.
class ZarnImCallback : public ZarnImAppCallback {};

// The whole IM client of one application id. Each facade is a holder of the id's core object,
// which all facades of the id share (ownership: zarn_im_app_interface.h). Call `Init` before
// using it and `Uninit` before releasing it. Any thread; `Init` from one thread at a time. Two
// `Uninit` at once (the application's and one from inside a report, say) make one stop, as on
// the core object (zarn_im_app_interface.h).
class ZarnImInterface {
 public:
  virtual ~ZarnImInterface() = default;
  virtual void Init(const std::string& path) = 0;
  virtual void Uninit() = 0;
  virtual void Login() = 0;
  // Registers `callback` beside those set before; null removes the one set last. A callback
  // registered through several facades (or also with `ZarnImAppInterface::SetCallback`) stays
  // until each of them has removed it.
  virtual void SetCallback(ZarnImCallback* callback) = 0;
  virtual void InitImContact() = 0;
  virtual std::vector<std::string> GetAllImContact() = 0;
  virtual std::string GetContactByZarnimId(const std::string& zarnim_id) = 0;
  virtual void DeleteContactByZarnimId(const std::string& zarnim_id) = 0;
  virtual void DeleteAllContacts() = 0;
  virtual void UpdateContactAlias(const std::string& zarnim_id, const std::string& alias) = 0;
  // Result through `OnAvatarUpdate`: the stored picture's URL, or a failure with an empty URL.
  virtual void UploadImAvatarFile(const std::string& path) = 0;
  virtual std::string GetImProfile() = 0;
  // Result through `OnNicknameUpdate`.
  virtual void UpdateImNickname(const std::string& nickname) = 0;
  virtual void AcceptImFriendRequest(const std::string& zarnim_id, bool accept) = 0;
  virtual std::vector<std::string> GetAllUnVerifyRequests() = 0;
  // The argument is not used.
  virtual void GetImTicket(int unused) = 0;
  virtual void GetImPublicAccountQrcode(int scene) = 0;
  // Queues the message and returns its client id at once; `OnSendMsgResult` reports the outcome
  // with that id. Before `Init` and after `Uninit` nothing is queued and the id is "".
  virtual std::string SendImTextMsg(const std::string& to_zarnim_id,
                                    const std::string& content) = 0;
  // The same for an IoT command of `type`.
  virtual std::string SendImIotCmd(const std::string& to_zarnim_id, const std::string& type,
                                   const std::string& content) = 0;
  // The response goes to the callback set last.
  virtual unsigned int SendAppRequest(const ImAppRequest& request) = 0;
  virtual void CancelAppRequest(unsigned int taskid) = 0;
  // Does nothing.
  virtual void CancelAllAppTask() = 0;
  virtual unsigned long GetRealUin() = 0;
  virtual unsigned long GetShowUin() = 0;
  // Adds `count` command ids to those subscribed through this facade for the callback set last;
  // a null `cmdids` adds none.
  virtual void SubscribeNotifyCmdids(const unsigned int* cmdids, unsigned int count) = 0;
  // The three below do nothing.
  virtual void UnsubscribeNotifyCmdids(const unsigned int* cmdids, unsigned int count) = 0;
  virtual void SubscribeSyncMessageTypes(const unsigned int* types, unsigned int count) = 0;
  virtual void UnsubscribeSyncMessageTypes(const unsigned int* types, unsigned int count) = 0;
  virtual void CancelLogin() = 0;
  virtual void Logout() = 0;
  virtual void SetVoipAppid(const std::string& voip_appid) = 0;
  virtual void StartSync() = 0;
};

extern "C" {

// A full facade for `appid`, or null when `version` is not kZarnImInterfaceVersion or the facade
// cannot be made (out of memory, or in a child of fork()).
ZARN_IM_EXPORT ZarnImInterface* CreateZarnImInterface(const std::string& appid, long long version);
// Releases the facade (null does nothing) with the callbacks registered through it; the core
// object goes with its last holder.
ZARN_IM_EXPORT void DestroyZarnImInterface(ZarnImInterface* facade);
}

#endif  // ZARN_IM_INTERFACE_ZARN_IM_INTERFACE_H_
