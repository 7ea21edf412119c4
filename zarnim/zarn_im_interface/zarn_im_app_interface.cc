#define VEXO_TAG "ImAppInterfaceImpl"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "common/zarn_export.h"
#include "common/zarn_fork_watch.h"
#include "common/zarn_result_codes.h"
#include "common/zarn_stop_steps.h"
#include "common/zarn_work_directory.h"
#include "qorv/base64.h"
#include "zarndev/qorv/async_function.h"
#include "zarndev/qorv/cancel_exception.h"
#include "zarndev/qorv/singleton.h"
#include "zarndev/qorv/zarn_contain.h"
#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_log.h"
#include "zarndev/qorv/zarn_with_memory.h"
#include "zarnim/zarn_im_cgi/cgi_im_getimticket.h"
#include "zarnim/zarn_im_cgi/cgi_im_getpublicaccount_qrcode.h"
#include "zarnim/zarn_im_cgi/im_cgi_base.h"
#include "zarnim/zarn_im_interface/im_app_interface_impl.h"
#include "zarnim/zarn_im_interface/im_qrcode_file.h"
#include "zarnim/zarn_im_logic/im_init_sync_manager.h"
#include "zarnim/zarn_im_logic/im_manager.h"
#include "zarnim/zarn_im_logic/im_sync_receiver.h"
#include "zarnim/zarn_im_logic/im_upload_avatar_manager.h"
#include "zarnim/zarn_im_storage/zarn_im_contact.h"
#include "zarnim/zarn_im_storage/zarn_im_db.h"
#include "zarnim/zarn_im_storage/zarn_im_db_manager.h"

namespace {

constexpr char kImCacheDirectory[] = "/zarnim_cache";
constexpr char kImAccountFile[] = "/im_account.ini";
constexpr char kImDbFile[] = "/main.sqlite";

// The application id names its cache directory: anything but one plain path component would
// put one id's account and contacts somewhere else, or into another id's directory.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}
// The scene of a sync after the download.
constexpr unsigned int kSceneAfterInit = 5;

// The value of the logout promise besides its code: the logout has no result.
struct ImLogoutResponse {};

// A device id, a ticket and an image appear in log lines only by their length.
std::string BytesForLog(std::size_t size) { return "<" + std::to_string(size) + " bytes>"; }

}  // namespace

ImAppInterfaceImpl::ImAppInterfaceImpl(const std::string& appid)
    : gate_(std::make_shared<ZarnWorkGate>()),
      appid_(appid),
      avatar_manager_(ImUploadAvatarManager::getImUploadAvatarManager(appid)) {}

ImAppInterfaceImpl::~ImAppInterfaceImpl() { StopForDeletion(); }

void ImAppInterfaceImpl::StopForDeletion() {
  if (std::exchange(stopped_for_deletion_, true)) return;
  if (ZarnForkWatch::InChild()) return ForgetInForkChild();
  // Throwing here would end the process from a destructor: the stop is contained as `Uninit` is.
  zarn_export(VEXO_TAG, "Uninit", [this] { Uninit(); });
  // A report made under the gate of the uninitialised object may still run on another thread.
  CurrentSession().gate->Close();
  // Started or not, stopped or not: nothing queued for the object outlives it.
  RemoveOwnedWork();
}

ImAppInterfaceImpl::Session ImAppInterfaceImpl::CurrentSession() {
  ZarnLock lock(session_mutex_);
  return Session{gate_, is_inited_};
}

