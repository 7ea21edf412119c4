#ifndef ZARNDEV_ZARN_DEV_LOGIC_ZARN_DEV_AUTH_MANAGER_H_
#define ZARNDEV_ZARN_DEV_LOGIC_ZARN_DEV_AUTH_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/zarn_result_codes.h"
#include "common/zarn_work_gate.h"
#include "qorv/executor.h"
#include "zarn_dev_api.pb.h"
#include "zarn_network/zarn_app_interface.h"
#include "zarndev/qorv/promise"
#include "zarndev/qorv/xsignal.h"
#include "zarndev/qorv/zarn_mutex.h"
#include "zarndev/qorv/zarn_thread_annotations.h"
#include "zarndev/zarn_dev_logic/zarn_dev_account.h"
#include "zarndev/zarn_dev_logic/zarn_dev_network.h"
#include "zarndev/zarn_dev_logic/zarn_dev_task_manager.h"

// Logs the device in and keeps it logged in: chooses between the automatic login, the manual
// login and the IoT binding, retries failures by a fixed policy, hands the device session to the
// network library and reports through three signals. One process-wide object
// (`qorv::singleton<ZarnDevAuthManager>`). `StartAuth` and `Uninit` run on the application's
// thread, `OnSessionTimeout` on the network library's; every step, retry, result handler and
// signal emission runs on the device looper. Each posted step and result handler belongs to a
// login run (`ZarnDevTaskManager::JoinRun`) and does its work under a pass of it, so that the
// application's cancel of the login also ends the steps and retries still to come. `mutex_`
// guards what `Uninit` clears; `stopped_` and `phase_` are atomics because the network thread
// reads them.
class ZarnDevAuthManager {
 public:
  // Reads the device interface's account state (4: a logout is in progress).
  using AccountStateReader = std::function<unsigned short()>;

  ZarnDevAuthManager();
  // Stops any login in progress and drops its steps (`StopAuth`, then `Uninit`), then destroys
  // the members, the signals last.
  ~ZarnDevAuthManager();
  ZarnDevAuthManager(const ZarnDevAuthManager&) = delete;
  ZarnDevAuthManager& operator=(const ZarnDevAuthManager&) = delete;

  // Takes the device looper's executor.
  void Init();
  // The device interface installs how the account state is read; a session time-out during a
  // logout then starts no login. Until it is set (and after `Uninit`) no logout is assumed. It
  // is called on the network library's thread, and `Uninit` waits for such a call.
  void SetAccountStateReader(AccountStateReader reader);
  // Starts a login with the interface's application object, adapter and account.
  void StartAuth(ZarnAppInterface* app, ZarnDevNetwork* network, ZarnDevAccount* account,
                 const ZarnDevInitParameter& param);
  // The network library reported a session time-out.
  void OnSessionTimeout() ZARN_EXCLUDES(mutex_);
  // Phase 0, stopped, every registered request cancelled.
  void StopAuth() ZARN_EXCLUDES(mutex_);
  // Called by the interface before it deletes the account and the adapter: forgets them, the
  // application object, the executor and the account-state reader, cancels the login run and its
  // request in flight, drops this manager's queued and delayed steps and returns only when no step,
  // result handler or signal emission of the manager is still running (unless called on the device
  // looper itself), nor a session time-out on another thread. Later time-outs, retries and results
  // do nothing until the next `Init` and `StartAuth`. A stop's step: it needs no memory for what
  // it must end and throws nothing; false when the cancel of the login request in flight threw,
  // so that the caller keeps what that request uses alive.
  bool Uninit() noexcept ZARN_EXCLUDES(mutex_);

  qorv::xsignal<void()> auth_ok_signal_;
  qorv::xsignal<void(int)> auth_failed_signal_;
  // Emitted with 1 as each login request starts; nothing listens to it.
  qorv::xsignal<void(int)> auth_start_signal_;

 private:
  using Run = ZarnDevTaskManager::Run;
  using Step = void (ZarnDevAuthManager::*)(const Run&);

  // The three login requests, which a retry repeats.
  enum class Kind : std::uint8_t { kAuto = 3, kManual = 4, kBind = 5 };
  enum class Phase : std::uint8_t {
    kIdle = 0,
    kInFlight = 1,
    kLoggedIn = 2,
    // Failed, or switched to the binding.
    kFailed = 3,
  };

