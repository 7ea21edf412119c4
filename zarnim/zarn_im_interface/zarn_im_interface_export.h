#ifndef ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_INTERFACE_EXPORT_H_
#define ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_INTERFACE_EXPORT_H_

#include <string>
#include <vector>

#include "zarn_im_interface/zarn_im_interface.h"
#include "zarnim/zarn_im_interface/zarn_im_interface_imp.h"

// The full facade as the application holds it: every operation is the facade's own behind the
// boundary that no exception crosses (see common/zarn_export.h); one that stops on an exception
// fails as for any other cause, and what it forwards to the core object fails as the core's
// operation does. Only this class implements the public interface, so no operation can miss the
// boundary. Thread rule: the facade's.
class ZarnImInterfaceExport final : public ZarnImInterface, public ZarnImInterfaceImp {
 public:
  explicit ZarnImInterfaceExport(const std::string& appid) : ZarnImInterfaceImp(appid) {}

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
};

#endif  // ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_INTERFACE_EXPORT_H_
