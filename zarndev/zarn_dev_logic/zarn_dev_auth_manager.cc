#define VEXO_TAG "ZarnDevAuthManager"

#include "zarndev/zarn_dev_logic/zarn_dev_auth_manager.h"

#include <algorithm>
#include <future>
#include <iterator>
#include <memory>
#include <new>
#include <string>

#include "common/zarn_looper_thread.h"
#include "qorv/base64.h"
#include "zarndev/qorv/async_function.h"
#include "zarndev/qorv/zarn_contain.h"
#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/zarn_dev_cgi/cgi_dev_auto_auth.h"
#include "zarndev/zarn_dev_cgi/cgi_dev_bind_iot.h"
#include "zarndev/zarn_dev_cgi/cgi_dev_login.h"
#include "zarndev/zarn_dev_cgi/cgi_dev_manual_auth.h"
#include "zarndev/zarn_dev_logic/zarn_dev_manager.h"
#include "zarndev/zarn_dev_logic/zarn_dev_task_manager.h"

namespace {

// A failure is retried while fewer retries than this were made; the n-th retry waits n steps.
constexpr std::uint8_t kMaxRetries = 3;
constexpr std::uint32_t kRetryStepMs = 1000;

// Server return codes with a retry rule of their own. This one asks for the IoT binding again,
// as often as it comes.
constexpr int kRetBindAgain = -2;
// These reject what the device logged in with: whichever kind failed, only a manual login with
// the device signature can succeed.
constexpr int kRetsForcingManualLogin[] = {-13, -10};

bool ForcesManualLogin(int code) {
  return std::find(std::begin(kRetsForcingManualLogin), std::end(kRetsForcingManualLogin), code) !=
         std::end(kRetsForcingManualLogin);
}

// Returns once every task posted to `executor` before the call has run, or has been dropped by
// a looper that quit.
void WaitForPostedTasks(qorv::executor* executor) {
  struct Marker {
    std::promise<void> done;
    ~Marker() { done.set_value(); }
  };
  auto marker = std::make_shared<Marker>();
  std::future<void> done = marker->done.get_future();
  // The marker dies with the last copy of the task, after it ran or when it was dropped.
  executor->post([marker] {});
  marker.reset();
  done.wait();
}

}  // namespace

ZarnDevAuthManager::ZarnDevAuthManager() = default;

ZarnDevAuthManager::~ZarnDevAuthManager() {
  StopAuth();
  // Steps still queued would run on a deleted object.
  Uninit();
  // The device may have been stopped from inside a callback on the looper, whose item can still
  // be in this object's signal emission now.
  qorv::executor* looper_executor = ZarnDevManager::Instance()->executor();
  if (looper_executor != nullptr && looper_executor != ZarnLooperThread::Current()) {
    WaitForPostedTasks(looper_executor);
  }
}

void ZarnDevAuthManager::Init() {
  // Made by the start: the stop that closes it must not need memory for a new one.
  std::shared_ptr<ZarnWorkGate> timeouts = std::make_shared<ZarnWorkGate>();
  ZarnLock lock(mutex_);
  executor_ = ZarnDevManager::Instance()->executor();
  timeouts_ = std::move(timeouts);
}

void ZarnDevAuthManager::SetAccountStateReader(AccountStateReader reader) {
  ZarnLock lock(mutex_);
  account_state_reader_ = std::move(reader);
}

void ZarnDevAuthManager::StartAuth(ZarnAppInterface* app, ZarnDevNetwork* network,
                                   ZarnDevAccount* account, const ZarnDevInitParameter& param) {
  VEXO_SCOPED_LOG(0, "");
  ZarnLock lock(mutex_);
  app_ = app;
  network_ = network;
  account_ = account;
  param_.CopyFrom(param);
  __InitSession();
  if (executor_ == nullptr) return;
  Post(executor_, &ZarnDevAuthManager::__DoStartAuth,
       ZarnDevTaskManager::Instance()->JoinRun(ZarnDevCancelType_Login));
}

