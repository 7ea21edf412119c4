#ifndef ZARNIM_ZARN_IM_INTERFACE_IM_APP_INTERFACE_IMPL_H_
#define ZARNIM_ZARN_IM_INTERFACE_IM_APP_INTERFACE_IMPL_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/zarn_parked_line.h"
#include "common/zarn_parked_report.h"
#include "common/zarn_result_codes.h"
#include "common/zarn_stop_steps.h"
#include "common/zarn_work_gate.h"
#include "common/zarn_work_lock.h"
#include "qorv/executor.h"
#include "zarn_im.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarndev/qorv/promise"
#include "zarndev/qorv/zarn_mutex.h"
#include "zarndev/qorv/zarn_with_memory.h"
#include "zarnim/zarn_im_interface/im_app_requests.h"
#include "zarnim/zarn_im_interface/im_callback_registry.h"
#include "zarnim/zarn_im_interface/im_cancel_table.h"
#include "zarnim/zarn_im_interface/im_contact_reports.h"
#include "zarnim/zarn_im_interface/im_core_context.h"
#include "zarnim/zarn_im_interface/im_login_chain.h"
#include "zarnim/zarn_im_interface/im_message_sender.h"
#include "zarnim/zarn_im_interface/im_own_profile.h"
#include "zarnim/zarn_im_interface/im_push_dispatch.h"
#include "zarnim/zarn_im_interface/im_voip_rooms.h"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_network.h"
#include "zarnim/zarn_im_storage/zarn_im_contact.h"
#include "zarnim/zarn_im_storage/zarn_im_db_manager.h"

class ImUploadAvatarManager;
class ImInitSyncManager;

// The IM core object of one application id: its life cycle (account, network adapter, database)
// and its operations. Its pieces each have a class: the callbacks (`ImCallbackRegistry`), the
// cancel table with its call serials (`ImCancelTable`), the push dispatch (`ImPushDispatch`),
// the raw requests (`ImAppRequests`), the login chain (`ImLoginChain`), the message sends
// (`ImMessageSender`), the user's own profile (`ImOwnProfile`), the voice-call rooms
// (`ImVoipRooms`) and the contact manager's reports (`ImContactReports`). The last seven reach
// the object only through the `ImCoreContext` it implements for them.
// Thread rule: `Init` comes from one application thread at a time; every other operation may
// come from any thread. Two `Uninit` at once make one stop: the later waits for the earlier,
// unless it comes from a report that the earlier waits for. Work that outlives a call (request
// continuations, posted items, pushes) holds a pass of the gate of the `Init` it belongs to, which
// `Uninit` closes before it lets go of anything, so none of it reaches the object or the
// application once `Uninit` has returned. The application reaches the object only through
// `ImAppInterfaceExport`, which keeps what its operations throw from leaving libzarn.
// A stop cannot fail half way: it allocates nothing (what it needs is made by `Init`) and throws
// nothing, and where a step of it could not end, it keeps the account and the network object
// alive rather than free them under that step's work (DESIGN.md, "A stop cannot fail half way").
//
// Lock order of the object and its pieces: none of their mutexes (the registry's and its
// running-report record's, `session_mutex_`, `init_sync_mutex_`, the cancel table's, the owed
// requests') is held while another is taken.
// None is held while a callback runs, a promise is cancelled, work is posted or a gate is passed
// or closed: reports and cancels run on snapshots outside them.
class ImAppInterfaceImpl : private ImCoreContext {
 public:
  explicit ImAppInterfaceImpl(const std::string& appid);
  virtual ~ImAppInterfaceImpl();
  // Stops the object for good and waits for every report and posted item of it on other
  // threads. Its last holder calls it before the deletion: a report still calling the object
  // must end before the object's destruction begins. The destructor calls it too; it runs once.
  void StopForDeletion();
  ImAppInterfaceImpl(const ImAppInterfaceImpl&) = delete;
  ImAppInterfaceImpl& operator=(const ImAppInterfaceImpl&) = delete;

