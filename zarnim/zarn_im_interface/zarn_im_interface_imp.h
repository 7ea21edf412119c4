#ifndef ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_INTERFACE_IMP_H_
#define ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_INTERFACE_IMP_H_

#include <memory>
#include <string>
#include <vector>

#include "zarn_im_interface/zarn_im_interface.h"
#include "zarndev/qorv/zarn_mutex.h"

class ImAppInterfaceExport;

// The full facade of one application id: one of the holders of the id's core object, to which it
// forwards; it registers the application's callbacks with the core as its own registrations.
// Thread rule: any thread; `mutex_` is never held while the core is called.
class ZarnImInterfaceImp {
 public:
  explicit ZarnImInterfaceImp(const std::string& appid);
  // Lets go of the core, with every callback registered through this facade.
  ~ZarnImInterfaceImp();
  ZarnImInterfaceImp(const ZarnImInterfaceImp&) = delete;
  ZarnImInterfaceImp& operator=(const ZarnImInterfaceImp&) = delete;

  void Init(const std::string& path);
  void Uninit();
  void Login();
  void SetCallback(ZarnImCallback* callback);
  void InitImContact();
  std::vector<std::string> GetAllImContact();
  std::string GetContactByZarnimId(const std::string& zarnim_id);
  void DeleteContactByZarnimId(const std::string& zarnim_id);
  void DeleteAllContacts();
  void UpdateContactAlias(const std::string& zarnim_id, const std::string& alias);
  void UploadImAvatarFile(const std::string& path);
  std::string GetImProfile();
  void UpdateImNickname(const std::string& nickname);
  void AcceptImFriendRequest(const std::string& zarnim_id, bool accept);
  std::vector<std::string> GetAllUnVerifyRequests();
  void GetImTicket(int unused);
  void GetImPublicAccountQrcode(int scene);
  std::string SendImTextMsg(const std::string& to_zarnim_id, const std::string& content);
  std::string SendImIotCmd(const std::string& to_zarnim_id, const std::string& type,
                           const std::string& content);
  unsigned int SendAppRequest(const ImAppRequest& request);
  void CancelAppRequest(unsigned int taskid);
  void CancelAllAppTask();
  unsigned long GetRealUin();
  unsigned long GetShowUin();
  void SubscribeNotifyCmdids(const unsigned int* cmdids, unsigned int count);
  void UnsubscribeNotifyCmdids(const unsigned int* cmdids, unsigned int count);
  void SubscribeSyncMessageTypes(const unsigned int* types, unsigned int count);
  void UnsubscribeSyncMessageTypes(const unsigned int* types, unsigned int count);
  void CancelLogin();
  void Logout();
  void SetVoipAppid(const std::string& voip_appid);
  void StartSync();

 private:
  ZarnImCallback* Callback() ZARN_EXCLUDES(mutex_);

  // This facade's hold of the core object, handed back to the registry by the release.
  std::shared_ptr<ImAppInterfaceExport> hold_;
  // The core object, every operation's target; still set while the release waits for a report
  // to this facade's callback, which may call the facade meanwhile.
  ImAppInterfaceExport* const zarnim_app_interface_;
  ZarnMutex mutex_;
  // The last callback set.
  ZarnImCallback* callback_ ZARN_GUARDED_BY(mutex_) = nullptr;
  std::vector<unsigned int> notify_cmdids_ ZARN_GUARDED_BY(mutex_);
  const std::string appid_;
};

#endif  // ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_INTERFACE_IMP_H_