void ZarnDevAuthManager::OnSessionTimeout() {
  VEXO_SCOPED_LOG(0, "");
  std::shared_ptr<ZarnWorkGate> gate;
  {
    ZarnLock lock(mutex_);
    gate = timeouts_;
  }
  // Keeps `Uninit` from returning while what is copied below is used; the calls out (the
  // library, the interface's reader, the cancel registry, the looper) are made with no lock held.
  const ZarnWorkGate::Pass pass(*gate);
  if (!pass) return;
  ZarnAppInterface* app = nullptr;
  qorv::executor* executor = nullptr;
  AccountStateReader reader;
  Run login_run;
  {
    ZarnLock lock(mutex_);
    app = app_;
    executor = executor_;
    reader = account_state_reader_;
    login_run = login_run_;
  }
  if (app == nullptr) return;
  __ResetSession(app);
  if (reader && reader() == enZarnDevState_LoggingOut) {
    VEXO_LOG(4, "manual logout do not do manual auth");
    return;
  }
  const bool in_flight = phase_ == Phase::kInFlight && login_run != nullptr && login_run->IsOpen();
  if (stopped_ || in_flight || executor == nullptr) return;
  Repost(executor, &ZarnDevAuthManager::__DoManualAuth,
         ZarnDevTaskManager::Instance()->JoinRun(ZarnDevCancelType_Login));
}

void ZarnDevAuthManager::StopAuth() {
  phase_ = Phase::kIdle;
  stopped_ = true;
  ZarnDevTaskManager::Instance()->DoCancelAll();
}

bool ZarnDevAuthManager::Uninit() noexcept {
  VEXO_SCOPED_LOG(0, "");
  qorv::executor* executor = nullptr;
  std::shared_ptr<ZarnWorkGate> timeouts;
  {
    ZarnLock lock(mutex_);
    std::swap(executor, executor_);
    // Stays closed until the next `Init` makes a fresh one.
    timeouts = timeouts_;
    app_ = nullptr;
    network_ = nullptr;
    account_ = nullptr;
    account_state_reader_ = nullptr;
    login_run_ = nullptr;
  }
  phase_ = Phase::kIdle;
  VEXO_LOG(1, "account, adapter and application object forgotten");
  // A session time-out running on another thread still uses what it copied, and may post a
  // step, which the owner clean-up below then finds.
  timeouts->Close();
  if (executor == nullptr) return true;
  qorv::looper* looper = executor->get_looper();
  // The support library's removal may need memory: a step it leaves queued finds its run closed
  // below, and does nothing.
  qorv::contain("the login steps could not be removed",
                [this, looper] { looper->remove_owner_tasks(this); });
  // A step that is running holds a pass of its run, which the cancel closes: once it returns,
  // that step has registered its request, and the cancel reached it. The request's reply handler
  // writes the account; once the cancel returns it no longer does, and no result handler of the
  // run that waits on another thread goes on.
  const bool cancelled = ZarnDevTaskManager::Instance()->CancelRun(ZarnDevCancelType_Login);
  // On the looper the caller is the running item; nothing else can run meanwhile.
  if (executor == ZarnLooperThread::Current()) return cancelled;
  // Result handlers run as tasks without owner, under a pass of their run: one queued finds it
  // closed. The wait only lets an emission of a signal end before its listeners leave; the
  // signals' disconnection waits for that too, so a wait that cannot be made for lack of memory
  // leaves nothing in use.
  qorv::contain("the login's posted results could not be waited for", [this, executor, looper] {
    WaitForPostedTasks(executor);
    // The retries that such a handler scheduled.
    looper->remove_owner_tasks(this);
  });
  return cancelled;
}