  // The application's own registrations.
  void SetCallback(ZarnImAppCallback* callback) { callbacks_.Add(callback, nullptr); }
  void RemoveCallback(unsigned long callbackid) { callbacks_.Remove(callbackid, nullptr); }
  // Registrations of `registrant`: a full facade, a callback adapter, or null for the
  // application's own (see `ImCallbackRegistry`).
  void AddRegistration(ZarnImAppCallback* callback, const void* registrant) {
    callbacks_.Add(callback, registrant);
  }
  void RemoveRegistration(unsigned long callbackid, const void* registrant) {
    callbacks_.Remove(callbackid, registrant);
  }
  void RemoveRegistrations(const void* registrant) {
    callbacks_.RemoveAll(registrant);
    // A stop (made or under way) forgot the callbacks, but the report that made it from inside
    // may still run in one.
    if (!CurrentSession().inited) callbacks_.WaitForReportsElsewhere();
  }
  void Init(const std::string& path);
  void Uninit();
  void Logout();
  std::string AppId() override { return appid_; }
  ImAccount* AppAccount();
  ImNetwork* AppNetwork();
  ZarnImContact* AppContact();
  unsigned long GetRealUin();
  void Cancel(ImCancelType type);
  // The application owns its callback: the request only points to it.
  unsigned int SendAppRequest(const ImAppRequest& request, ZarnImAppCallback* callback) {
    return app_requests_.SendAppRequest(
        request,
        std::shared_ptr<ZarnImAppCallback>(std::shared_ptr<ZarnImAppCallback>(), callback));
  }
  // A callback of the library's own (a facade's adapter), held until the answer is over, so that
  // no other callback takes its address and the answer meanwhile.
  unsigned int SendAppRequest(const ImAppRequest& request,
                              std::shared_ptr<ZarnImAppCallback> callback) {
    return app_requests_.SendAppRequest(request, std::move(callback));
  }
  void CancelAppRequest(unsigned int taskid) { app_requests_.CancelAppRequest(taskid); }
  void StartImLogin() { login_.StartImLogin(); }
  void CancelImLogin() { Cancel(IM_CANCEL_TYPE_LOGIN); }
  void InitImContact();
  std::vector<std::string> GetAllImContact();
  std::string GetContactByZarnimId(const std::string& zarnim_id);
  void DeleteContactByZarnimId(const std::string& zarnim_id);
  void DeleteAllContacts();
  void UpdateContactAlias(const std::string& zarnim_id, const std::string& alias);
  void UploadImAvatarFile(const std::string& path) { profile_.UploadImAvatarFile(path); }
  void RefreshImAvatar(const std::string& url) { profile_.RefreshImAvatar(url); }
  std::string GetImProfile() { return profile_.GetImProfile(); }
  void UpdateImNickname(const std::string& nickname) { profile_.UpdateImNickname(nickname); }
  void AcceptImFriendRequest(const std::string& zarnim_id, bool accept);
  std::vector<std::string> GetAllUnVerifyRequests();
  void StartImSync(unsigned int scene, unsigned int selector) override;
  void GetImTicket();
  void GetImPublicAccountQrcode(int scene);
  std::string SendImTextMsg(const std::string& to_zarnim_id, const std::string& content) {
    return messages_.SendImTextMsg(to_zarnim_id, content);
  }
  std::string SendImIotCmd(const std::string& to_zarnim_id, const std::string& type,
                           const std::string& content) {
    return messages_.SendImIotCmd(to_zarnim_id, type, content);
  }
  void SetVoipAppid(const std::string& voip_appid) { rooms_.SetVoipAppid(voip_appid); }
  void CreateImVoipRoom(const std::string& binder_username) {
    rooms_.CreateImVoipRoom(binder_username);
  }
  void JoinImVoipRoom(const std::string& groupid, const std::string& from_zarnim_id) {
    rooms_.JoinImVoipRoom(groupid, from_zarnim_id);
  }
  void HangupImVoip(const std::string& binder_zarnim_id, int type, const std::string& groupid) {
    rooms_.HangupImVoip(binder_zarnim_id, type, groupid);
  }
  void InviteImVoip(const std::string& groupid, const std::string& callee_zarnim_id) {
    rooms_.InviteImVoip(groupid, callee_zarnim_id);
  }
  void SubscribeNotifyCmdids(unsigned long callbackid, std::vector<unsigned int> cmdids);
  void onReceiveImMessage(unsigned int cmdid, const std::string& data) {
    push_.onReceiveImMessage(cmdid, data);
  }
  void onAvatarUpdate(int error, const std::string& url) { profile_.onAvatarUpdate(error, url); }
  void onContactVerifyRequestUpdate(const std::string& zarnim_id, const std::string& request) {
    contact_reports_.onContactVerifyRequestUpdate(zarnim_id, request);
  }
  void onHandleContactVerifyRequestComplete(const std::string& zarnim_id, int error) {
    contact_reports_.onHandleContactVerifyRequestComplete(zarnim_id, error);
  }
  void onUpdateContactAlias(int error, const std::string& zarnim_id, const std::string& alias) {
    contact_reports_.onUpdateContactAlias(error, zarnim_id, alias);
  }
  void onReceiveCertainMessage(unsigned int type, const ParsedImAppMessage& message) {
    push_.onReceiveCertainMessage(type, message);
  }
  void onContactUpdate(int type, const std::string& zarnim_id, const zarnim::Contact& contact) {
    contact_reports_.onContactUpdate(type, zarnim_id, contact);
  }