void ImAppInterfaceImpl::Init(const std::string& path) {
  start_failures_.Flush();
  Gate next_gate = std::make_shared<ZarnWorkGate>();
  {
    ZarnLock lock(session_mutex_);
    if (is_inited_) return;
    // A stop under way on another thread may wait for a report that this thread holds up, so
    // the start does not wait for it: it is refused, and said so.
    if (closing_gate_ != nullptr) {
      lock.Unlock();
      start_failures_.Write(VEXO_TAG, __func__, VEXO_SOURCE, __LINE__,
                            "the object is stopping on another thread, nothing started", 0);
      return;
    }
    next_gate_ = std::move(next_gate);
  }
  if (!IsPlainName(appid_)) {
    start_failures_.Write(VEXO_TAG, __func__, VEXO_SOURCE, __LINE__,
                          "application id of %_ bytes is not a plain name, nothing started",
                          static_cast<long long>(appid_.size()));
    return;
  }
  if (!ZarnWorkDirectory::IsUsableRoot(path)) {
    VEXO_LOG(4, "data path \"%_\" is not absolute, nothing started", path);
    return;
  }
  const std::string cache_dir = path + kImCacheDirectory + "/" + appid_;
  // Else the id would start and keep its account, and every contact operation fail for good on
  // a database SQLite will not open.
  const std::size_t db_path_bytes = ZarnImDb::LongestFilePathBytes(cache_dir + kImDbFile);
  if (db_path_bytes > ZarnImDb::kMaxPathBytes) {
    VEXO_LOG(4,
             "data path \"%_\" is too long for the contact database: its journal's path would "
             "be %_ bytes, beyond SQLite's limit of %_ bytes on a path; Init fails with %_, "
             "nothing started",
             path, db_path_bytes, ZarnImDb::kMaxPathBytes, kZarnImErrWorkDirTooLong);
    return;
  }
  cache_dir_ = cache_dir;
  // The account and the database of the application id are the user's alone. One that cannot
  // be used leaves the id running from memory.
  ZarnWorkDirectory::Make(cache_dir_);
  // The account comes before anything is started: a start that cannot have it stops here.
  account_ = ZarnAccountStore::OpenForStart<ImAccount>(
      cache_dir_, kImAccountFile, &work_lock_,
      {kZarnImErrWorkDirBusy, kZarnImErrAccountUnavailable}, start_failures_);
  if (account_ == nullptr) return;
  ZarnForkWatch::Arm();
  if (!ImManager::Instance()->InitInstance()) {
    start_failures_.Write(VEXO_TAG, __func__, VEXO_SOURCE, __LINE__,
                          "no looper thread could be started, nothing started, code = %_",
                          kZarnImErrNoLooper);
    ZarnStopSteps steps(VEXO_TAG);
    ReleaseStart(steps);
    return;
  }
  loopers_acquired_ = true;

  {
    ImAccount::Commiter commiter(account_.get());
    account_->Set(kImKeyVoipAppid, kImDefaultVoipAppid);
  }
  const std::size_t stored = qorv::base64_decode(account_->Get(kImKeyDeviceid)).size();
  if (stored != 0) {
    VEXO_LOG(1, "get device_id = %_", BytesForLog(stored));
  } else if (account_->EnsureDeviceId()) {
    VEXO_LOG(1, "generate device_id = %_",
             BytesForLog(qorv::base64_decode(account_->Get(kImKeyDeviceid)).size()));
  }

  // Pushes may arrive from the attach on: the slots are connected and the executor they post to
  // is set before it, and what they receive is held until the start is complete.
  network_ = std::make_unique<ImNetwork>(appid_, /*attach=*/false);
  InitContact();
  dispatch_executor_.store(ImManager::Instance()->dispatch_executor());
  push_.HoldPushes();
  push_.Connect(*network_);
  network_->Attach();
  network_->SubscribeNotifyCmdids(ImPushDispatch::kImNotifyCmdids, 1);

  OpenDb();
  {
    // One step under one lock: a stop sees the start either whole or not at all.
    ZarnLock lock(session_mutex_);
    is_inited_ = true;
  }
  push_.ReleasePushes();
}

