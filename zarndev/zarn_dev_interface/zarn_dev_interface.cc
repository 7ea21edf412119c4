#define VEXO_TAG "ZarnDevInterfaceImpl"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "common/util.h"
#include "common/yelt_appender.h"
#include "common/zarn_after_call.h"
#include "common/zarn_call_out.h"
#include "common/zarn_export.h"
#include "common/zarn_fork_watch.h"
#include "common/zarn_open_file.h"
#include "common/zarn_result_codes.h"
#include "common/zarn_stop_steps.h"
#include "common/zarn_work_directory.h"
#include "qorv/file_util.h"
#include "zarn_network/zarn_yelt_interface.h"
#include "zarndev/qorv/async_function.h"
#include "zarndev/qorv/function.h"
#include "zarndev/qorv/log_level.h"
#include "zarndev/qorv/promise"
#include "zarndev/qorv/singleton.h"
#include "zarndev/qorv/zarn_contain.h"
#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_log.h"
#include "zarndev/qorv/zarn_mutex.h"
#include "zarndev/qorv/zarn_thread_annotations.h"
#include "zarndev/zarn_dev_cgi/cgi_dev_logout.h"
#include "zarndev/zarn_dev_cgi/dev_cgi_base.h"
#include "zarndev/zarn_dev_interface/zarn_dev_app_relay.h"
#include "zarndev/zarn_dev_interface/zarn_dev_interface_export.h"
#include "zarndev/zarn_dev_interface/zarn_dev_interface_impl.h"
#include "zarndev/zarn_dev_logic/zarn_dev_auth_manager.h"
#include "zarndev/zarn_dev_logic/zarn_dev_manager.h"
#include "zarndev/zarn_dev_logic/zarn_dev_task_manager.h"

namespace {

constexpr char kZarnCacheDirectory[] = "/zarn_cache";
constexpr char kZarnDevAccountFile[] = "/dev_account.ini";
constexpr std::uint32_t kZarnDevClientVersion = 0x26060000;
constexpr std::size_t kZarnDevDeviceIdBytes = 32;
// The steps of `Init` write their lines as `Init`'s own.
constexpr char kInit[] = "Init";

ZarnMutex g_instance_mutex;
ZarnDevInterface* zarnDevInterfaceInstance ZARN_GUARDED_BY(g_instance_mutex) = nullptr;

// Read in a child of fork() without the lock: see GetZarnDevInterface.
ZarnDevInterface* InstanceInForkChild() ZARN_NO_THREAD_SAFETY_ANALYSIS {
  return zarnDevInterfaceInstance;
}

// A secret appears in log lines only by its length.
std::string SecretForLog(const std::string& secret) {
  return "<" + std::to_string(secret.size()) + " bytes>";
}

// The serial number names the work directory below the cache directory, empty included; a
// name whose ".." components climb above it, or with a zero byte that would cut the path short,
// would put the account file somewhere else.
bool StaysInside(const std::string& relative) {
  if (relative.find('\0') != std::string::npos) return false;
  int depth = 0;
  std::size_t begin = 0;
  while (begin <= relative.size()) {
    std::size_t end = relative.find('/', begin);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(begin, end - begin);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    begin = end + 1;
  }
  return true;
}

// Set while what InitLog set up is in place: its appender in the support library's logger, whose
// code lives in this library, and the network library's log file it opened. Neither may outlive
// the interface object, nor this library once it is unloaded.
std::atomic<bool> g_log_set_up{false};

// Closes the log file and resets the logger, which drops every appender.
void StopLogging() {
  g_log_set_up.store(false);
  GetZarnYeltInterface()->Close();
  qorv::log_level::reset();
}

// What InitLog set up and no Uninit has stopped.
void StopLoggingSetUp() {
  if (g_log_set_up.load()) StopLogging();
}

// Runs when the library is unloaded (and at exit): a host that unloads it without destroying the
// interface, or after InitLog alone, would otherwise leave the logger calling code that is gone.
// Not in a child of fork() that exits: the logger's and the log file's locks may be held for ever
// by a thread of the parent's, and the child's exit leaves the library's code in place.
__attribute__((destructor)) void StopLoggingAtUnload() {
  if (!ZarnForkWatch::InChild()) StopLoggingSetUp();
}

// Creates the log file owner-only unless it exists, and makes sure that it is a regular file:
// neither a link to follow nor a FIFO to block on, whatever the log facility does with it.
bool PrepareLogFile(const std::string& path) {
  const int fd = ZarnOpenFile(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK,
                              S_IRUSR | S_IWUSR);
  if (fd < 0) return false;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) errno = EINVAL;
  return regular;
}

}  // namespace