  // After an `Init` that stopped on an exception part way: undoes what it had done (the
  // registrations, the network object, the contact manager and database, the loopers' count, the
  // account), so that the next `Init` starts completely, and logs `code`; nothing when the start
  // was complete or is another thread's stop.
  void AbandonStart(int code);
  // After an operation with a report that stopped on an exception before its work was under way:
  // it calls `operation` with `args` on the dispatch looper, as it would have reported its
  // result, or as a not-started report when the object is not started.
  template <typename... Params, typename... Args>
  void AbandonReport(void (ZarnImAppCallback::*operation)(Params...), const Args&... args);
  // The operations whose report of a refusal carries nothing but the code.
  enum class Refused { kLogout, kLogin, kInitContacts, kAvatar };
  // As `AbandonReport`, with the no-memory code, with no memory: the report was made with the
  // object, and waits for memory to be posted.
  void AbandonReport(Refused call);

 private:
  // What the pieces reach of the object (see `ImCoreContext`).
  Session CurrentSession() override;
  ImAccount* Account() override { return account_.get(); }
  ImNetwork* Network() override { return network_.get(); }
  ImCallbackRegistry& Callbacks() override { return callbacks_; }
  ImCancelTable& Cancels() override { return cancels_; }
  bool PostOwned(std::function<void(const Gate&)> work) override;
  // Posts `report` to every callback; throws std::bad_alloc, having posted nothing, when short.
  void PostRefused(const ImCallbackRegistry::Report* report);
  // Drops what is queued on the two loopers with this object as owner; a running item of it
  // holds a pass of the gate, which `Uninit` has closed first.
  void RemoveOwnedWork();

  // The init download and the syncs of this id.
  std::shared_ptr<ImInitSyncManager> InitSyncManager() ZARN_EXCLUDES(init_sync_mutex_);
  void __DoStartInit(const Gate& gate);
  void __DoStartSync(unsigned int scene, unsigned int selector);
  // `generation`: the store's that the download was stored at (`ImAccount::StoreGeneration`).
  void OnInitComplete(ZarnWorkGate& gate, int code, unsigned long generation);
  // Stops the runs of this start: the page in flight is cancelled, no step goes on.
  bool StopInitSync() noexcept ZARN_EXCLUDES(init_sync_mutex_);

  // The contact manager of one start: made by `Init` on the start's account, adapter and
  // database, deleted by `Uninit` while they still exist.
  void InitContact();
  bool UninitContact() noexcept;
  // What `Uninit` and an abandoned start undo, each step only of what exists: the contact manager
  // and the network object, then the account, the loopers' count, the database and the lock.
  // `steps` keep the network object and the account alive when a step before did not end.
  void CloseStart(ZarnStopSteps& steps);
  void ReleaseStart(ZarnStopSteps& steps);
  // Takes the stop of the current start for this thread, and the start's gate into `gate`: false
  // when nothing is started, or when another thread's stop has ended meanwhile or, if this thread
  // holds that stop up from inside a report, will end after the report.
  bool BeginStop(Gate* gate) ZARN_EXCLUDES(session_mutex_);
  // The stop is made: the next `Init` may start again.
  void EndStop() ZARN_EXCLUDES(session_mutex_);
  // Whether the object is initialised or being stopped, for the log.
  bool Inited() ZARN_EXCLUDES(session_mutex_);
  // The stop before a deletion in a child of fork(), where only a `delete` of the application's
  // reaches it (the exports end at once there): the start is the parent's, and its threads are
  // not there to be waited for; it is forgotten, not torn down. Without `session_mutex_`, which a
  // thread the child does not have may have held at the fork: the analysis cannot tell that the
  // child has no other thread.
  void ForgetInForkChild() ZARN_NO_THREAD_SAFETY_ANALYSIS;
  // Opens "main.sqlite" of the cache directory, unless something other than a regular file is
  // there (logged; the contact operations then fail with their own lines).
  void OpenDb();
  // The database's fresh start of this start's store: clears the account's download records.
  // True once that is saved, or when the id runs from memory with no account file on disk.
  bool ForgetDownload() noexcept;