void ImAppInterfaceImpl::OpenDb() {
  VEXO_LOG(1, "init db file = %_", cache_dir_);
  db_path_ = cache_dir_ + kImDbFile;
  // The account's download records speak for the store: whatever starts it afresh, at this
  // open or at a later one by an operation, clears them first.
  fresh_start_ =
      std::make_shared<const ZarnImdbManager::FreshStart>([this] { return ForgetDownload(); });
  db_opened_ = true;
  qorv::singleton<ZarnImdbManager>::instance()->initDb(db_path_, fresh_start_);
}

bool ImAppInterfaceImpl::ForgetDownload() noexcept {
  try {
    if (account_->ForgetDownload()) return true;
    // Without an account file nothing on disk says the download was done.
    struct stat st {};
    const std::string file = cache_dir_ + kImAccountFile;
    return ::lstat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
  } catch (const std::exception& e) {
    VEXO_LOG(4, "the download records could not be cleared: %_", e.what());
    return false;
  }
}

bool ImAppInterfaceImpl::BeginStop(Gate* gate) {
  ZarnLock lock(session_mutex_);
  if (closing_gate_ != nullptr) {
    // Another thread is stopping the object. It waits for the reports running on other threads:
    // one of them stopping it too returns at once, so that its report can end.
    const Gate closing = closing_gate_;
    lock.Unlock();
    if (closing->HeldHere()) return false;
    // Like the first stop, this one returns once no report runs or follows.
    closing->Close();
    lock.Lock();
    stopped_.wait(lock.Native(), [&] {
      session_mutex_.AssertHeld();
      return closing_gate_ != closing;
    });
    lock.Unlock();
    // The first stop wakes this one before it waits for a report of an earlier start that runs
    // past the gate it closed (see `EndStop`), and, from inside a report itself, does not wait
    // for it at all.
    callbacks_.WaitForReportsElsewhere();
    return false;
  }
  if (!is_inited_) {
    lock.Unlock();
    // Nothing to stop, yet the callbacks go as at every `Uninit`: the application may free them
    // once it has returned, and a later start must not report to them. A report that stopped the
    // object from inside may still run in one.
    callbacks_.Clear();
    callbacks_.WaitForReportsElsewhere();
    return false;
  }
  *gate = std::exchange(gate_, std::move(next_gate_));
  is_inited_ = false;
  closing_gate_ = *gate;
  return true;
}

void ImAppInterfaceImpl::EndStop() {
  // A callback registered while the stop ran (by a start it refused, say) goes with it: an
  // `Uninit` that waited for this stop returns now, and a later start must not report to what
  // was registered before.
  callbacks_.Clear();
  {
    ZarnLock lock(session_mutex_);
    closing_gate_ = nullptr;
  }
  stopped_.notify_all();
  // A report of an earlier start that stopped it from inside may still run in a callback on
  // another thread, past the gate this stop closed: the application may free its callbacks once
  // this returns. Waited for only now, since that report may itself wait for this stop's end.
  callbacks_.WaitForReportsElsewhere();
}

bool ImAppInterfaceImpl::Inited() {
  ZarnLock lock(session_mutex_);
  return is_inited_ || closing_gate_ != nullptr;
}