std::atomic<int> ZarnDevInterfaceImpl::s_zarn_dev_count_{0};

namespace {

// How many reports of the device run on the calling thread, one inside the other when a callback
// calls back: a cancel made from inside one does not wait for a report of another thread.
thread_local int reports_running = 0;

}  // namespace

template <typename... Params, typename... Args>
void ZarnDevInterfaceImpl::Report(void (ZarnDevCallback::*operation)(Params...), Args... args) {
  ZarnDevCallback* callback = callback_.load();
  if (callback == nullptr) return;
  const char* name = zarn_callback_name(
      operation, std::pair{&ZarnDevCallback::OnLonglinkStateChanged, "OnLonglinkStateChanged"},
      std::pair{&ZarnDevCallback::OnReceiveDevResponse, "OnReceiveDevResponse"},
      std::pair{&ZarnDevCallback::OnDevLoginComplete, "OnDevLoginComplete"},
      std::pair{&ZarnDevCallback::OnDevLogoutComplete, "OnDevLogoutComplete"});
  ++reports_running;
  zarn_call_out(name, [&] { (callback->*operation)(args...); });
  --reports_running;
}

// A destructor that throws would end the process: the stop is contained as `Uninit` is.
ZarnDevInterfaceImpl::~ZarnDevInterfaceImpl() { StopForDeletion(); }

void ZarnDevInterfaceImpl::StopForDeletion() {
  if (std::exchange(stopped_for_deletion_, true)) return;
  if (ZarnForkWatch::InChild()) return ForgetInForkChild();
  zarn_export(VEXO_TAG, "Uninit", [this] { Uninit(); });
}

void ZarnDevInterfaceImpl::SetCallback(ZarnDevCallback* callback) { callback_.store(callback); }

ZarnDevCallback* ZarnDevInterfaceImpl::GetCallback() { return callback_.load(); }

// Whole or not at all: what may fail for lack of memory (the file's check, the appender) comes
// before anything changes, and what follows the appender allocates nothing. The mark goes up
// before the appender is in, so that a stop meanwhile removes it, and comes down again when
// the appender could not be added.
void ZarnDevInterfaceImpl::InitLog(const std::string& path, int level) {
  VEXO_SCOPED_LOG(1, "");
  const bool file_ours = PrepareLogFile(path);
  const int file_error = errno;
  const bool was_set_up = g_log_set_up.exchange(true);
  try {
    vexo::Logger::instance().addAppender(new YeltAppender);
  } catch (...) {
    if (!was_set_up) g_log_set_up.store(false);
    throw;
  }
  // Statements follow the level given here, and only this one: see qorv::log_level.
  qorv::log_level::set(level);
  if (!file_ours) {
    VEXO_LOG(4, "%@(), %_ is no regular file of ours: %_", path, std::strerror(file_error));
    return;
  }
  const ZarnStdDescriptorsHeld held;
  GetZarnYeltInterface()->Open(path.c_str(), 0, 0);
}

void ZarnDevInterfaceImpl::Init(const ZarnDevInitParameter& param) {
  start_failures_.Flush();
  // The start configuration is the application's: only its length is logged.
  VEXO_SCOPED_LOG(1,
                  "is_inited_ = %_, param.start_conf() = %_, param.zarn_product_id() = %_, "
                  "param.zarn_sn() = %_, param.zarn_id() = %_, param.zarn_token() = %_, "
                  "param.device_auth_type() = %_, param.device_signature_version() = %_, "
                  "param.device_signature_timestamp() = %_, param.device_signature() = %_",
                  is_inited_, SecretForLog(param.start_conf()), param.zarn_product_id(),
                  param.zarn_sn(), param.zarn_id(), SecretForLog(param.zarn_token()),
                  param.device_auth_type(), param.device_signature_version(),
                  param.device_signature_timestamp(), SecretForLog(param.device_signature()));
  if (is_inited_) return;
  // The account comes before anything is started: a start that cannot have it stops here.
  if (!MakeWorkDirectory(param) || !OpenAccount()) return;
  ZarnForkWatch::Arm();
  if (!StartLibraryAndLooper(param)) {
    account_.reset();
    work_lock_.Release();
    return;
  }
  gate_ = std::make_shared<ZarnWorkGate>();
  CreateNetwork();
  EnsureDeviceId();
  WriteStartValues(param);
  account_state_.store(account_->Get(kZarnDevKeyZarnId).empty() ? enZarnDevState_NoAccount
                                                                : enZarnDevState_Idle);
  StartAuthManager();
  init_param_.CopyFrom(param);
  is_inited_ = true;
}