  // The report of a call refused for lack of memory, bound while memory is there: nothing else
  // would make it again once memory returns.
  struct RefusedReport {
    RefusedReport(ImAppInterfaceImpl* owner, ImCallbackRegistry::Report made)
        : report(std::move(made)), parked(owner, &ImAppInterfaceImpl::PostRefused, &report) {}
    const ImCallbackRegistry::Report report;
    ZarnParkedReport<ImAppInterfaceImpl, const ImCallbackRegistry::Report*> parked;
  };
  // In the order of `Refused`.
  RefusedReport refused_[4] = {
      {this, calling(&ZarnImAppCallback::OnLogoutComplete, kZarnImErrNoMemory)},
      {this, calling(&ZarnImAppCallback::OnImLoginComplete, kZarnImErrNoMemory)},
      {this, calling(&ZarnImAppCallback::OnInitContactsComplete, kZarnImErrNoMemory)},
      {this, calling(&ZarnImAppCallback::OnAvatarUpdate, kZarnImErrNoMemory, std::string())},
  };

  // The cache directory's lock, held from the account's opening until the start's files are
  // closed. Shared with no other core object of the process: two objects of one id would each
  // write the account file over the other's and run the id's downloads twice.
  ZarnWorkLock work_lock_{ZarnWorkLock::kAlone};
  // The account and the adapter of a start, and (below) its contact manager, which works on
  // both: `Init` makes them in this order, `Uninit` deletes them in the reverse one.
  std::unique_ptr<ImAccount> account_;
  std::unique_ptr<ImNetwork> network_;
  // Whether the start counts among the loopers' users, and has opened its database.
  bool loopers_acquired_ = false;
  bool db_opened_ = false;
  // Only the deleting thread touches it.
  bool stopped_for_deletion_ = false;
  std::atomic<unsigned long> uin_{0};
  // Set before the adapter attaches and cleared after it detached: the push slots read it.
  std::atomic<qorv::executor*> dispatch_executor_{nullptr};
  // The start. `is_inited_` is the object's one started state: set by `Init` as its last step,
  // cleared when a stop begins. `gate_` is the gate of the current `Init` (a fresh one while not
  // initialised), `closing_gate_` the gate of the start that a stop under way closes: stops go
  // one at a time, and no `Init` starts during one. `next_gate_`, made by `Init`, becomes
  // `gate_` when a stop begins: a stop must not need memory to begin.
  ZarnMutex session_mutex_;
  std::condition_variable stopped_;
  bool is_inited_ ZARN_GUARDED_BY(session_mutex_) = false;
  Gate gate_ ZARN_GUARDED_BY(session_mutex_);
  Gate closing_gate_ ZARN_GUARDED_BY(session_mutex_);
  Gate next_gate_ ZARN_GUARDED_BY(session_mutex_);
  // Refusals of this start parking their reports without a pass (no room for one): a stop takes
  // the parked reports off only once none is under way, so that none is parked after that.
  // `stopped_` tells of the last one's end.
  int parkings_ ZARN_GUARDED_BY(session_mutex_) = 0;
  ImCancelTable cancels_;
  ImCallbackRegistry callbacks_;
  const std::string appid_;
  std::string cache_dir_;
  // The database of the start, kept whole: closing it must not need memory.
  std::string db_path_;
  // Given to the database with the start's `initDb`, which keeps it only while it is held: let go
  // with the account, before the database.
  std::shared_ptr<const ZarnImdbManager::FreshStart> fresh_start_;
  // Avatar uploads: made with the object, so that uploads from any thread find it.
  const std::unique_ptr<ImUploadAvatarManager> avatar_manager_;
  std::unique_ptr<ZarnImContact> contact_;
  // The init and sync runs of the current start; created on first use, dropped by `Uninit`.
  ZarnMutex init_sync_mutex_;
  std::shared_ptr<ImInitSyncManager> init_sync_manager_ ZARN_GUARDED_BY(init_sync_mutex_);
  ImAppRequests app_requests_{*this};
  ImLoginChain login_{*this};
  ImMessageSender messages_{*this};
  ImOwnProfile profile_{*this, *avatar_manager_};
  ImVoipRooms rooms_{*this};
  ImContactReports contact_reports_{*this};
  ImPushDispatch push_{*this, rooms_};
  // The lines of the starts that failed, the application's only word of them.
  ZarnParkedLine start_failures_;
};

template <typename... Params, typename... Args>
void ImAppInterfaceImpl::AbandonReport(void (ZarnImAppCallback::*operation)(Params...),
                                       const Args&... args) {
  // The call was refused as it came, so nothing was made for it in advance: its report, which
  // carries the call's values, is made and posted again after a pause while memory is short.
  const bool posted = zarn_with_memory([&] {
    return PostOwned([this, report = calling(operation, args...)](const Gate& gate) {
      callbacks_.ReportToAll(*gate, report);
    });
  });
  if (!posted) ReportNotStarted(operation, args...);
}

#endif  // ZARNIM_ZARN_IM_INTERFACE_IM_APP_INTERFACE_IMPL_H_