void ImAppInterfaceImpl::Uninit() {
  VEXO_SCOPED_LOG(1, "is_inited_ = %_", Inited());
  // From here on no operation, continuation or posted item of this start reaches the object;
  // those running on other threads have ended.
  Gate gate;
  if (!BeginStop(&gate)) return;
  gate->Close();
  {
    ZarnLock lock(session_mutex_);
    stopped_.wait(lock.Native(), [this] {
      session_mutex_.AssertHeld();
      return parkings_ == 0;
    });
  }
  // A refusal still parked is one of this start: it goes with the start's other work. One that
  // passed the gate, or was counted among the parkings, is posted or parked by now.
  for (RefusedReport& refused : refused_) refused.parked.Stop();

  // Each step goes on whatever the one before did: a stop that ended part way would leave
  // threads, the database and the work directory's lock behind. A step that did not end (a
  // network library's cancel short of memory) leaves the account and the adapter alive.
  ZarnStopSteps steps(VEXO_TAG);
  // While the adapter is attached: the cancel hooks reach its tasks, and once the cancel has
  // returned no reply handler writes into the account or the adapter.
  steps.Run("not every operation was cancelled", [this] { return cancels_.DoCancelAll(); });
  steps.Run("the download was not stopped", [this] { return StopInitSync(); });
  // A running upload ends before the adapter and the account go.
  steps.Run("the upload was not stopped", [this] { return avatar_manager_->stopUpload(); });
  // The raw requests in flight are forgotten; their functions go with the adapter.
  app_requests_.ForgetAppRequests();
  callbacks_.Clear();
  CloseStart(steps);
  if (steps.Ended()) {
    qorv::contain("the download's completion could not be cleared", [this] {
      ImAccount::Commiter commiter(account_.get());
      commiter.Set<kImIndexZarnImInitComplete>(false);
    });
  }
  ReleaseStart(steps);
  EndStop();
}

void ImAppInterfaceImpl::CloseStart(ZarnStopSteps& steps) {
  steps.Run("the contacts were not closed", [this] { return UninitContact(); });
  if (network_ != nullptr) {
    // The library hears of the unsubscription only while the network object is there.
    qorv::contain("the pushes could not be unsubscribed", [this] {
      network_->UnsubscribeNotifyCmdids(ImPushDispatch::kImNotifyCmdids, 1);
    });
    // No report of the library's threads runs or starts, so no slot posts any more.
    network_->Detach();
  }
  dispatch_executor_.store(nullptr);
  // Each item left queued holds a pass of the closed gate and does nothing.
  qorv::contain("the object's posted work could not be removed", [this] { RemoveOwnedWork(); });
  if (network_ != nullptr) push_.Disconnect(*network_);
  steps.Free(network_, "the network object");
}

void ImAppInterfaceImpl::ReleaseStart(ZarnStopSteps& steps) {
  // No operation of this start runs any more, so no open calls it.
  fresh_start_.reset();
  steps.Free(account_, "the account");
  if (loopers_acquired_) {
    loopers_acquired_ = false;
    qorv::contain("the loopers could not be let go",
                  [] { ImManager::Instance()->UninitInstance(); });
  }
  if (db_opened_) {
    db_opened_ = false;
    qorv::contain("the database could not be closed",
                  [this] { qorv::singleton<ZarnImdbManager>::instance()->unInitDb(db_path_); });
  }
  work_lock_.Release();
}

void ImAppInterfaceImpl::AbandonStart(int code) {
  {
    ZarnLock lock(session_mutex_);
    if (is_inited_ || closing_gate_ != nullptr) return;
  }
  // The line is the application's only word that the start failed: said even when memory is too
  // short to undo all of it.
  qorv::contain("what the start had done could not all be undone", [this] {
    ZarnStopSteps steps(VEXO_TAG);
    CloseStart(steps);
    // The pushes kept while it started go: nothing of a start that is not made takes posted
    // work.
    push_.ReleasePushes();
    ReleaseStart(steps);
  });
  start_failures_.Write(VEXO_TAG, "Init", VEXO_SOURCE, __LINE__,
                        "%@(), what the start had done is undone, nothing started, code = %_",
                        code);
}

void ImAppInterfaceImpl::AbandonReport(Refused call) {
  RefusedReport& refused = refused_[static_cast<int>(call)];
  try {
    // Parked under a pass of the start: a stop that begins meanwhile takes the report off only
    // after that, so that it is never posted into a later start.
    const StartPass started(*this);
    if (started) return refused.parked.Post();
  } catch (const std::bad_alloc&) {
    // No room for a pass through a lasting shortage: parked under the start's count of parkings
    // instead, which needs no memory either and which a stop waits for as for the pass.
    bool parked = false;
    {
      ZarnLock lock(session_mutex_);
      if (is_inited_) ++parkings_;
      parked = is_inited_;
    }
    if (parked) {
      refused.parked.Post();
      ZarnLock lock(session_mutex_);
      if (--parkings_ == 0) stopped_.notify_all();
      return;
    }
  }
  // Not started, the object has no looper of its own to post to.
  ReportNotStarted(refused.report);
}

