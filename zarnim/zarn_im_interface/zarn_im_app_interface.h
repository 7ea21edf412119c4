#ifndef ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_APP_INTERFACE_H_
#define ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_APP_INTERFACE_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/zarn_owed_requests.h"
#include "common/zarn_work_gate.h"
#include "qorv/executor.h"
#include "qorv/promise"
#include "zarn_im.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarnim/zarn_im_interface/im_callback_registry.h"
#include "zarnim/zarn_im_interface/im_cancel_table.h"
#include "zarnim/zarn_im_interface/im_push_dispatch.h"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_network.h"

class ImUploadAvatarManager;
class ImInitSyncManager;

// The IM core object of one application id: its account, network adapter and database, its
// login, its cancel table and the reports to the application's callbacks.
// Thread rule: `Init` and `Uninit` come from one application thread at a time; every other
// operation may come from any thread. Work that outlives a call (request continuations, posted
// items, pushes) holds a pass of the gate of the `Init` it belongs to, which `Uninit` closes
// before it lets go of anything, so none of it reaches the object or the application once
// `Uninit` has returned. The callbacks (`ImCallbackRegistry`) and the cancel table with its call
// serials (`ImCancelTable`) have their own classes and locks; reports and cancels run on
// snapshots outside them. The push dispatch (`ImPushDispatch`) turns pushes into reports.
class ImAppInterfaceImpl : public ZarnImAppInterface {
 public:
  explicit ImAppInterfaceImpl(const std::string& appid);
  ~ImAppInterfaceImpl() override;
  ImAppInterfaceImpl(const ImAppInterfaceImpl&) = delete;
  ImAppInterfaceImpl& operator=(const ImAppInterfaceImpl&) = delete;

  // The application's own registrations.
  void SetCallback(ZarnImAppCallback* callback) override;
  void RemoveCallback(unsigned long callbackid) override;
  // Registrations of `registrant`: a full facade, a callback adapter, or null for the
  // application's own (see `ImCallbackRegistry`).
  void AddRegistration(ZarnImAppCallback* callback, const void* registrant);
  void RemoveRegistration(unsigned long callbackid, const void* registrant);
  void RemoveRegistrations(const void* registrant);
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

 private:
  // A piece of the object: it posts as the object's owned work and reads its session and
  // account as the object does.
  friend class ImPushDispatch;

  // What an operation started now belongs to: the gate of the current `Init` (a fresh one while
  // not initialised) and whether the object is initialised.
  struct Session {
    std::shared_ptr<ZarnWorkGate> gate;
    bool inited = false;
  };
  Session CurrentSession();

  // The steps of the login chain of the call `serial`, on the IM request looper.
  qorv::promise __OnLoginResult(const std::shared_ptr<ZarnWorkGate>& gate, unsigned long serial,
                                int code);
  void __OnProfileResult(int code, const zarn::ModUserInfo& profile);

  // The init download and the syncs of this id.
  std::shared_ptr<ImInitSyncManager> InitSyncManager();
  void __DoStartInit(const std::shared_ptr<ZarnWorkGate>& gate);
  void __DoStartSync(unsigned int scene, unsigned int selector);
  void __OnInitComplete(ZarnWorkGate& gate, int code);
  // Stops the runs of this start: the page in flight is cancelled, no step goes on.
  void __StopInitSync();