bool ZarnDevInterfaceImpl::MakeWorkDirectory(const ZarnDevInitParameter& param) {
  StartConfig config;
  if (!config.ParseFromString(param.start_conf())) {
    VEXO_LOG_AS(5, kInit, "Assertion failed: (%_)", "false");
    return false;
  }
  // An empty or relative directory would put the account below the file system's root or the
  // process's current directory.
  if (!ZarnWorkDirectory::IsUsableRoot(config.filedir())) {
    VEXO_LOG_AS(5, kInit, "Assertion failed: (%_)", "FileDir is an absolute path");
    return false;
  }
  if (!StaysInside(param.zarn_sn())) {
    VEXO_LOG_AS(5, kInit, "Assertion failed: (%_)", "zarn_sn stays inside the cache directory");
    return false;
  }
  work_dir_ = config.filedir() + kZarnCacheDirectory + "/" + param.zarn_sn();
  // It holds the device's token and keys: the user's alone. When it cannot be used the device
  // runs from memory: a new device id at every start, no saved login.
  ZarnWorkDirectory::Make(work_dir_);
  return true;
}

bool ZarnDevInterfaceImpl::StartLibraryAndLooper(const ZarnDevInitParameter& param) {
  counted_ = true;
  if (s_zarn_dev_count_.fetch_add(1) + 1 != 1) return true;
  app_ = GetZarnAppInterface();
  if (app_ == nullptr) {
    Uncount();
    start_failures_.Write(VEXO_TAG, kInit, VEXO_SOURCE, __LINE__,
                          "%@(), the network library could not start, nothing started, code = %_",
                          kZarnDevErrNoLooper);
    return false;
  }
  ZarnDevAppRelay::Instance()->Attach(this);
  app_->SetCallback(ZarnDevAppRelay::Instance());
  app_->Init(param.start_conf().data(), static_cast<unsigned int>(param.start_conf().size()));
  if (ZarnDevManager::Instance()->Init()) return true;
  // Nothing of this start stays, so that a later Init, once threads can be started again,
  // starts the library and the looper as the first instance.
  Uncount();
  StopLibrary();
  start_failures_.Write(VEXO_TAG, kInit, VEXO_SOURCE, __LINE__,
                        "%@(), no looper thread could be started, nothing started, code = %_",
                        kZarnDevErrNoLooper);
  return false;
}

void ZarnDevInterfaceImpl::Uncount() {
  if (!counted_) return;
  counted_ = false;
  // The count is down whatever follows: a stop that cannot drop the looper's items of this
  // object for lack of memory still goes on to stop the library.
  if (s_zarn_dev_count_.fetch_sub(1) - 1 == 0) {
    qorv::contain("the looper's work could not be removed",
                  [] { ZarnDevManager::Instance()->Uninit(); });
  }
}

void ZarnDevInterfaceImpl::StopLibrary() {
  if (app_ == nullptr) return;
  app_->Stop();
  // The library's Stop need not wait for a report that is running.
  ZarnDevAppRelay::Instance()->Detach();
  app_->Uninit();
  app_ = nullptr;
}

bool ZarnDevInterfaceImpl::OpenAccount() {
  account_ = ZarnAccountStore::OpenForStart<ZarnDevAccount>(
      work_dir_, kZarnDevAccountFile, &work_lock_,
      {kZarnDevErrWorkDirBusy, kZarnDevErrAccountUnavailable}, start_failures_);
  if (account_ == nullptr) return false;
  VEXO_LOG_AS(1, kInit, "%@(), zarnid = %_", account_->Get(kZarnDevKeyZarnId));
  return true;
}