template <typename Work>
void ZarnDevAuthManager::Contained(Step retry, const Run& run, Work work) {
  try {
    work();
    return;
  } catch (const std::bad_alloc&) {
  }
  const ZarnWorkGate::Pass pass(*run);
  if (!pass) return;
  VEXO_LOG(4, "no memory for a step of the login, code = %_", kZarnDevErrNoMemory);
  try {
    RetryOrReport(kZarnDevErrNoMemory, retry, run);
    return;
  } catch (const std::bad_alloc&) {
  }
  // Not even a retry could be scheduled: the login ends here, and says so.
  phase_ = Phase::kFailed;
  retry_count_ = 0;
  auth_failed_signal_.emit(kZarnDevErrNoMemory);
}

void ZarnDevAuthManager::__DoStartAuth(const Run& run) {
  VEXO_SCOPED_LOG(0, "");
  Contained(&ZarnDevAuthManager::__DoStartAuth, run, [this, &run] {
    const ZarnWorkGate::Pass pass(*run);
    const Context ctx = Snapshot();
    if (!pass || !ctx.valid()) return;
    stopped_ = false;
    Post(ctx.executor,
         ctx.account->Get(kZarnDevKeyZarnId).empty() ? &ZarnDevAuthManager::__DoManualAuth
                                                     : &ZarnDevAuthManager::__DoAutoAuth,
         run);
    // Only once the login is under way: a start that keeps running out of memory here is retried
    // a bounded number of times.
    retry_count_ = 0;
  });
}

void ZarnDevAuthManager::__DoAutoAuth(const Run& run) {
  VEXO_SCOPED_LOG(0, "");
  Contained(&ZarnDevAuthManager::__DoAutoAuth, run,
            [this, &run] { DoKeyedAuth(Kind::kAuto, run); });
}

void ZarnDevAuthManager::__DoManualAuth(const Run& run) {
  VEXO_SCOPED_LOG(0, "");
  Contained(&ZarnDevAuthManager::__DoManualAuth, run,
            [this, &run] { DoKeyedAuth(Kind::kManual, run); });
}

void ZarnDevAuthManager::DoKeyedAuth(Kind kind, const Run& run) {
  // Held until the request is registered: a cancel then finds it.
  const ZarnWorkGate::Pass pass(*run);
  const Context ctx = Snapshot();
  if (!pass || !ctx.valid()) return;
  const bool has_key = !qorv::base64_decode(ctx.account->Get(kZarnDevKeyAutoauthKey)).empty();
  if (!has_key || ctx.account->Get<kZarnDevIndexZarnUin>() == 0) {
    phase_ = Phase::kFailed;
    ZarnDevTaskManager::Instance()->DoCancel(ZarnDevCancelType_Login);
    Repost(ctx.executor, &ZarnDevAuthManager::__DoBindIotDevice, run);
    return;
  }
  SetInFlight(kind, run);
  if (kind == Kind::kAuto) {
    // Keeps the session that `StartAuth` handed over.
    TrackLogin<ZarnAutoAuthResponse>(ctx.executor,
                                     ZarnAutoAuthAsync(ctx.app, ctx.network, ctx.account),
                                     "ZarnAutoAuthAsync: ", run);
    return;
  }
  __ResetSession(ctx.app);
  TrackLogin<ZarnManualAuthResponse>(
      ctx.executor, ZarnManualAuthAsync(ctx.app, ctx.network, ctx.account, ctx.param),
      "ZarnManualAuthAsync: ", run);
}

void ZarnDevAuthManager::__DoBindIotDevice(const Run& run) {
  VEXO_SCOPED_LOG(0, "");
  Contained(&ZarnDevAuthManager::__DoBindIotDevice, run, [this, &run] { DoBindIotDevice(run); });
}

