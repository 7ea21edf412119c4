#ifndef ZARN_IM_INTERFACE_ZARN_IM_APP_INTERFACE_H_
#define ZARN_IM_INTERFACE_ZARN_IM_APP_INTERFACE_H_

#include <string>
#include <vector>

#include "zarn_abi/zarn_abi_check.h"
#include "zarn_im_api.pb.h"
#include "zarn_im_entity.pb.h"
#include "zarn_im_interface/zarn_im_app_callback.h"

// libzarn.so is built with hidden symbols; what an application calls carries this mark.
#define ZARN_IM_EXPORT __attribute__((visibility("default")))

// Objects of the IM half that its own components reach through the core object.
class ImAccount;
class ImNetwork;
class ZarnImContact;

// The IM core object of one application id: its account "im_account.ini" and contact database
// "main.sqlite" in data path + "/zarnim_cache/" + application id, its login, and the reports to
// the registered `ZarnImAppCallback` objects. `Init` is called from one thread at a time; the
// other operations may be called from any thread, also concurrently with `Uninit`. Two `Uninit`
// at once (the application's and one from inside a report, say) make one stop.
// Before `Init`, after an `Init` that started nothing and after `Uninit` an operation that needs
// the account logs "Not init, please init first!!!" and sends nothing. One whose result comes
// through a callback then reports it once with -422 (not started), on the IM request looper after
// it has returned, to the callbacks registered at the call that are still registered then (after
// `Uninit`, only those registered since), unless the stop of a start made meanwhile or the object's
// end drops it: the login, logout, contacts download, alias, accepting a friend request, avatar
// upload and refresh, nickname, ticket, QR code and the four room operations (a join, which has no
// code, reports room id 0, its group and sender, and an invalid room). The callback may stop,
// destroy or call the object again from inside. A refused friend request, contact deletions, a
// sync, a message (client id "") and a raw request (task id 0) report nothing, as when started.
class ZarnImAppInterface {
 public:
  virtual ~ZarnImAppInterface() = default;

  // Registers `callback` once (by address); null registers nothing. A callback that a full
  // facade of the id registered too stays registered until both registrations are removed.
  virtual void SetCallback(ZarnImAppCallback* callback) = 0;
  // Removes the registration made with `SetCallback` of the callback with the id `callbackid`
  // (its address). Once it returns, a callback that no facade registered as well is not called
  // again; a report to it running on another thread ends first, so it must not wait for that
  // thread.
  virtual void RemoveCallback(unsigned long callbackid) = 0;
  // Opens the account and the database below `path` and makes the id's network object. The
  // device half's `Init` starts the network library, which the IM half never does: with the
  // closed library an application starts its device half first (the stand-in serves an IM id
  // alone). A second call while initialised changes nothing. An empty or relative
  // `path` starts nothing; a cache directory that cannot be used leaves the id running from
  // memory, and a "main.sqlite" that is no regular file is not opened (each logged at level 4).
  // A cache directory that another process, or another started core object of this process
  // (one made by a second `CreateImAppInterface` of the id), holds under any spelling starts
  // nothing (a level-4 line with -415): one object of an id keeps its files at a time.
  virtual void Init(const std::string& path) = 0;
  // Cancels everything in flight, forgets the callbacks and closes what `Init` opened; returns
  // when no report runs or follows. While another thread stops the object, it returns once that
  // stop is made and no report runs, or at once when it comes from a report that the other stop
  // waits for (the stop is made when that report returns).
  virtual void Uninit() = 0;
  // Reports `OnLogoutComplete(0)` (-422 when not started); nothing is sent and nothing cleared.
  // Like every cancellable operation, one that a newer call of it or a cancel overtakes before
  // its report reports nothing; a cancel never waits for a report that runs.
  virtual void Logout() = 0;
  virtual std::string AppId() = 0;
  virtual ImAccount* AppAccount() = 0;
  virtual ImNetwork* AppNetwork() = 0;
  virtual ZarnImContact* AppContact() = 0;
  // The uin of the last login; after `Uninit` the last value read.
  virtual unsigned long GetRealUin() = 0;
  // Cancels the pending operation of `type` without a report; 0 cancels every operation that has
  // a cancel type (login, logout, avatar refresh, nickname, ticket, QR code, the four room
  // operations). Messages, contact work, alias and friend changes, avatar uploads and raw requests
  // have none and run on. It reaches every such operation asked for before it, also one whose
  // request has not gone out yet, which then never goes out.
  virtual void Cancel(ImCancelType type) = 0;
  virtual unsigned int SendAppRequest(const ImAppRequest& request, ZarnImAppCallback* callback) = 0;
  virtual void CancelAppRequest(unsigned int taskid) = 0;
  // Result through `OnImLoginComplete`; a newer login cancels the older, which reports nothing.
  virtual void StartImLogin() = 0;
  virtual void CancelImLogin() = 0;
  // Result through `OnInitContactsComplete`: 0 once the contacts are stored, else the first
  // error: the transport's, 1 for an unreadable reply, the server's, -401 when the network
  // library did not take a page's request, -413 for pages that asked for more but brought
  // nothing or did not move the download on to keys it had not been at, or for a download that
  // reached its ceiling of pages, -414 when a page could not be written (the next call then
  // downloads again), -421 for lack of memory, or -422 when the object is not started.
  virtual void InitImContact() = 0;
  virtual std::vector<std::string> GetAllImContact() = 0;
  virtual std::string GetContactByZarnimId(const std::string& zarnim_id) = 0;
  virtual void DeleteContactByZarnimId(const std::string& zarnim_id) = 0;
  virtual void DeleteAllContacts() = 0;
  // Sends the alias of a stored contact and stores it once the server took it; result through
  // `OnUpdateContactAlias`. For an id that is not stored nothing is sent and the report is 0.
  virtual void UpdateContactAlias(const std::string& zarnim_id, const std::string& alias) = 0;
  virtual void UploadImAvatarFile(const std::string& path) = 0;
  virtual void RefreshImAvatar(const std::string& url) = 0;
  // The stored own profile: a serialised zarnim::UserProfileInfo.
  virtual std::string GetImProfile() = 0;
  virtual void UpdateImNickname(const std::string& nickname) = 0;
  virtual void AcceptImFriendRequest(const std::string& zarnim_id, bool accept) = 0;
  virtual std::vector<std::string> GetAllUnVerifyRequests() = 0;
  virtual void StartImSync(unsigned int scene, unsigned int selector) = 0;
  virtual void GetImTicket() = 0;
  virtual void GetImPublicAccountQrcode(int scene) = 0;
  // Queues the message and returns its client id at once; `OnSendMsgResult` reports the outcome
  // with that id. Before `Init` and after `Uninit` nothing is queued and the id is "".
  virtual std::string SendImTextMsg(const std::string& to_zarnim_id,
                                    const std::string& content) = 0;
  // The same for an IoT command of `type`.
  virtual std::string SendImIotCmd(const std::string& to_zarnim_id, const std::string& type,
                                   const std::string& content) = 0;
  virtual void SetVoipAppid(const std::string& voip_appid) = 0;
  virtual void CreateImVoipRoom(const std::string& binder_username) = 0;
  virtual void JoinImVoipRoom(const std::string& groupid, const std::string& from_zarnim_id) = 0;
  virtual void HangupImVoip(const std::string& binder_zarnim_id, int type,
                            const std::string& groupid) = 0;
  virtual void InviteImVoip(const std::string& groupid, const std::string& callee_zarnim_id) = 0;
  virtual void SubscribeNotifyCmdids(unsigned long callbackid,
                                     std::vector<unsigned int> cmdids) = 0;