void ZarnDevInterfaceImpl::CreateNetwork() {
  // Before the adapter attaches: from then on, pushes may arrive and read it.
  executor_ = ZarnDevManager::Instance()->executor();
  // Reports start only once the slots are connected, so that no push goes unheard.
  network_ = std::make_unique<ZarnDevNetwork>(/*attach=*/false);
  network_->sync_message_signal_.connect(this, &ZarnDevInterfaceImpl::__OnReceiveImMessage);
  network_->notify_signal_.connect(this, &ZarnDevInterfaceImpl::__OnReceiveImNotify);
  network_->Attach();
}

void ZarnDevInterfaceImpl::EnsureDeviceId() {
  std::string device_id = account_->Get(kZarnDevKeyDeviceId);
  if (!device_id.empty()) {
    VEXO_LOG_AS(1, kInit, "%@(), get device_id = %_", SecretForLog(device_id));
    return;
  }
  char buffer[kZarnDevDeviceIdBytes] = {};
  GetRandomBytes(buffer, sizeof buffer);
  device_id = qorv::bytesToHexString(std::string(buffer, sizeof buffer));
  {
    ZarnDevAccount::Commiter commiter(account_.get(), VEXO_TAG);
    account_->Set(kZarnDevKeyDeviceId, device_id);
  }
  VEXO_LOG_AS(1, kInit, "%@(), generate device_id = %_", SecretForLog(device_id));
}

void ZarnDevInterfaceImpl::WriteStartValues(const ZarnDevInitParameter& param) {
  ZarnDevAccount::Commiter commiter(account_.get(), VEXO_TAG);
  account_->Set(kZarnDevKeyWorkDirectory, work_dir_);
  account_->Set(kZarnDevKeyZarnProductId,
                std::to_string(static_cast<std::uint64_t>(
                    static_cast<std::uint32_t>(param.zarn_product_id()))));
  account_->Set(kZarnDevKeyZarnSn, param.zarn_sn());
  account_->Set(kZarnDevKeyZarnToken, param.zarn_token());
  account_->Set(kZarnDevKeyZarnClientVer, std::to_string(kZarnDevClientVersion));
}

void ZarnDevInterfaceImpl::StartAuthManager() {
  ZarnDevAuthManager* auth = qorv::singleton<ZarnDevAuthManager>::instance();
  auth_started_ = true;
  auth->Init();
  auth->SetAccountStateReader([this] { return account_state_.load(); });
  auth->auth_ok_signal_.connect(this, &ZarnDevInterfaceImpl::__OnAuthOK);
  auth->auth_failed_signal_.connect(this, &ZarnDevInterfaceImpl::__OnAuthFailed);
}

void ZarnDevInterfaceImpl::Uninit() {
  VEXO_SCOPED_LOG(1, "is_inited_ = %_", is_inited_);
  CloseIdleGate();
  if (!is_inited_) return;
  // Each step goes on whatever the one before did: a stop that ended part way would leave
  // threads, the library and the work directory's lock behind. None needs memory; one that calls
  // the network library's cancel may still not end, and then what its request uses is kept.
  ZarnStopSteps steps(VEXO_TAG);
  // Waits for the steps and reports of other threads, from inside a report too.
  steps.Run("not every step was cancelled",
            [] { return ZarnDevTaskManager::Instance()->CancelRun(ZarnDevCancelType_All); });
  requests_.Clear();
  TearDown(steps);
  qorv::contain("logging could not be stopped", [] { StopLogging(); });
  is_inited_ = false;
}