void ImAppInterfaceImpl::PostRefused(const ImCallbackRegistry::Report* report) {
  PostOwned([this, report](const Gate& gate) { callbacks_.ReportToAll(*gate, *report); });
}

void ImAppInterfaceImpl::ForgetInForkChild() {
  // Deleting them would wait for the parent's threads: the child leaves them to its exit.
  static_cast<void>(contact_.release());
  static_cast<void>(network_.release());
  static_cast<void>(account_.release());
  dispatch_executor_.store(nullptr);
  work_lock_.Forget();
  is_inited_ = false;
}

void ImAppInterfaceImpl::Logout() {
  VEXO_SCOPED_LOG(1, "");
  const unsigned long serial = cancels_.NewCall(IM_CANCEL_TYPE_LOGOUT);
  const StartPass started(*this);
  if (!Started(started)) {
    return ReportNotStarted(&ZarnImAppCallback::OnLogoutComplete, kZarnImErrNotStarted);
  }
  RegisterCall(
      IM_CANCEL_TYPE_LOGOUT, started.gate(), serial,
      [] {
        return qorv::make_promise(qorv::get_default_executor(),
                                  [](qorv::deferred d) { d.resolve(0, ImLogoutResponse{}); });
      },
      kNoLog,
      [](int code, ImLogoutResponse) {
        return calling(&ZarnImAppCallback::OnLogoutComplete, code);
      },
      calling(&ZarnImAppCallback::OnLogoutComplete, kZarnImErrNoMemory));
}

ImAccount* ImAppInterfaceImpl::AppAccount() {
  const StartPass started(*this);
  return started ? account_.get() : nullptr;
}

ImNetwork* ImAppInterfaceImpl::AppNetwork() {
  const StartPass started(*this);
  return started ? network_.get() : nullptr;
}

ZarnImContact* ImAppInterfaceImpl::AppContact() {
  const StartPass started(*this);
  return started ? contact_.get() : nullptr;
}

unsigned long ImAppInterfaceImpl::GetRealUin() {
  const StartPass started(*this);
  if (started) uin_.store(account_->Get<kImIndexZarnImUin>());
  return uin_.load();
}

void ImAppInterfaceImpl::Cancel(ImCancelType type) {
  // A cancel reaches the network adapter through the request's cancel hook: under a pass of the
  // start it belongs to, so that `Uninit`, which cancels everything itself once that gate is
  // closed, deletes the adapter only after a cancel running on another thread has left it. The
  // session `Uninit` leaves behind is not started: a cancel that comes then has nothing to do.
  const StartPass started(*this);
  if (!started) return;
  if (type == IM_CANCEL_TYPE_ALL) {
    cancels_.DoCancelAll();
  } else {
    cancels_.DoCancel(type);
  }
}

void ImAppInterfaceImpl::InitImContact() {
  VEXO_SCOPED_LOG(1, "InitImContact");
  const StartPass started(*this);
  if (!Started(started)) {
    return ReportNotStarted(&ZarnImAppCallback::OnInitContactsComplete, kZarnImErrNotStarted);
  }
  // Only the word counts as finished: "1", "false" or nothing download again. It is believed
  // of an open store only: one that could not be opened before and starts afresh now clears it.
  bool finished = account_->Get(kImKeyZarnImInitComplete) == "true";
  if (finished && contact_->storeOpen()) {
    finished = account_->Get(kImKeyZarnImInitComplete) == "true";
  }
  if (finished) {
    callbacks_.ReportToAll(*started.gate(), &ZarnImAppCallback::OnInitContactsComplete, 0);
    // The report ran on this thread: a callback that stopped or destroyed the object closed the
    // gate, and nothing of the object may be reached any more.
    ZarnWorkGate::Pass still(*started.gate());
    if (still) StartImSync(kSceneAfterInit, kImSyncSelector);
    return;
  }
  // A stop that began meanwhile on another thread leaves the object not started.
  if (!PostOwned([this](const Gate& gate) { __DoStartInit(gate); })) {
    ReportNotStarted(&ZarnImAppCallback::OnInitContactsComplete, kZarnImErrNotStarted);
  }
}

