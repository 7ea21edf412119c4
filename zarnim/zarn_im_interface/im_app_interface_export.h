#ifndef ZARNIM_ZARN_IM_INTERFACE_IM_APP_INTERFACE_EXPORT_H_
#define ZARNIM_ZARN_IM_INTERFACE_IM_APP_INTERFACE_EXPORT_H_

#include <memory>
#include <string>
#include <vector>

#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarnim/zarn_im_interface/im_app_interface_impl.h"

// The IM core object as the application and the registry hold it: every operation is the
// object's own behind the boundary that no exception crosses (see common/zarn_export.h). One that
// stops on an exception fails as for any other cause: `Init` undoes what it did and starts
// nothing, an operation with a report reports the failure, a request gets no task id, a message
// no client id, a getter returns nothing. Only this class implements the public interface, so no
// operation can miss the boundary. Thread rule: the object's.
class ImAppInterfaceExport final : public ZarnImAppInterface, public ImAppInterfaceImpl {
 public:
  explicit ImAppInterfaceExport(const std::string& appid) : ImAppInterfaceImpl(appid) {}

  // A request of a facade's adapter (see `ImAppInterfaceImpl`), as the facades send it.
  unsigned int SendAppRequest(const ImAppRequest& request,
                              std::shared_ptr<ZarnImAppCallback> callback);

  void SetCallback(ZarnImAppCallback* callback) override;
  void RemoveCallback(unsigned long callbackid) override;
  void Init(const std::string& path) override;
  void Uninit() override;
  void Logout() override;
  std::string AppId() override;
  ImAccount* AppAccount() override;
  ImNetwork* AppNetwork() override;
  ZarnImContact* AppContact() override;
  unsigned long GetRealUin() override;
  void Cancel(ImCancelType type) override;
  unsigned int SendAppRequest(const ImAppRequest& request, ZarnImAppCallback* callback) override;
  void CancelAppRequest(unsigned int taskid) override;
  void StartImLogin() override;
  void CancelImLogin() override;
  void InitImContact() override;
  std::vector<std::string> GetAllImContact() override;
  std::string GetContactByZarnimId(const std::string& zarnim_id) override;
  void DeleteContactByZarnimId(const std::string& zarnim_id) override;
  void DeleteAllContacts() override;
  void UpdateContactAlias(const std::string& zarnim_id, const std::string& alias) override;
  void UploadImAvatarFile(const std::string& path) override;
  void RefreshImAvatar(const std::string& url) override;
  std::string GetImProfile() override;
  void UpdateImNickname(const std::string& nickname) override;
  void AcceptImFriendRequest(const std::string& zarnim_id, bool accept) override;
  std::vector<std::string> GetAllUnVerifyRequests() override;
  void StartImSync(unsigned int scene, unsigned int selector) override;
  void GetImTicket() override;
  void GetImPublicAccountQrcode(int scene) override;
  std::string SendImTextMsg(const std::string& to_zarnim_id, const std::string& content) override;
  std::string SendImIotCmd(const std::string& to_zarnim_id, const std::string& type,
                           const std::string& content) override;
  void SetVoipAppid(const std::string& voip_appid) override;
  void CreateImVoipRoom(const std::string& binder_username) override;
  void JoinImVoipRoom(const std::string& groupid, const std::string& from_zarnim_id) override;
  void HangupImVoip(const std::string& binder_zarnim_id, int type,
                    const std::string& groupid) override;
  void InviteImVoip(const std::string& groupid, const std::string& callee_zarnim_id) override;
  void SubscribeNotifyCmdids(unsigned long callbackid, std::vector<unsigned int> cmdids) override;
  void onReceiveImMessage(unsigned int cmdid, const std::string& data) override;
  void onAvatarUpdate(int error, const std::string& url) override;
  void onContactVerifyRequestUpdate(const std::string& zarnim_id,
                                    const std::string& request) override;
  void onHandleContactVerifyRequestComplete(const std::string& zarnim_id, int error) override;
  void onUpdateContactAlias(int error, const std::string& zarnim_id,
                            const std::string& alias) override;
  void onReceiveCertainMessage(unsigned int type, const ParsedImAppMessage& message) override;
  void onContactUpdate(int type, const std::string& zarnim_id,
                       const zarnim::Contact& contact) override;
};

#endif  // ZARNIM_ZARN_IM_INTERFACE_IM_APP_INTERFACE_EXPORT_H_