  // Posted work of the operations that run on the dispatch looper: messages, raw requests,
  // ticket, QR code, voice-call rooms, avatar and nickname.
  using Gate = std::shared_ptr<ZarnWorkGate>;
  // Posts `work` to the dispatch looper with this object as owner, to run under a pass of the
  // current gate; false (nothing posted) when the object is not initialised. All the object's
  // posts go through it: the pass held while posting makes `Uninit` sweep the queue only after
  // the post, so no item of a start outlives it.
  bool PostOwned(std::function<void(const Gate&)> work);
  // Drops what is queued on the two loopers with this object as owner and waits for a running
  // item of it on another thread.
  void __RemoveOwnedWork();
  // Posts a new call of `type` (`PostOwned` with the call's serial), or logs that the object is
  // not initialised.
  void PostCall(ImCancelType type, std::function<void(const Gate&, unsigned long)> work);
  // The VoIP application id of the account; "" when not initialised.
  std::string VoipAppid();
  void __DoSendTextMsg(const Gate& gate, const ImApiSendMsgParams& params);
  void __DoSendIotCmd(const Gate& gate, const ImApiSendMsgParams& params);
  void __OnSendMsgResult(const Gate& gate, qorv::promise send, const char* log_name,
                         const std::string& cli_msgid);
  // Under a pass of the start's gate, taken by the caller.
  void __OnAppResponse(const Gate& request_gate, unsigned int taskid, ZarnImAppCallback* callback,
                       int code, const ImAppResponse* response);
  // Forgets the raw requests in flight; their functions went with the adapter.
  void __ForgetAppRequests();
  void __DoGetImTicket(const Gate& gate, unsigned long serial);
  void __DoGetImPublicAccountQrcode(const Gate& gate, unsigned long serial, int scene);
  void __OnQrcode(const Gate& gate, int code, const ImApiGetPublicAccountQrcodeResp& response);
  void __DoCreateImVoipRoom(const Gate& gate, unsigned long serial,
                            const ImApiCreateRoomParams& params);
  void __DoHangupImVoip(const Gate& gate, unsigned long serial, const std::string& binder_zarnim_id,
                        const ImApiVoipHangupParams& params);
  void __DoInviteImVoip(const Gate& gate, unsigned long serial, const std::string& groupid,
                        const std::string& callee_zarnim_id, ImApiInviteVoipParams params);
  // Avatar and nickname: work items on the dispatch looper, with this object as owner, and the
  // end of a running upload, which `Uninit` stops before the adapter and the account go.
  void __DoUploadAvatar(const Gate& gate, const std::string& path);
  void __DoRefreshImAvatar(const Gate& gate, unsigned long serial, const std::string& url);
  void __DoUpdateImNickname(const Gate& gate, unsigned long serial, const std::string& nickname,
                            const ImOplogParams& params);
  void __StopAvatarUpload();

  ImAccount* account_ = nullptr;
  ImNetwork* network_ = nullptr;
  std::atomic<unsigned long> uin_{0};
  // Set before the adapter attaches and cleared after it detached: the push slots read it.
  std::atomic<qorv::executor*> dispatch_executor_{nullptr};
  bool is_inited_ = false;
  ImCancelTable cancels_;
  ImCallbackRegistry callbacks_;
  const std::string appid_;
  std::string cache_dir_;
  // Avatar uploads: made with the object, so that uploads from any thread find it.
  const std::unique_ptr<ImUploadAvatarManager> avatar_manager_;
  ZarnImContact* contact_ = nullptr;
  std::mutex session_mutex_;  // guards session_
  Session session_;
  // The init and sync runs of the current start; created on first use, dropped by `Uninit`.
  std::mutex init_sync_mutex_;  // guards init_sync_manager_
  std::shared_ptr<ImInitSyncManager> init_sync_manager_;

  // Messages, raw requests, ticket, QR code and voice-call rooms.
  // The raw requests in flight: `CancelAppRequest` closes a request's gate, so that a response
  // already on its way is not reported once the cancel has returned.
  ZarnOwedRequests app_requests_;
  ImPushDispatch push_{*this};

  // The contact manager of one start: made by `Init` on the start's account, adapter and
  // database, deleted by `Uninit` while they still exist.
  void __InitContact();
  void __UninitContact();

  // Opens "main.sqlite" of the cache directory, unless something other than a regular file is
  // there (logged; the contact operations then fail with their own lines).
  void __OpenDb();
};

#endif  // ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_APP_INTERFACE_H_
