#ifndef ZARNDEV_ZARN_DEV_INTERFACE_ZARN_DEV_INTERFACE_IMPL_H_
#define ZARNDEV_ZARN_DEV_INTERFACE_ZARN_DEV_INTERFACE_IMPL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/zarn_owed_requests.h"
#include "common/zarn_parked_line.h"
#include "common/zarn_parked_report.h"
#include "common/zarn_push_slots.h"
#include "common/zarn_result_codes.h"
#include "common/zarn_stop_steps.h"
#include "common/zarn_work_gate.h"
#include "common/zarn_work_lock.h"
#include "qorv/executor.h"
#include "zarn_dev_api.pb.h"
#include "zarn_dev_interface/zarn_dev_callback.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_network/zarn_app_callback.h"
#include "zarn_network/zarn_app_interface.h"
#include "zarndev/qorv/zarn_mutex.h"
#include "zarndev/qorv/zarn_thread_annotations.h"
#include "zarndev/zarn_dev_logic/zarn_dev_account.h"
#include "zarndev/zarn_dev_logic/zarn_dev_network.h"
#include "zarndev/zarn_dev_logic/zarn_dev_task_manager.h"

// The device half's interface object: starts and stops the network library, the device looper,
// the account, the network adapter and the login manager, and turns their results and the
// library's connection events into the application's callbacks. The application reaches it only
// through `ZarnDevInterfaceExport`, which keeps what its operations throw from leaving libzarn.
// Thread rule: the application calls the operations from one thread at a time; the library's
// events, the login manager's signals and the posted work arrive on other threads and read only
// `callback_`, `account_state_`, `executor_` and what the work gate lets them reach.
// A stop cannot fail half way: it allocates nothing (what it needs is made by `Init`) and throws
// nothing, and where a step of it could not end, it keeps the account and the adapter alive
// rather than free them under that step's work (DESIGN.md, "A stop cannot fail half way").
class ZarnDevInterfaceImpl : public ZarnAppCallback, public ZarnPushSlots<ZarnDevInterfaceImpl> {
 public:
  ZarnDevInterfaceImpl() = default;
  virtual ~ZarnDevInterfaceImpl();
  // Stops the object for good, once; `DestroyZarnDevInterface` calls it before the deletion: a
  // report of the library still calling the object must end before its destruction begins.
  void StopForDeletion();
  ZarnDevInterfaceImpl(const ZarnDevInterfaceImpl&) = delete;
  ZarnDevInterfaceImpl& operator=(const ZarnDevInterfaceImpl&) = delete;

  void SetCallback(ZarnDevCallback* callback);
  ZarnDevCallback* GetCallback();
  void InitLog(const std::string& path, int level);
  void Init(const ZarnDevInitParameter& param);
  void Uninit();
  std::uint16_t GetAccountState();
  void Logout();
  std::string GetToken();
  std::uint64_t GetRealUin();
  void Cancel(ZarnDevCancelType type);
  unsigned int SendDevRequest(const ZarnDevRequest& request);
  void CancelDevRequest(unsigned int taskid);
  void StartDevLogin();
  std::string GetZarnId();
  void SetProxyInfo(const std::string& bytes);
  // After an `Init` that stopped on an exception part way: undoes what it had done (the
  // registrations, the network object, the looper's and the library's counts, the account), so
  // that the next `Init` starts completely, and logs `code`; nothing when the start was complete.
  void AbandonStart(int code);
  // After a `StartDevLogin` or `Logout` that stopped on an exception before its work was posted:
  // the operation reports that it could not start for lack of memory, on the device looper as it
  // would have reported its result, also when the half is not started.
  void AbandonLogin();
  void AbandonLogout();

  // ZarnAppCallback, on the network library's thread.
  void OnSessionTimeout(const char* data, unsigned int length) override;
  void OnLonglinkConnected() override;
  void OnLonglinkDisconnected() override;

 private:
  friend class ZarnPushSlots<ZarnDevInterfaceImpl>;

  // The steps of `Init`, in their order. The first refuses start parameters that name no usable
  // work directory, the second a work directory that is another process's or an account that
  // cannot be read now; nothing is started then.
  bool MakeWorkDirectory(const ZarnDevInitParameter& param);
  bool OpenAccount();
  // False when the looper cannot be started: what it started is undone then.
  bool StartLibraryAndLooper(const ZarnDevInitParameter& param);
  void CreateNetwork();
  void EnsureDeviceId();
  void WriteStartValues(const ZarnDevInitParameter& param);
  void StartAuthManager();
  // Stops the network library that the first instance's `Init` started.
  void StopLibrary();
  // Lets go of this start's count of started objects: the last one drops the looper's work.
  void Uncount();
  // What `Uninit` and an abandoned start undo: each step only of what exists, through `steps`,
  // which keep the account and the adapter alive when a step before them did not end.
  void TearDown(ZarnStopSteps& steps) noexcept;
  // Posts the report of `operation` to the device looper, where the start's gate lets it
  // through; throws std::bad_alloc, having posted nothing, while memory is short.
  void PostReport(void (ZarnDevCallback::*operation)(int), int code);
  // The one report of a `StartDevLogin` or `Logout` of a half that is not started: `code` to the
  // callback set now, on the device looper once the call has returned (see `ZarnAfterCall`),
  // unless a stop comes first or the callback is no longer set.
  void ReportNotStarted(void (ZarnDevCallback::*operation)(int), int code);
  // Drops the reports of `ReportNotStarted` not made yet, and waits for one being made on another
  // thread.
  void CloseIdleGate() ZARN_EXCLUDES(idle_mutex_);
  // The stop before a deletion in a child of fork(), where only a `delete` of the object's own
  // reaches it (the exports end at once there): the state is the parent's, and its threads are
  // not there to be waited for; it is forgotten, not torn down.
  void ForgetInForkChild();