  // What a step or a result handler works with, copied under `mutex_` when it begins; all null
  // once `Uninit` has run.
  struct Context {
    qorv::executor* executor = nullptr;
    ZarnAppInterface* app = nullptr;
    ZarnDevNetwork* network = nullptr;
    ZarnDevAccount* account = nullptr;
    ZarnDevInitParameter param;
    bool valid() const { return executor != nullptr && account != nullptr; }
  };

  // The steps, posted to the device looper with this object as owner and the login run they
  // belong to; a step of a cancelled run does nothing.
  void __DoStartAuth(const Run& run);
  void __DoAutoAuth(const Run& run);
  void __DoManualAuth(const Run& run);
  void __DoBindIotDevice(const Run& run);
  // The automatic and the manual login share their shape.
  void DoKeyedAuth(Kind kind, const Run& run);
  void DoBindIotDevice(const Run& run);
  // Runs `work`, a step or result handler of `run`. One that runs out of memory fails the
  // attempt with kZarnDevErrNoMemory, as an unreadable reply fails it: `retry` is retried by the
  // policy, and the login reports once the retries are spent, or at once when not even a retry
  // can be scheduled. Nothing when the run was cancelled meanwhile.
  template <typename Work>
  void Contained(Step retry, const Run& run, Work work);

  // Hands over the saved session.
  void __InitSession() ZARN_REQUIRES(mutex_);
  // Hands an empty session over to `app`.
  void __ResetSession(ZarnAppInterface* app);
  // Registers the login request in flight, drops the retries of earlier attempts and installs
  // the result handler on it, which reports only while `run` is open.
  template <typename Result>
  void TrackLogin(qorv::executor* executor, qorv::promise login, const char* prefix,
                  const Run& run);
  template <typename Result>
  void OnAuthResult(const char* prefix, int code, const Result& result, const Run& run);
  void __OnAuthOk(const Run& run);
  void __OnAuthFail(int code, const Run& run);
  // The step that retries a failure with `code` of the last login request sent.
  Step RetryStep(int code) const;
  // Retries `step` after a delay growing with the retries made, or reports `code` once they are
  // spent.
  void RetryOrReport(int code, Step step, const Run& run);

  Context Snapshot() const;
  void Post(qorv::executor* executor, Step step, const Run& run);
  // Replaces the queued post of `step` by a new one.
  void Repost(qorv::executor* executor, Step step, const Run& run);
  // Drops the delayed posts of all three login steps.
  void DropRetries(qorv::executor* executor);
  // Replaces the delayed post of `step` by one due after `delay_ms`.
  void Retry(Step step, std::uint32_t delay_ms, const Run& run);
  // Marks a login request of `kind` in flight in `run` and announces it.
  void SetInFlight(Kind kind, const Run& run);

  std::atomic<bool> stopped_{false};
  qorv::executor* executor_ ZARN_GUARDED_BY(mutex_) = nullptr;
  ZarnDevAccount* account_ ZARN_GUARDED_BY(mutex_) = nullptr;
  ZarnAppInterface* app_ ZARN_GUARDED_BY(mutex_) = nullptr;
  ZarnDevNetwork* network_ ZARN_GUARDED_BY(mutex_) = nullptr;
  ZarnDevInitParameter param_ ZARN_GUARDED_BY(mutex_);
  std::atomic<Phase> phase_{Phase::kIdle};
  // Of the device looper, which runs every step and result handler one after the other: none
  // hands them on to another thread, so they need no role of clang's analysis.
  // Retries since the last start, success or exhaustion.
  std::uint8_t retry_count_ = 0;
  // The kind of the last login request sent.
  Kind last_kind_ = Kind::kAuto;
  // The run of the last login request sent: once the application cancelled it, that login is no
  // longer in flight, whatever `phase_` says, and a session time-out logs in again.
  Run login_run_ ZARN_GUARDED_BY(mutex_);
  AccountStateReader account_state_reader_ ZARN_GUARDED_BY(mutex_);
  // Passed by each session time-out while it uses what it copied: `Uninit` closes it, and waits
  // for them; each `Init` puts a fresh one in its place.
  std::shared_ptr<ZarnWorkGate> timeouts_ ZARN_GUARDED_BY(mutex_) =
      std::make_shared<ZarnWorkGate>();
  // Held across a call out by `StartAuth` alone, through the session hand-over and the post of
  // the first step; everything else copies what it needs under it and calls out after.
  mutable ZarnRecursiveMutex mutex_;
};

#endif  // ZARNDEV_ZARN_DEV_LOGIC_ZARN_DEV_AUTH_MANAGER_H_