  // Called back by the IM half's own handlers and managers of the same application id.
  virtual void onReceiveImMessage(unsigned int cmdid, const std::string& data) = 0;
  virtual void onAvatarUpdate(int error, const std::string& url) = 0;
  virtual void onContactVerifyRequestUpdate(const std::string& zarnim_id,
                                            const std::string& request) = 0;
  virtual void onHandleContactVerifyRequestComplete(const std::string& zarnim_id, int error) = 0;
  virtual void onUpdateContactAlias(int error, const std::string& zarnim_id,
                                    const std::string& alias) = 0;
  virtual void onReceiveCertainMessage(unsigned int type, const ParsedImAppMessage& message) = 0;
  virtual void onContactUpdate(int type, const std::string& zarnim_id,
                               const zarnim::Contact& contact) = 0;
};

extern "C" {

// Ownership. The core object of an application id has holders: the application (from the
// `GetImAppInterface`, or the `CreateImAppInterface` that registered the object, to
// `DestroyImAppInterface`; however many calls it made, it holds the object once) and each live
// facade of the id (`ZarnImInterface`, `ZarnImBriefInterface`, `ZarnImVoipInterface`, from its
// factory call to its release). All holders reach the same object. A holder that lets go takes
// the callbacks it registered along (the application: those of `SetCallback`); the last one to
// let go stops the object as `Uninit` does and deletes it, returning once none of its work runs
// or follows. The application deletes no registered object, and the pointer it got stays valid
// until its `DestroyImAppInterface`; after that, `GetImAppInterface` returns the same object
// while a facade still holds it, otherwise a new, uninitialised one. A call that takes an id's
// object while the last holder's release is deleting it waits until it is gone, so a report of
// that object must not take it (nor make a facade of its id) while another thread lets go of
// its last holder.

// A new core object for `appid`, registered and held by the application unless the id has one
// already (the registered one stays; the new one is the caller's to delete, and its `Init` starts
// nothing, -415, while the registered one is started on the same directory); null when it cannot
// be made (out of memory, or in a child of fork()).
ZARN_IM_EXPORT ZarnImAppInterface* CreateImAppInterface(const std::string& appid);
// The registered core object of `appid`, made on first use, held by the application; null only
// when it cannot be made (out of memory, or in a child of fork()).
ZARN_IM_EXPORT ZarnImAppInterface* GetImAppInterface(const std::string& appid);
// The application lets go of the core object of `appid`; nothing when it holds none.
ZARN_IM_EXPORT void DestroyImAppInterface(const std::string& appid);
}

#endif  // ZARN_IM_INTERFACE_ZARN_IM_APP_INTERFACE_H_