  // Slots of the login manager's signals, on the device looper.
  void __OnAuthOK();
  void __OnAuthFailed(int code);
  // A push's copy, from the adapter's push slots on the network library's thread, to the device
  // looper.
  void PostPush(ZarnPushKind kind, unsigned int cmdid, std::string bytes);
  // Work items on the device looper; each passes the gate of the start it was posted in.
  void __DoReceiveDevMessage(const std::shared_ptr<ZarnWorkGate>& gate, unsigned int cmdid,
                             const std::string& msg_data);
  void __DoReceiveDevNotify(const std::shared_ptr<ZarnWorkGate>& gate, unsigned int cmdid,
                            const std::string& notify_data);
  void __DoSetProxyInfo(const std::shared_ptr<ZarnWorkGate>& gate, const std::string& bytes);
  void __DoLogout(const std::shared_ptr<ZarnWorkGate>& gate, const ZarnDevTaskManager::Run& run);
  void OnLogoutComplete(int code);
  // Lists the application's request `taskid` as owed a report and reports its answer, which
  // `promise` brings, unless a cancel comes first.
  void Follow(qorv::promise& promise, unsigned int taskid);
  // Every call of the application's callback goes through here: none while no callback is set,
  // and what it throws is logged and goes no further (see zarn_dev_callback.h). The caller ends
  // its own bookkeeping first, since the callback may stop or destroy this object.
  template <typename... Params, typename... Args>
  void Report(void (ZarnDevCallback::*operation)(Params...), Args... args);

  // The work directory's lock, held from the account's opening until the account is gone.
  ZarnWorkLock work_lock_;
  // Made by `Init`, deleted by `Uninit`: the adapter first, the account after it.
  std::unique_ptr<ZarnDevAccount> account_;
  std::unique_ptr<ZarnDevNetwork> network_;
  // Set before the adapter exists and cleared after it is gone: the push slots read it.
  qorv::executor* executor_ = nullptr;
  bool is_inited_ = false;
  bool stopped_for_deletion_ = false;
  // Whether this start is counted in `s_zarn_dev_count_`, and has set up the login manager.
  bool counted_ = false;
  bool auth_started_ = false;
  std::atomic<ZarnDevCallback*> callback_{nullptr};
  ZarnAppInterface* app_ = nullptr;
  std::string work_dir_;
  std::atomic<std::uint16_t> account_state_{0};
  ZarnDevInitParameter init_param_;
  // Made by Init before the adapter, closed by Uninit: every posted item and continuation that
  // reaches this object holds it, since removing the object's items does not wait for one that
  // runs. Kept until the adapter is gone: the push slots read it.
  std::shared_ptr<ZarnWorkGate> gate_;
  // The gate of the reports that the half makes while not started: made by the first of them,
  // closed by the next `Uninit` or the object's end.
  ZarnMutex idle_mutex_;
  std::shared_ptr<ZarnWorkGate> idle_gate_ ZARN_GUARDED_BY(idle_mutex_);
  // The application's requests still owed a result (the application's threads and the default
  // executor).
  ZarnOwedRequests requests_;
  // The reports of a login and a logout that could not start for lack of memory, made with the
  // object: nothing else is left to make them again once memory returns.
  using AbandonedReport =
      ZarnParkedReport<ZarnDevInterfaceImpl, void (ZarnDevCallback::*)(int), int>;
  AbandonedReport abandoned_login_{this, &ZarnDevInterfaceImpl::PostReport,
                                   &ZarnDevCallback::OnDevLoginComplete, kZarnDevErrNoMemory};
  AbandonedReport abandoned_logout_{this, &ZarnDevInterfaceImpl::PostReport,
                                    &ZarnDevCallback::OnDevLogoutComplete, kZarnDevErrNoMemory};
  // The lines of the starts that failed, the application's only word of them.
  ZarnParkedLine start_failures_;

  // Started interface objects; the first starts the library and the looper, the last stops the
  // looper.
  static std::atomic<int> s_zarn_dev_count_;
};

#endif  // ZARNDEV_ZARN_DEV_INTERFACE_ZARN_DEV_INTERFACE_IMPL_H_