void ZarnDevInterfaceImpl::TearDown(ZarnStopSteps& steps) noexcept {
  // From here on no posted logout, logout completion or request result reaches this object.
  if (gate_ != nullptr) gate_->Close();
  // A report still parked is one of this start: it is dropped with the start's other work.
  abandoned_login_.Stop();
  abandoned_logout_.Stop();

  // The login manager lets go of the account, adapter and application object before they go,
  // and emits on the looper: its listeners leave only once it has stopped, so that no report of
  // this start's login reaches the next start.
  if (auth_started_) {
    ZarnDevAuthManager* auth = qorv::singleton<ZarnDevAuthManager>::instance();
    steps.Run("the login request in flight was not cancelled", [auth] { return auth->Uninit(); });
    auth->auth_ok_signal_.disconnect(qorv::bind_call(this, &ZarnDevInterfaceImpl::__OnAuthOK));
    auth->auth_failed_signal_.disconnect(
        qorv::bind_call(this, &ZarnDevInterfaceImpl::__OnAuthFailed));
    auth_started_ = false;
  }

  // Nothing registers a request any more; cancel what was registered since, while the adapter
  // that the cancel hooks reach still exists.
  steps.Run("not every request was cancelled",
            [] { return ZarnDevTaskManager::Instance()->DoCancelAll(); });

  // The adapter detaches from the library first and waits for a running report, so no push is
  // emitted once this object's slots are gone; pending requests are dropped without a result.
  if (network_ != nullptr) {
    network_->Detach();
    network_->sync_message_signal_.disconnect(
        qorv::bind_call(this, &ZarnDevInterfaceImpl::__OnReceiveImMessage));
    network_->notify_signal_.disconnect(
        qorv::bind_call(this, &ZarnDevInterfaceImpl::__OnReceiveImNotify));
    steps.Free(network_, "the network adapter");
  }
  gate_.reset();

  if (executor_ != nullptr) {
    // Each item left queued carries the closed gate and does nothing.
    qorv::contain("the object's posted work could not be removed",
                  [this] { executor_->get_looper()->remove_owner_tasks(this); });
    executor_ = nullptr;
  }
  steps.Free(account_, "the account");
  work_lock_.Release();

  Uncount();
  qorv::contain("the network library could not be stopped", [this] { StopLibrary(); });
}

void ZarnDevInterfaceImpl::AbandonStart(int code) {
  if (is_inited_) return;
  // The line is the application's only word that the start failed: said even when memory is too
  // short to undo all of it.
  ZarnStopSteps steps(VEXO_TAG);
  TearDown(steps);
  start_failures_.Write(VEXO_TAG, kInit, VEXO_SOURCE, __LINE__,
                        "%@(), what the start had done is undone, nothing started, code = %_",
                        code);
}

void ZarnDevInterfaceImpl::AbandonLogin() {
  if (!is_inited_)
    return ReportNotStarted(&ZarnDevCallback::OnDevLoginComplete, kZarnDevErrNoMemory);
  // The login that did not start leaves the state it found; one that had been asked for before
  // goes on.
  std::uint16_t logging_in = enZarnDevState_LoggingIn;
  account_state_.compare_exchange_strong(logging_in, enZarnDevState_Idle);
  abandoned_login_.Post();
}

void ZarnDevInterfaceImpl::AbandonLogout() {
  if (!is_inited_) {
    return ReportNotStarted(&ZarnDevCallback::OnDevLogoutComplete, kZarnDevErrNoMemory);
  }
  abandoned_logout_.Post();
}

void ZarnDevInterfaceImpl::ReportNotStarted(void (ZarnDevCallback::*operation)(int), int code) {
  // The callback set now, while it stays set: one set after the call never hears it, and one the
  // application cleared before freeing it is not called.
  ZarnDevCallback* const callback = callback_.load();
  if (callback == nullptr) return;
  std::shared_ptr<ZarnWorkGate> gate;
  try {
    ZarnLock lock(idle_mutex_);
    if (idle_gate_ == nullptr) idle_gate_ = std::make_shared<ZarnWorkGate>();
    gate = idle_gate_;
  } catch (const std::bad_alloc&) {
    // Nothing could carry it past a stop: made here, as the last resort, which needs no memory.
    return Report(operation, code);
  }
  // The callback may stop, destroy or call this object again: the report is the item's last step.
  ZarnAfterCall::Post([] { return ZarnDevManager::Instance()->GetOrStartExecutor(); }, gate,
                      [this, operation, code, callback] {
                        if (callback_.load() == callback) Report(operation, code);
                      });
}

void ZarnDevInterfaceImpl::CloseIdleGate() {
  std::shared_ptr<ZarnWorkGate> gate;
  {
    ZarnLock lock(idle_mutex_);
    gate.swap(idle_gate_);
  }
  if (gate != nullptr) gate->Close();
}