void ZarnDevAuthManager::DoBindIotDevice(const Run& run) {
  const ZarnWorkGate::Pass pass(*run);
  const Context ctx = Snapshot();
  if (!pass || !ctx.valid()) return;
  if (ctx.param.device_signature().empty()) {
    VEXO_LOG(4, "No device signature found");
    phase_ = Phase::kFailed;
    __OnAuthFail(kZarnDevErrNoSignature, run);
    return;
  }
  // Only decides between the steps: the binding decodes the signature itself.
  if (qorv::base64_decode(ctx.param.device_signature()).empty()) {
    phase_ = Phase::kFailed;
    __OnAuthFail(kZarnDevErrEmptySignature, run);
    return;
  }
  SetInFlight(Kind::kBind, run);
  __ResetSession(ctx.app);
  TrackLogin<ZarnBindIotResponse>(ctx.executor,
                                  ZarnBindIotAsync(ctx.app, ctx.network, ctx.account, ctx.param),
                                  "BindIotDeviceAsync: ", run);
}

void ZarnDevAuthManager::SetInFlight(Kind kind, const Run& run) {
  {
    ZarnLock lock(mutex_);
    login_run_ = run;
  }
  phase_ = Phase::kInFlight;
  last_kind_ = kind;
  auth_start_signal_.emit(1);
}

void ZarnDevAuthManager::__InitSession() {
  VEXO_SCOPED_LOG(0, "");
  if (app_ == nullptr || account_ == nullptr) return;
  SessionInfo session;
  session.set_serverid(qorv::base64_decode(account_->Get(kZarnDevKeyZarnServerId)));
  session.set_uin(account_->Get<kZarnDevIndexZarnUin>());
  ZarnDevHandOverSession(app_, session);
}

void ZarnDevAuthManager::__ResetSession(ZarnAppInterface* app) {
  VEXO_SCOPED_LOG(0, "");
  // Every field present, so the network library replaces each one.
  SessionInfo session;
  session.set_genskeyclirdmkey("");
  session.set_genskeysvrrdmkey("");
  session.set_autoauthclienckey("");
  session.set_serverid("");
  session.set_cookie("");
  session.set_uin(0);
  session.set_exportid("");
  ZarnDevHandOverSession(app, session);
}

template <typename Result>
void ZarnDevAuthManager::TrackLogin(qorv::executor* executor, qorv::promise login,
                                    const char* prefix, const Run& run) {
  // The new attempt supersedes the retries scheduled for earlier ones, which would otherwise
  // cancel it when they send, or log in and report a second time.
  DropRetries(executor);
  if (login.state() == nullptr) {
    __OnAuthFail(kZarnDevErrNoLooper, run);
    return;
  }
  try {
    ZarnDevTaskManager::Instance()->SetCancel(ZarnDevCancelType_Login, login, run);
    // A cancellation rejects with qorv::cancel_exception, which this handler does not take: a
    // cancelled login ends without retry and without signal. A result that had settled the
    // request before the cancel came finds the run closed.
    login.then([this, prefix, run](int code, const Result& result) {
      const ZarnWorkGate::Pass pass(*run);
      if (!pass) return;
      Contained(RetryStep(kZarnDevErrNoMemory), run,
                [&] { OnAuthResult(prefix, code, result, run); });
    });
  } catch (const std::bad_alloc&) {
    // A request that is not tracked must not be answered: its handler would write the account
    // beside the retry that the step's failure schedules.
    login.cancel();
    throw;
  }
}

template <typename Result>
void ZarnDevAuthManager::OnAuthResult(const char* prefix, int code, const Result& result,
                                      const Run& run) {
  // The token is a credential: only its length is logged.
  VEXO_LOG_PREFIXED(1, prefix,
                    "errCode = %_, result.zarn_sn = %_, result.zarn_id = %_, "
                    "result.zarn_token = <%_ bytes>",
                    code, result.zarn_sn, result.zarn_id, result.zarn_token.size());
  const Context ctx = Snapshot();
  if (!ctx.valid()) return;
  if (code != 0) {
    __OnAuthFail(code, run);
    return;
  }
  {
    ZarnDevAccount::Commiter commiter(ctx.account, VEXO_TAG);
    ctx.account->Set(kZarnDevKeyZarnSn, result.zarn_sn);
    ctx.account->Set(kZarnDevKeyZarnId, result.zarn_id);
    ctx.account->Set(kZarnDevKeyZarnToken, result.zarn_token);
  }
  __OnAuthOk(run);
}