std::vector<std::string> ImAppInterfaceImpl::GetAllImContact() {
  VEXO_SCOPED_LOG(0, "");
  std::vector<std::string> list;
  const StartPass started(*this);
  if (!started) return list;
  std::vector<zarnim::Contact> contacts;
  contact_->getAllContacts(contacts);
  for (const zarnim::Contact& contact : contacts) {
    VEXO_LOG(1, "zarnid=%_", contact.zarnimid());
    std::string serialised = contact.SerializeAsString();
    if (serialised.empty()) {
      VEXO_LOG(4, "cont SerializeAsString error!");
      continue;
    }
    list.push_back(std::move(serialised));
  }
  return list;
}

// The database is open only while the object is initialised, so there is nothing to read
// otherwise.
std::string ImAppInterfaceImpl::GetContactByZarnimId(const std::string& zarnim_id) {
  VEXO_SCOPED_LOG(0, "");
  const StartPass started(*this);
  zarnim::Contact contact;
  if (!started || !contact_->getContact(zarnim_id, contact)) return "";
  return contact.SerializeAsString();
}

void ImAppInterfaceImpl::DeleteContactByZarnimId(const std::string& zarnim_id) {
  VEXO_SCOPED_LOG(0, "");
  const StartPass started(*this);
  if (Started(started)) contact_->deleteContactByZarnimId(zarnim_id);
}

void ImAppInterfaceImpl::DeleteAllContacts() {
  VEXO_SCOPED_LOG(0, "");
  const StartPass started(*this);
  if (Started(started)) contact_->deleteAllSvrContact();
}

void ImAppInterfaceImpl::UpdateContactAlias(const std::string& zarnim_id,
                                            const std::string& alias) {
  VEXO_SCOPED_LOG(0, "");
  const StartPass started(*this);
  if (Started(started)) {
    contact_->updateContactAlias(zarnim_id, alias);
  } else {
    ReportNotStarted(&ZarnImAppCallback::OnUpdateContactAlias, kZarnImErrNotStarted, zarnim_id,
                     alias);
  }
}

void ImAppInterfaceImpl::AcceptImFriendRequest(const std::string& zarnim_id, bool accept) {
  VEXO_SCOPED_LOG(0, "");
  const StartPass started(*this);
  if (Started(started)) {
    contact_->startVerifyContact(zarnim_id, accept);
  } else if (accept) {
    // A refusal reports nothing, started or not.
    ReportNotStarted(&ZarnImAppCallback::OnHandleContactVerifyRequestComplete, zarnim_id,
                     kZarnImErrNotStarted);
  }
}

std::vector<std::string> ImAppInterfaceImpl::GetAllUnVerifyRequests() {
  VEXO_SCOPED_LOG(0, "");
  std::vector<std::string> list;
  const StartPass started(*this);
  if (started) contact_->getAllUnVerifyContacts(list);
  return list;
}

void ImAppInterfaceImpl::StartImSync(unsigned int scene, unsigned int selector) {
  VEXO_SCOPED_LOG(1, "StartImSync");
  if (!PostOwned([this, scene, selector](const Gate&) { __DoStartSync(scene, selector); })) {
    LogNotInit();
  }
}