void ZarnDevInterfaceImpl::PostReport(void (ZarnDevCallback::*operation)(int), int code) {
  if (executor_ == nullptr) return;
  executor_->get_looper()->post(qorv::make_callable_item([this, gate = gate_, operation, code] {
                                  ZarnWorkGate::Pass pass(*gate);
                                  if (pass) Report(operation, code);
                                }).release());
}

void ZarnDevInterfaceImpl::ForgetInForkChild() {
  if (!is_inited_) return;
  // Deleting them would wait for the parent's threads: the child leaves them to its exit.
  static_cast<void>(account_.release());
  static_cast<void>(network_.release());
  executor_ = nullptr;
  work_lock_.Forget();
  app_ = nullptr;
  is_inited_ = false;
}

std::uint16_t ZarnDevInterfaceImpl::GetAccountState() { return account_state_.load(); }

void ZarnDevInterfaceImpl::Logout() {
  VEXO_SCOPED_LOG(0, "");
  if (executor_ == nullptr) {
    VEXO_LOG(4, "%@(), not initialised");
    return ReportNotStarted(&ZarnDevCallback::OnDevLogoutComplete, kZarnDevErrNotStarted);
  }
  // Posted without owner, so Uninit's owner clean-up does not drop it: it is the gate that keeps
  // a logout still queued from reaching this object once Uninit has begun, and the run that
  // keeps it from going out once the application has cancelled the logout.
  ZarnDevTaskManager::Run run = ZarnDevTaskManager::Instance()->JoinRun(ZarnDevCancelType_Logout);
  executor_->get_looper()->post(qorv::make_callable_item([this, gate = gate_, run] {
                                  ZarnWorkGate::Pass pass(*gate);
                                  ZarnWorkGate::Pass logout(*run);
                                  if (pass && logout) __DoLogout(gate, run);
                                }).release());
}

std::string ZarnDevInterfaceImpl::GetToken() {
  if (account_ == nullptr) return std::string();
  return account_->Get(kZarnDevKeyZarnToken);
}

std::uint64_t ZarnDevInterfaceImpl::GetRealUin() {
  if (account_ == nullptr) return 0;
  return account_->Get<kZarnDevIndexZarnUin>();
}

void ZarnDevInterfaceImpl::Cancel(ZarnDevCancelType type) {
  // Ends the operation, not only its request in flight: the login's retries and a logout still
  // queued are dropped too. From inside a report it does not wait for a step or report of the
  // operation on another thread, which may itself be waiting for this report to end (a
  // `CancelDevRequest` from the login's report while this is the request's): that one does
  // nothing more once it has ended, and a request it registers meanwhile is cancelled at once.
  ZarnDevTaskManager::Instance()->CancelRun(type, /*wait_for_others=*/reports_running == 0);
}

unsigned int ZarnDevInterfaceImpl::SendDevRequest(const ZarnDevRequest& request) {
  if (!is_inited_) {
    VEXO_LOG(4, "%@(), not initialised, cmdid = %_", request.cmdid());
    return 0;
  }
  unsigned int taskid = 0;
  qorv::promise promise = ZarnDevSendAppRequestAsync(network_.get(), request, &taskid);
  if (taskid == 0) return 0;
  // A request that is out but cannot be followed for lack of memory is cancelled: the
  // application, given 0, must hear nothing of it.
  try {
    Follow(promise, taskid);
  } catch (const std::bad_alloc&) {
    VEXO_LOG(4, "%@(), no memory to follow taskid = %_, cancelled, cmdid = %_", taskid,
             request.cmdid());
    const ZarnOwedRequests::Taken taken = requests_.Take(taskid);
    if (taken.gate != nullptr) taken.gate->Close();
    ZarnDevCancelRequest(network_.get(), taskid);
    return 0;
  }
  return taskid;
}

