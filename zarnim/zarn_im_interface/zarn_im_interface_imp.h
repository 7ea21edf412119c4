#ifndef ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_INTERFACE_IMP_H_
#define ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_INTERFACE_IMP_H_

#include <memory>
#include <string>
#include <vector>

#include "zarn_im_interface/zarn_im_interface.h"
#include "zarndev/qorv/zarn_mutex.h"

class ImAppInterfaceImpl;

// The full facade of one application id: one of the holders of the id's core object, to which it
// forwards; it registers the application's callbacks with the core as its own registrations.
// Thread rule: any thread; `mutex_` is never held while the core is called.
class ZarnImInterfaceImp : public ZarnImInterface {
 public:
  explicit ZarnImInterfaceImp(const std::string& appid);
  // Lets go of the core, with every callback registered through this facade.
  ~ZarnImInterfaceImp() override;
  ZarnImInterfaceImp(const ZarnImInterfaceImp&) = delete;
  ZarnImInterfaceImp& operator=(const ZarnImInterfaceImp&) = delete;

  void Init(const std::string& path) override;
  void Uninit() override;
  void Login() override;
  void SetCallback(ZarnImCallback* callback) override;
  void InitImContact() override;
  std::vector<std::string> GetAllImContact() override;
  std::string GetContactByZarnimId(const std::string& zarnim_id) override;
  void DeleteContactByZarnimId(const std::string& zarnim_id) override;
  void DeleteAllContacts() override;
  void UpdateContactAlias(const std::string& zarnim_id, const std::string& alias) override;
  void UploadImAvatarFile(const std::string& path) override;
  std::string GetImProfile() override;
  void UpdateImNickname(const std::string& nickname) override;
  void AcceptImFriendRequest(const std::string& zarnim_id, bool accept) override;
  std::vector<std::string> GetAllUnVerifyRequests() override;
  void GetImTicket(int unused) override;
  void GetImPublicAccountQrcode(int scene) override;
  std::string SendImTextMsg(const std::string& to_zarnim_id, const std::string& content) override;
  std::string SendImIotCmd(const std::string& to_zarnim_id, const std::string& type,
                           const std::string& content) override;
  unsigned int SendAppRequest(const ImAppRequest& request) override;
  void CancelAppRequest(unsigned int taskid) override;
  void CancelAllAppTask() override;
  unsigned long GetRealUin() override;
  unsigned long GetShowUin() override;
  void SubscribeNotifyCmdids(const unsigned int* cmdids, unsigned int count) override;
  void UnsubscribeNotifyCmdids(const unsigned int* cmdids, unsigned int count) override;
  void SubscribeSyncMessageTypes(const unsigned int* types, unsigned int count) override;
  void UnsubscribeSyncMessageTypes(const unsigned int* types, unsigned int count) override;
  void CancelLogin() override;
  void Logout() override;
  void SetVoipAppid(const std::string& voip_appid) override;
  void StartSync() override;

 private:
  ZarnImCallback* Callback() ZARN_EXCLUDES(mutex_);

  // Handed back to the registry by the release.
  std::shared_ptr<ImAppInterfaceImpl> zarnim_app_interface_;
  ZarnMutex mutex_;
  // The last callback set.
  ZarnImCallback* callback_ ZARN_GUARDED_BY(mutex_) = nullptr;
  std::vector<unsigned int> notify_cmdids_ ZARN_GUARDED_BY(mutex_);
  const std::string appid_;
};

#endif  // ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_INTERFACE_IMP_H_