void ImAppInterfaceImpl::GetImTicket() {
  VEXO_SCOPED_LOG(0, "");
  PostCall(
      IM_CANCEL_TYPE_GET_IM_TICKET,
      [this] { return ZarnImGetTicketAsync(network_.get(), account_.get()); }, kNoLog,
      [](int code, const ImApiGetImTicketResp& response) {
        std::string ticket;
        unsigned int expiry = 0;
        if (code == 0) {
          // The ticket is a credential: only its length is logged.
          VEXO_LOG(1, "imGetImTicket errCode=%_ ticket=%_ expiredtime=%_", code,
                   BytesForLog(response.ticket().size()), response.expiredtime());
          ticket = response.ticket();
          expiry = response.expiredtime();
        } else {
          VEXO_LOG(1, "imGetImTicket errCode=%_ ", code);
        }
        return calling(&ZarnImAppCallback::OnGetThingTicket, code, ticket, expiry);
      },
      &ZarnImAppCallback::OnGetThingTicket, std::string(), 0u);
}

void ImAppInterfaceImpl::GetImPublicAccountQrcode(int scene) {
  VEXO_SCOPED_LOG(0, "");
  PostCall(
      IM_CANCEL_TYPE_GET_PUBLIC_ACCOUNT_QRCODE,
      [this, scene] {
        // The server gets the scene as the application gave it, also outside the enum.
        return ZarnImGetPublicAccountQrcodeAsync(network_.get(), account_.get(),
                                                 static_cast<zarn::ImTicketScene>(scene));
      },
      // Written apart: not under the lock of the request's promise, which a step holds.
      kNoLog, MadeApart([this](int code, const ImApiGetPublicAccountQrcodeResp& response) {
        std::string path;
        unsigned int expiry = 0;
        if (code == 0) {
          path = ImQrcodeFile::Path(cache_dir_, appid_);
          if (ImQrcodeFile::Write(path, response.qrcode())) {
            expiry = response.expirestime();
            VEXO_LOG(1, "GetImPublicAccountQrcode errCode=%_ qrcode=%_ expiredtime=%_ path=%_",
                     code, BytesForLog(response.qrcode().size()), expiry, path);
          } else {
            VEXO_LOG(4, "GetImPublicAccountQrcode cannot write path=%_", path);
            code = kZarnImErrWriteFile;
            path.clear();
          }
        }
        if (code != 0) VEXO_LOG(1, "GetImPublicAccountQrcode errCode=%_ ", code);
        return calling(&ZarnImAppCallback::OnGetPublicAccountQrCode, code, path, expiry);
      }),
      &ZarnImAppCallback::OnGetPublicAccountQrCode, std::string(), 0u);
}

bool ImAppInterfaceImpl::PostOwned(std::function<void(const Gate&)> work) {
  // Held while posting: `Uninit` removes this object's items only after it has waited for it.
  const StartPass started(*this);
  qorv::executor* exec = dispatch_executor_.load();
  if (!started || exec == nullptr) return false;
  exec->get_looper()->post(qorv::make_callable_item(
                               [gate = started.gate(), work = std::move(work)] {
                                 ZarnWorkGate::Pass pass(*gate);
                                 if (pass) work(gate);
                               },
                               this)
                               .release());
  return true;
}

void ImAppInterfaceImpl::SubscribeNotifyCmdids(unsigned long callbackid,
                                               std::vector<unsigned int> cmdids) {
  VEXO_SCOPED_LOG(0, "\"(%0, %1)\" = %_, callbackid = %_, cmdidlist.size() = %_", "(%0, %1)",
                  callbackid, cmdids.size());
  callbacks_.Subscribe(callbackid, std::move(cmdids));
}

std::shared_ptr<ImInitSyncManager> ImAppInterfaceImpl::InitSyncManager() {
  const StartPass started(*this);
  if (!started) return nullptr;
  ZarnLock lock(init_sync_mutex_);
  if (init_sync_manager_ == nullptr) {
    ImRunContext context;
    context.appid = appid_;
    context.account = account_.get();
    context.contact = contact_.get();
    context.receiver = &push_;
    context.gate = started.gate();
    init_sync_manager_ =
        ImInitSyncManager::getImInitSyncManager(std::move(context), network_.get());
  }
  return init_sync_manager_;
}