void ZarnDevInterfaceImpl::Follow(qorv::promise& promise, unsigned int taskid) {
  ZarnOwedRequests::Gate request_gate = requests_.Add(taskid);
  promise.then([this, gate = gate_, request_gate = std::move(request_gate), taskid](
                   std::shared_ptr<ZarnDevResponse> response, int error) {
    ZarnWorkGate::Pass pass(*gate);
    if (!pass) return;
    // Owed no more before the application hears of it: a cancel from now on waits for the
    // report and cancels no task. A reply that reached the library before the cancel is already
    // queued here: the cancel took the request out, so it reports nothing.
    if (!requests_.Tell(taskid, request_gate)) return;
    {
      ZarnWorkGate::Pass request_pass(*request_gate);
      if (request_pass)
        Report(&ZarnDevCallback::OnReceiveDevResponse, taskid, error, response.get());
    }
    // The report may have stopped or destroyed the object: then nothing of it is reached again.
    // Reached whatever the callback did, since the call out catches what it throws.
    ZarnWorkGate::Pass still(*gate);
    if (still) requests_.End(taskid, request_gate);
  });
}

void ZarnDevInterfaceImpl::CancelDevRequest(unsigned int taskid) {
  // Only a request of the application's that it has not been told about yet: any other id may
  // be a task of the library's own (the login), or a new request's that took a stale id's place
  // after the library reused it.
  const ZarnOwedRequests::Taken taken = requests_.Take(taskid);
  if (taken.gate == nullptr) {
    VEXO_LOG(1, "%@(), taskid = %_ is no request of the application's still owed a result", taskid);
    return;
  }
  // Waits for a report of the request that has begun on another thread.
  taken.gate->Close();
  if (taken.owed) ZarnDevCancelRequest(network_.get(), taskid);
}

void ZarnDevInterfaceImpl::StartDevLogin() {
  const std::string signature = SecretForLog(init_param_.device_signature());
  VEXO_SCOPED_LOG(0, "init_param_.device_signature() = %_", signature);
  VEXO_LOG(1, "%_", signature);
  if (!is_inited_) {
    VEXO_LOG(4, "%@(), not initialised");
    return ReportNotStarted(&ZarnDevCallback::OnDevLoginComplete, kZarnDevErrNotStarted);
  }
  account_state_.store(enZarnDevState_LoggingIn);
  qorv::singleton<ZarnDevAuthManager>::instance()->StartAuth(app_, network_.get(), account_.get(),
                                                             init_param_);
}

std::string ZarnDevInterfaceImpl::GetZarnId() {
  if (account_ == nullptr) return std::string();
  return account_->Get(kZarnDevKeyZarnId);
}

void ZarnDevInterfaceImpl::SetProxyInfo(const std::string& bytes) {
  VEXO_SCOPED_LOG(0, "");
  if (executor_ == nullptr) return;
  executor_->get_looper()->post(
      qorv::make_work_item(this, &ZarnDevInterfaceImpl::__DoSetProxyInfo, gate_, bytes).release());
}

void ZarnDevInterfaceImpl::OnSessionTimeout(const char*, unsigned int) {
  VEXO_LOG(1, "%@()");
  qorv::singleton<ZarnDevAuthManager>::instance()->OnSessionTimeout();
}

void ZarnDevInterfaceImpl::OnLonglinkConnected() {
  VEXO_LOG(1, "%@()");
  Report(&ZarnDevCallback::OnLonglinkStateChanged, 1);
}

void ZarnDevInterfaceImpl::OnLonglinkDisconnected() {
  VEXO_LOG(1, "%@()");
  Report(&ZarnDevCallback::OnLonglinkStateChanged, 0);
}

void ZarnDevInterfaceImpl::__OnAuthOK() {
  VEXO_SCOPED_LOG(0, "");
  account_state_.store(enZarnDevState_LoggedIn);
  Report(&ZarnDevCallback::OnDevLoginComplete, 0);
}

void ZarnDevInterfaceImpl::__OnAuthFailed(int code) {
  VEXO_SCOPED_LOG(0, "");
  account_state_.store(enZarnDevState_Idle);
  Report(&ZarnDevCallback::OnDevLoginComplete, code);
}

void ZarnDevInterfaceImpl::PostPush(ZarnPushKind kind, unsigned int cmdid, std::string bytes) {
  if (executor_ == nullptr) return;
  const auto work = kind == ZarnPushKind::kNotify ? &ZarnDevInterfaceImpl::__DoReceiveDevNotify
                                                  : &ZarnDevInterfaceImpl::__DoReceiveDevMessage;
  executor_->get_looper()->post(
      qorv::make_work_item(this, work, gate_, cmdid, std::move(bytes)).release());
}