void ZarnDevAuthManager::__OnAuthOk(const Run& run) {
  VEXO_SCOPED_LOG(0, "");
  const Context ctx = Snapshot();
  if (!ctx.valid()) return;
  // A success the account does not confirm would otherwise leave the phase at 1 with nothing
  // reported, and no later session time-out would log in again.
  if (ZarnReadNumber<unsigned int>(ctx.account->Get(kZarnDevKeyLoggedIn)) == 0) {
    VEXO_LOG(4, "login reported success, but the account is not logged in");
    __OnAuthFail(kZarnDevErrNotLoggedIn, run);
    return;
  }
  phase_ = Phase::kLoggedIn;
  retry_count_ = 0;
  auth_ok_signal_.emit();
}

void ZarnDevAuthManager::__OnAuthFail(int code, const Run& run) {
  VEXO_LOG(0, "ZarnDevAuthManager::__onAuthFail(%0) retryCount=%1", code,
           static_cast<unsigned int>(retry_count_));
  phase_ = Phase::kFailed;
  if (code == kRetBindAgain) {
    Retry(&ZarnDevAuthManager::__DoBindIotDevice, kRetryStepMs, run);
    return;
  }
  RetryOrReport(code, RetryStep(code), run);
}

ZarnDevAuthManager::Step ZarnDevAuthManager::RetryStep(int code) const {
  if (ForcesManualLogin(code)) return &ZarnDevAuthManager::__DoManualAuth;
  if (last_kind_ == Kind::kAuto) return &ZarnDevAuthManager::__DoAutoAuth;
  if (last_kind_ == Kind::kBind) return &ZarnDevAuthManager::__DoBindIotDevice;
  return &ZarnDevAuthManager::__DoManualAuth;
}

void ZarnDevAuthManager::RetryOrReport(int code, Step step, const Run& run) {
  phase_ = Phase::kFailed;
  if (retry_count_ >= kMaxRetries) {
    retry_count_ = 0;
    auth_failed_signal_.emit(code);
    return;
  }
  ++retry_count_;
  Retry(step, retry_count_ * kRetryStepMs, run);
}

ZarnDevAuthManager::Context ZarnDevAuthManager::Snapshot() const {
  ZarnLock lock(mutex_);
  Context ctx;
  ctx.executor = executor_;
  ctx.app = app_;
  ctx.network = network_;
  ctx.account = account_;
  ctx.param.CopyFrom(param_);
  return ctx;
}

void ZarnDevAuthManager::Post(qorv::executor* executor, Step step, const Run& run) {
  executor->get_looper()->post(qorv::make_work_item(this, step, run).release());
}

void ZarnDevAuthManager::Repost(qorv::executor* executor, Step step, const Run& run) {
  executor->get_looper()->remove_posts(qorv::bind_call(this, step));
  Post(executor, step, run);
}

void ZarnDevAuthManager::DropRetries(qorv::executor* executor) {
  qorv::looper* looper = executor->get_looper();
  for (Step step : {&ZarnDevAuthManager::__DoAutoAuth, &ZarnDevAuthManager::__DoManualAuth,
                    &ZarnDevAuthManager::__DoBindIotDevice}) {
    looper->remove_delayed(qorv::bind_call(this, step));
  }
}

void ZarnDevAuthManager::Retry(Step step, std::uint32_t delay_ms, const Run& run) {
  const Context ctx = Snapshot();
  if (!ctx.valid()) return;
  qorv::looper* looper = ctx.executor->get_looper();
  looper->remove_delayed(qorv::bind_call(this, step));
  looper->post_delayed(qorv::make_work_item(this, step, run).release(), delay_ms);
}