void ImAppInterfaceImpl::__DoStartInit(const Gate& gate) {
  VEXO_SCOPED_LOG(1, "__DoStartInit");
  // A download that cannot begin, or be waited for, for lack of memory is reported as failed:
  // nothing else would report it.
  try {
    std::shared_ptr<ImInitSyncManager> manager = InitSyncManager();
    if (manager == nullptr) return;
    manager->startInit().then([this, gate](int code, unsigned long generation) {
      ZarnWorkGate::Pass pass(*gate);
      if (!pass) return;
      OnInitComplete(*gate, code, generation);
    });
  } catch (const std::bad_alloc&) {
    VEXO_LOG(4, "no memory to begin the download, it ends with %_", kZarnImErrNoMemory);
    callbacks_.ReportToAll(*gate, &ZarnImAppCallback::OnInitContactsComplete, kZarnImErrNoMemory);
  }
}

void ImAppInterfaceImpl::OnInitComplete(ZarnWorkGate& gate, int code, unsigned long generation) {
  if (code == 0) {
    // The contacts are stored: a mark or a sync that cannot be made for lack of memory costs a
    // download again at the next start, and must not take the report with it. A store started
    // afresh since the download was stored holds none of it: not marked, and reported so.
    bool gone = false;
    qorv::contain("no memory to mark the download complete, the next start downloads again",
                  [this, generation, &gone] {
                    zarn_with_memory([this, generation, &gone] {
                      gone = !account_->WriteForStore(generation, [this] {
                        ImAccount::Commiter commiter(account_.get());
                        commiter.Set<kImIndexZarnImInitComplete>(true);
                        return true;
                      });
                    });
                  });
    if (gone) {
      VEXO_LOG(4, "the contact store started afresh during the download, which ends with %_",
               kZarnImErrNotStored);
      code = kZarnImErrNotStored;
    } else {
      qorv::contain("no memory to start the sync after the download",
                    [this] { StartImSync(kSceneAfterInit, kImSyncSelector); });
    }
  }
  callbacks_.ReportToAll(gate, &ZarnImAppCallback::OnInitContactsComplete, code);
}

void ImAppInterfaceImpl::__DoStartSync(unsigned int scene, unsigned int selector) {
  VEXO_SCOPED_LOG(1, "__DoStartSync");
  if (std::shared_ptr<ImInitSyncManager> manager = InitSyncManager()) {
    manager->startSync(scene, selector);
  }
}

bool ImAppInterfaceImpl::StopInitSync() noexcept {
  std::shared_ptr<ImInitSyncManager> manager;
  {
    ZarnLock lock(init_sync_mutex_);
    manager.swap(init_sync_manager_);
  }
  return manager == nullptr || manager->Stop();
}

void ImAppInterfaceImpl::RemoveOwnedWork() {
  // A manager that cannot be made (no memory) was never made: no looper holds work of ours.
  ImManager* manager = nullptr;
  try {
    manager = ImManager::Instance();
  } catch (const std::bad_alloc&) {
    return;
  }
  for (qorv::executor* exec : {manager->dispatch_executor(), manager->im_executor()}) {
    if (exec != nullptr) exec->get_looper()->remove_owner_tasks(this);
  }
}

void ImAppInterfaceImpl::InitContact() {
  // The manager reports for this start only: a late report finds its gate closed.
  contact_ = std::make_unique<ZarnImContact>(network_.get(), account_.get(), cache_dir_ + kImDbFile,
                                             contact_reports_.ForStart(CurrentSession().gate));
}

bool ImAppInterfaceImpl::UninitContact() noexcept {
  const bool ended = contact_ == nullptr || contact_->Close();
  contact_.reset();
  return ended;
}