// Each item checks the gate before anything else: once the object's items are removed it may
// be deleted, and an item that was already running is not waited for.
void ZarnDevInterfaceImpl::__DoReceiveDevMessage(const std::shared_ptr<ZarnWorkGate>& gate,
                                                 unsigned int cmdid, const std::string& msg_data) {
  ZarnWorkGate::Pass pass(*gate);
  if (!pass) return;
  VEXO_SCOPED_LOG(1, "cmdid = %_, msg_data.size() = %_", cmdid, msg_data.size());
}

void ZarnDevInterfaceImpl::__DoReceiveDevNotify(const std::shared_ptr<ZarnWorkGate>& gate,
                                                unsigned int cmdid,
                                                const std::string& notify_data) {
  ZarnWorkGate::Pass pass(*gate);
  if (!pass) return;
  VEXO_SCOPED_LOG(1, "cmdid = %_, notify_data.size() = %_", cmdid, notify_data.size());
}

void ZarnDevInterfaceImpl::__DoSetProxyInfo(const std::shared_ptr<ZarnWorkGate>& gate,
                                            const std::string& bytes) {
  ZarnWorkGate::Pass pass(*gate);
  if (!pass) return;
  VEXO_SCOPED_LOG(0, "");
  if (app_ != nullptr) app_->SetProxyInfo(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

void ZarnDevInterfaceImpl::__DoLogout(const std::shared_ptr<ZarnWorkGate>& gate,
                                      const ZarnDevTaskManager::Run& run) {
  VEXO_SCOPED_LOG(0, "");
  account_state_.store(enZarnDevState_LoggingOut);
  qorv::promise promise = ZarnDevLogoutAsync(network_.get(), account_.get());
  ZarnDevTaskManager::Instance()->SetCancel(ZarnDevCancelType_Logout, promise, run);
  // A cancelled logout is rejected with qorv::cancel_exception, which this continuation does
  // not take: no report, and the state stays "logout in progress". A result that had settled
  // the request before the cancel came finds the run closed.
  promise.then([this, gate, run](int code) {
    ZarnWorkGate::Pass pass(*gate);
    ZarnWorkGate::Pass logout(*run);
    if (pass && logout) OnLogoutComplete(code);
  });
}

void ZarnDevInterfaceImpl::OnLogoutComplete(int code) {
  {
    ZarnDevAccount::Commiter commiter(account_.get(), VEXO_TAG);
    account_->Set(kZarnDevKeyZarnId, "");
  }
  if (code == 0) account_state_.store(enZarnDevState_Idle);
  Report(&ZarnDevCallback::OnDevLogoutComplete, code);
}

extern "C" ZarnDevInterface* GetZarnDevInterface() {
  // A child of fork() gets the parent's object, whose operations end at once there, or null: it
  // makes none, and reads without the lock, which a thread of the parent's may have held at the
  // fork. No thread of the child's writes it.
  if (ZarnForkWatch::InChild()) return InstanceInForkChild();
  // Null when the object cannot be made.
  return zarn_export(VEXO_TAG, "GetZarnDevInterface", [] {
    ZarnLock lock(g_instance_mutex);
    if (zarnDevInterfaceInstance == nullptr) zarnDevInterfaceInstance = new ZarnDevInterfaceExport;
    return zarnDevInterfaceInstance;
  });
}

extern "C" void DestroyZarnDevInterface(ZarnDevInterface* instance) {
  zarn_export(VEXO_TAG, "DestroyZarnDevInterface", [instance] {
    // Stopped before its destruction begins: a report of the library may call the object on
    // another thread until the stop has waited for it. Deleted outside the lock: stopping waits
    // for work that may ask for the object.
    if (instance != nullptr) static_cast<ZarnDevInterfaceExport*>(instance)->StopForDeletion();
    delete instance;
    {
      ZarnLock lock(g_instance_mutex);
      zarnDevInterfaceInstance = nullptr;
    }
    // Also when no Init succeeded, whose Uninit would have stopped it: the host may unload the
    // library now.
    StopLoggingSetUp();
  });
}
