#define VEXO_TAG "ImAppInterfaceImpl"

#include "zarnim/zarn_im_interface/zarn_im_app_interface.h"

#include <sys/stat.h>

#include <utility>

#include "common/zarn_log.h"
#include "qorv/async_function.h"
#include "qorv/cancel_exception.h"
#include "qorv/file_util.h"
#include "qorv/singleton.h"
#include "zarnim/zarn_im_cgi/cgi_im_auth.h"
#include "zarnim/zarn_im_cgi/cgi_im_getprofile.h"
#include "zarnim/zarn_im_cgi/cgi_im_oplog.h"
#include "zarnim/zarn_im_cgi/cgi_im_refresh_avatar.h"
#include "zarnim/zarn_im_logic/im_manager.h"
#include "zarnim/zarn_im_logic/im_upload_avatar_manager.h"
#include "zarnim/zarn_im_storage/zarn_im_db_manager.h"

namespace {

constexpr char kImCacheDirectory[] = "/zarnim_cache";
constexpr char kImAccountFile[] = "/im_account.ini";
constexpr char kImDbFile[] = "/main.sqlite";
constexpr char kNotInit[] = "Not init, please init first!!!";
// The IM notification, the one command the core subscribes for itself.
constexpr unsigned int kImNotifyCmdids[] = {3490};
// The operation-log entry type of a nickname change.
constexpr unsigned int kImOplogModNickName = 8;

// The value of the logout promise besides its code: the logout has no result.
struct ImLogoutResponse {};

// A device id appears in log lines only by its length.
std::string BytesForLog(std::size_t size) { return "<" + std::to_string(size) + " bytes>"; }

template <typename... Args>
qorv::promise RejectedPromise(Args... values) {
  return qorv::make_promise(nullptr, [&](qorv::deferred d) { d.reject(values...); });
}

// The registered core objects by application id. Guarded by `mutex`; no object is created or
// deleted while it is held.
struct Registry {
  std::mutex mutex;
  std::map<std::string, ZarnImAppInterface*> objects;
};

Registry& GetRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

ImAppInterfaceImpl::ImAppInterfaceImpl(const std::string& appid)
    : appid_(appid), avatar_manager_(ImUploadAvatarManager::getImUploadAvatarManager(appid)) {
  session_.gate = std::make_shared<ZarnWorkGate>();
}

ImAppInterfaceImpl::~ImAppInterfaceImpl() {
  Uninit();
  // A logout of the uninitialised object may still be queued.
  CurrentSession().gate->Close();
  __DoCancelAll();
}

ImAppInterfaceImpl::Session ImAppInterfaceImpl::CurrentSession() {
  std::lock_guard<std::mutex> lock(session_mutex_);
  return session_;
}

template <typename Report>
void ImAppInterfaceImpl::ReportToCallbacks(ZarnWorkGate& gate, Report report) {
  std::vector<ZarnImAppCallback*> snapshot;
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    for (const auto& entry : callbacks_) snapshot.push_back(entry.second);
  }
  for (ZarnImAppCallback* callback : snapshot) {
    // A callback may stop the object: the ones after it then hear nothing.
    ZarnWorkGate::Pass pass(gate);
    if (!pass) return;
    report(callback);
  }
}

void ImAppInterfaceImpl::NotAvailable(const char* operation) {
  VEXO_LOG(4, "%_(), not available", operation);
}

void ImAppInterfaceImpl::SetCallback(ZarnImAppCallback* callback) {
  if (callback == nullptr) return;
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  callbacks_.emplace(reinterpret_cast<unsigned long>(callback), callback);
}

void ImAppInterfaceImpl::RemoveCallback(unsigned long callbackid) {
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  callbacks_.erase(callbackid);
}

void ImAppInterfaceImpl::Init(const std::string& path) {
  if (is_inited_) return;
  cache_dir_ = path + kImCacheDirectory + "/" + appid_;
  qorv::createDirectory(cache_dir_);
  // The account and the database of the application id are the user's alone.
  ::chmod(cache_dir_.c_str(), S_IRWXU);
  ImManager::Instance()->InitInstance();

  account_ = new ImAccount(cache_dir_ + kImAccountFile);
  {
    ImAccount::Commiter commiter(account_);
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
  // is set before it.
  network_ = new ImNetwork(appid_, /*attach=*/false);
  dispatch_executor_.store(ImManager::Instance()->dispatch_executor());
  network_->session_timeout_signal_.connect(this, &ImAppInterfaceImpl::__OnSessionTimeout);
  network_->sync_message_signal_.connect(this, &ImAppInterfaceImpl::__OnReceiveImMessage);
  network_->notify_signal_.connect(this, &ImAppInterfaceImpl::__OnReceiveImNotify);
  network_->Attach();
  network_->SubscribeNotifyCmdids(kImNotifyCmdids, 1);

  VEXO_LOG(1, "init db file = %_", cache_dir_);
  qorv::singleton<ZarnImdbManager>::instance()->initDb(cache_dir_ + kImDbFile);
  is_inited_ = true;
  std::lock_guard<std::mutex> lock(session_mutex_);
  session_.inited = true;
}

void ImAppInterfaceImpl::Uninit() {
  VEXO_SCOPED_LOG(1, "is_inited_ = %_", is_inited_);
  if (!is_inited_) return;

  // From here on no operation, continuation or posted item of this start reaches the object;
  // those running on other threads have ended.
  std::shared_ptr<ZarnWorkGate> gate;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    gate = std::move(session_.gate);
    session_.gate = std::make_shared<ZarnWorkGate>();
    session_.inited = false;
  }
  gate->Close();

  // While the adapter is attached: the cancel hooks reach its tasks, and once the cancel has
  // returned no reply handler writes into the account or the adapter.
  Cancel(IM_CANCEL_TYPE_ALL);
  __StopAvatarUpload();
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    callbacks_.clear();
  }

  // No report of the library's threads runs or starts, so no slot posts any more.
  network_->Detach();
  qorv::executor* dispatch = dispatch_executor_.exchange(nullptr);
  for (qorv::executor* exec : {dispatch, ImManager::Instance()->im_executor()}) {
    if (exec != nullptr) exec->get_looper()->remove_owner_tasks(this);
  }
  network_->session_timeout_signal_.disconnect(this);
  network_->sync_message_signal_.disconnect(this);
  network_->notify_signal_.disconnect(this);
  network_->UnsubscribeNotifyCmdids(kImNotifyCmdids, 1);
  delete network_;
  network_ = nullptr;

  {
    ImAccount::Commiter commiter(account_);
    commiter.Set<3>(false);
  }
  delete account_;
  account_ = nullptr;

  ImManager::Instance()->UninitInstance();
  qorv::singleton<ZarnImdbManager>::instance()->unInitDb(cache_dir_ + kImDbFile);
  is_inited_ = false;
}

void ImAppInterfaceImpl::Logout() {
  VEXO_SCOPED_LOG(1, "");
  const std::shared_ptr<ZarnWorkGate> gate = CurrentSession().gate;
  qorv::promise promise = qorv::make_promise(
      qorv::get_default_executor(), [](qorv::deferred d) { d.resolve(0, ImLogoutResponse{}); });
  __ReplaceCancel(IM_CANCEL_TYPE_LOGOUT, promise);
  promise.then([this, gate](int code, ImLogoutResponse) {
    ZarnWorkGate::Pass pass(*gate);
    if (!pass) return;
    ReportToCallbacks(*gate,
                      [code](ZarnImAppCallback* callback) { callback->OnLogoutComplete(code); });
  });
}

std::string ImAppInterfaceImpl::AppId() { return appid_; }

ImAccount* ImAppInterfaceImpl::AppAccount() {
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  return pass && session.inited ? account_ : nullptr;
}

ImNetwork* ImAppInterfaceImpl::AppNetwork() {
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  return pass && session.inited ? network_ : nullptr;
}

ZarnImContact* ImAppInterfaceImpl::AppContact() {
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  return pass && session.inited ? contact_ : nullptr;
}

unsigned long ImAppInterfaceImpl::GetRealUin() {
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  if (pass && session.inited) uin_.store(account_->Get<4>());
  return uin_.load();
}

void ImAppInterfaceImpl::Cancel(ImCancelType type) {
  if (type == IM_CANCEL_TYPE_ALL) {
    __DoCancelAll();
  } else {
    __DoCancel(type);
  }
}

unsigned int ImAppInterfaceImpl::SendAppRequest(const ImAppRequest&, ZarnImAppCallback*) {
  NotAvailable(__func__);
  return 0;
}

void ImAppInterfaceImpl::CancelAppRequest(unsigned int) { NotAvailable(__func__); }

void ImAppInterfaceImpl::StartImLogin() {
  VEXO_SCOPED_LOG(0, "");
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  if (!pass || !session.inited) {
    VEXO_LOG(4, "%_", kNotInit);
    return;
  }
  ImAuthParams params;
  params.set_appid(appid_);
  qorv::promise login = ZarnImLoginAsync(network_, account_, params);
  __ReplaceCancel(IM_CANCEL_TYPE_LOGIN, login);
  // The chain's own entry goes when it ends; it is compared by its state, which the entry keeps
  // alive, so a newer login under the same type is never taken out. Held weakly: the chain must
  // not keep its own head alive.
  login.then([this, gate = session.gate](int code) { return __OnLoginResult(gate, code); })
      .then([this, gate = session.gate, weak = std::weak_ptr<qorv::promise_base>(login.state())](
                int code, const zarn::ModUserInfo& profile) {
        ZarnWorkGate::Pass pass(*gate);
        if (!pass) return;
        __OnProfileResult(code, profile);
        if (auto state = weak.lock()) __RemoveCancel(IM_CANCEL_TYPE_LOGIN, qorv::promise(state));
      })
      .fail([this, gate = session.gate,
             weak = std::weak_ptr<qorv::promise_base>(login.state())](int code) {
        ZarnWorkGate::Pass pass(*gate);
        if (!pass) return;
        if (auto state = weak.lock()) __RemoveCancel(IM_CANCEL_TYPE_LOGIN, qorv::promise(state));
        ReportToCallbacks(
            *gate, [code](ZarnImAppCallback* callback) { callback->OnImLoginComplete(code); });
      });
}

qorv::promise ImAppInterfaceImpl::__OnLoginResult(const std::shared_ptr<ZarnWorkGate>& gate,
                                                  int code) {
  ZarnWorkGate::Pass pass(*gate);
  if (!pass) return RejectedPromise(qorv::cancel_exception());
  if (code != 0) return RejectedPromise(code);
  ReportToCallbacks(*gate, [](ZarnImAppCallback* callback) { callback->OnImLoginComplete(0); });
  // A callback may have stopped the object: the account and the adapter are then gone.
  ZarnWorkGate::Pass still(*gate);
  if (!still) return RejectedPromise(qorv::cancel_exception());
  return ZarnImGetProfileAsync(network_, account_);
}

void ImAppInterfaceImpl::__OnProfileResult(int code, const zarn::ModUserInfo& profile) {
  if (code != 0) {
    VEXO_LOG(4, "imGetProfile error, errCode=%_", code);
    return;
  }
  VEXO_LOG(1, "imGetProfile errCode=%_ nickname=%_ url=%_ uin=%_", code, profile.nickname(),
           profile.bigheadimgurl(), profile.uin());
  ImAccount::Commiter commiter(account_);
  account_->Set(kImKeyZarnImNickname, profile.nickname());
  account_->Set(kImKeyZarnImSmallAvatar, profile.smallheadimgurl());
  account_->Set(kImKeyZarnImBigAvatar, profile.bigheadimgurl());
}

void ImAppInterfaceImpl::CancelImLogin() { Cancel(IM_CANCEL_TYPE_LOGIN); }

void ImAppInterfaceImpl::InitImContact() { NotAvailable(__func__); }

std::vector<std::string> ImAppInterfaceImpl::GetAllImContact() {
  NotAvailable(__func__);
  return {};
}

std::string ImAppInterfaceImpl::GetContactByZarnimId(const std::string&) {
  NotAvailable(__func__);
  return "";
}

void ImAppInterfaceImpl::DeleteContactByZarnimId(const std::string&) { NotAvailable(__func__); }

void ImAppInterfaceImpl::DeleteAllContacts() { NotAvailable(__func__); }

void ImAppInterfaceImpl::UpdateContactAlias(const std::string&, const std::string&) {
  NotAvailable(__func__);
}

void ImAppInterfaceImpl::UploadImAvatarFile(const std::string& path) {
  VEXO_SCOPED_LOG(0, "");
  if (qorv::executor* exec = dispatch_executor_.load()) {
    exec->get_looper()->post(
        qorv::make_work_item(this, &ImAppInterfaceImpl::__DoUploadAvatar, path).release());
  }
}

void ImAppInterfaceImpl::__DoUploadAvatar(const std::string& path) {
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  if (!pass || !session.inited) return;
  avatar_manager_->startUpload(path, network_, account_, session.gate)
      .then([this, gate = session.gate](int code, const std::string& url) {
        ZarnWorkGate::Pass pass(*gate);
        if (pass) onAvatarUpdate(code, url);
      });
}

void ImAppInterfaceImpl::__StopAvatarUpload() { avatar_manager_->stopUpload(); }

void ImAppInterfaceImpl::RefreshImAvatar(const std::string& url) {
  VEXO_SCOPED_LOG(0, "");
  if (qorv::executor* exec = dispatch_executor_.load()) {
    exec->get_looper()->post(
        qorv::make_work_item(this, &ImAppInterfaceImpl::__DoRefreshImAvatar, url).release());
  }
}

void ImAppInterfaceImpl::__DoRefreshImAvatar(const std::string& url) {
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  if (!pass || !session.inited) return;
  qorv::promise refresh = ZarnImRefreshAvatarAsync(network_, account_, url);
  __ReplaceCancel(IM_CANCEL_TYPE_REFRESH_AVATAR, refresh);
  refresh.then([this, gate = session.gate, url,
                weak = std::weak_ptr<qorv::promise_base>(refresh.state())](int code) {
    ZarnWorkGate::Pass pass(*gate);
    if (!pass) return;
    if (auto state = weak.lock()) {
      __RemoveCancel(IM_CANCEL_TYPE_REFRESH_AVATAR, qorv::promise(state));
    }
    VEXO_LOG(1, "RefreshAvatar errCode=%_", code);
    ReportToCallbacks(
        *gate, [code, &url](ZarnImAppCallback* callback) { callback->OnAvatarUpdate(code, url); });
  });
}

std::string ImAppInterfaceImpl::GetImProfile() {
  zarnim::UserProfileInfo profile;
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  if (!pass || !session.inited) {
    VEXO_LOG(4, "%_", kNotInit);
    return profile.SerializeAsString();
  }
  profile.set_zarnimid(account_->Get(kImKeyZarnImId));
  profile.set_uin(account_->Get<4>());
  profile.set_smallheadurl(account_->Get(kImKeyZarnImSmallAvatar));
  profile.set_bigheadurl(account_->Get(kImKeyZarnImBigAvatar));
  profile.set_nickname(account_->Get(kImKeyZarnImNickname));
  return profile.SerializeAsString();
}

void ImAppInterfaceImpl::UpdateImNickname(const std::string& nickname) {
  zarn::ModNickNameOplog entry;
  entry.set_newnickname(nickname);
  ImOplogParams params;
  params.set_type(kImOplogModNickName);
  params.set_buf(entry.SerializeAsString());
  if (qorv::executor* exec = dispatch_executor_.load()) {
    exec->get_looper()->post(qorv::make_work_item(this, &ImAppInterfaceImpl::__DoUpdateImNickname,
                                                  nickname, std::move(params))
                                 .release());
  }
}

void ImAppInterfaceImpl::__DoUpdateImNickname(const std::string& nickname,
                                              const ImOplogParams& params) {
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  if (!pass || !session.inited) return;
  qorv::promise update = ZarnImOplogsAsync(network_, account_, params);
  __ReplaceCancel(IM_CANCEL_TYPE_UPDATE_NICKNAME, update);
  update.then([this, gate = session.gate, nickname,
               weak = std::weak_ptr<qorv::promise_base>(update.state())](int code) {
    ZarnWorkGate::Pass pass(*gate);
    if (!pass) return;
    VEXO_LOG(1, "UpdateImNickname errCode=%_", code);
    if (auto state = weak.lock()) {
      __RemoveCancel(IM_CANCEL_TYPE_UPDATE_NICKNAME, qorv::promise(state));
    }
    ReportToCallbacks(*gate, [code, &nickname](ZarnImAppCallback* callback) {
      callback->OnNicknameUpdate(code, nickname);
    });
  });
}

void ImAppInterfaceImpl::AcceptImFriendRequest(const std::string&, bool) { NotAvailable(__func__); }

std::vector<std::string> ImAppInterfaceImpl::GetAllUnVerifyRequests() {
  NotAvailable(__func__);
  return {};
}

void ImAppInterfaceImpl::StartImSync(unsigned int, unsigned int) { NotAvailable(__func__); }

void ImAppInterfaceImpl::GetImTicket() { NotAvailable(__func__); }

void ImAppInterfaceImpl::GetImPublicAccountQrcode(int) { NotAvailable(__func__); }

std::string ImAppInterfaceImpl::SendImTextMsg(const std::string&, const std::string&) {
  NotAvailable(__func__);
  return "";
}

std::string ImAppInterfaceImpl::SendImIotCmd(const std::string&, const std::string&,
                                             const std::string&) {
  NotAvailable(__func__);
  return "";
}

void ImAppInterfaceImpl::SetVoipAppid(const std::string&) { NotAvailable(__func__); }

void ImAppInterfaceImpl::CreateImVoipRoom(const std::string&) { NotAvailable(__func__); }

void ImAppInterfaceImpl::JoinImVoipRoom(const std::string&, const std::string&) {
  NotAvailable(__func__);
}

void ImAppInterfaceImpl::HangupImVoip(const std::string&, int, const std::string&) {
  NotAvailable(__func__);
}

void ImAppInterfaceImpl::InviteImVoip(const std::string&, const std::string&) {
  NotAvailable(__func__);
}

void ImAppInterfaceImpl::SubscribeNotifyCmdids(unsigned long, std::vector<unsigned int>) {
  NotAvailable(__func__);
}

void ImAppInterfaceImpl::onReceiveImMessage(unsigned int, const std::string&) {
  NotAvailable(__func__);
}

void ImAppInterfaceImpl::onAvatarUpdate(int error, const std::string& url) {
  VEXO_SCOPED_LOG(0, "");
  if (error == 0) {
    RefreshImAvatar(url);
    return;
  }
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  if (!pass || !session.inited) return;
  ReportToCallbacks(*session.gate, [error, &url](ZarnImAppCallback* callback) {
    callback->OnAvatarUpdate(error, url);
  });
}

void ImAppInterfaceImpl::onContactVerifyRequestUpdate(const std::string&, const std::string&) {
  NotAvailable(__func__);
}

void ImAppInterfaceImpl::onHandleContactVerifyRequestComplete(const std::string&, int) {
  NotAvailable(__func__);
}

void ImAppInterfaceImpl::onUpdateContactAlias(int, const std::string&, const std::string&) {
  NotAvailable(__func__);
}

void ImAppInterfaceImpl::onReceiveCertainMessage(unsigned int, const ParsedImAppMessage&) {
  NotAvailable(__func__);
}

void ImAppInterfaceImpl::onContactUpdate(int, const std::string&, const zarnim::Contact&) {
  NotAvailable(__func__);
}

void ImAppInterfaceImpl::__AddCancel(ImCancelType type, const qorv::promise& promise) {
  std::lock_guard<std::mutex> lock(cancels_mutex_);
  cancels_.emplace(type, promise);
}

void ImAppInterfaceImpl::__ReplaceCancel(ImCancelType type, const qorv::promise& promise) {
  qorv::promise earlier;
  {
    std::lock_guard<std::mutex> lock(cancels_mutex_);
    qorv::promise& entry = cancels_[type];
    earlier = std::move(entry);
    entry = promise;
  }
  if (earlier.state() != nullptr) earlier.cancel();
}

void ImAppInterfaceImpl::__RemoveCancel(ImCancelType type, const qorv::promise& promise) {
  std::lock_guard<std::mutex> lock(cancels_mutex_);
  auto it = cancels_.find(type);
  if (it != cancels_.end() && it->second.state() == promise.state()) cancels_.erase(it);
}

void ImAppInterfaceImpl::__DoCancel(ImCancelType type) {
  qorv::promise entry;
  {
    std::lock_guard<std::mutex> lock(cancels_mutex_);
    auto it = cancels_.find(type);
    if (it == cancels_.end()) return;
    entry = std::move(it->second);
    cancels_.erase(it);
  }
  entry.cancel();
}

void ImAppInterfaceImpl::__DoCancelAll() {
  std::map<ImCancelType, qorv::promise> entries;
  {
    std::lock_guard<std::mutex> lock(cancels_mutex_);
    entries.swap(cancels_);
  }
  for (auto& entry : entries) entry.second.cancel();
}

void ImAppInterfaceImpl::__OnSessionTimeout() {
  if (qorv::executor* exec = dispatch_executor_.load()) {
    exec->get_looper()->post(
        qorv::make_work_item(this, &ImAppInterfaceImpl::__DoSessionTimeout).release());
  }
}

void ImAppInterfaceImpl::__OnReceiveImMessage(unsigned int cmdid, const char* data,
                                              unsigned int length) {
  PostPush(&ImAppInterfaceImpl::__DoReceiveImMessage, cmdid, data, length);
}

void ImAppInterfaceImpl::__OnReceiveImNotify(unsigned int cmdid, const char* data,
                                             unsigned int length) {
  PostPush(&ImAppInterfaceImpl::__DoReceiveImNotify, cmdid, data, length);
}

void ImAppInterfaceImpl::PostPush(PushWork work, unsigned int cmdid, const char* data,
                                  unsigned int length) {
  qorv::executor* exec = dispatch_executor_.load();
  if (exec == nullptr) return;
  std::string bytes = data != nullptr ? std::string(data, length) : std::string();
  exec->get_looper()->post(qorv::make_work_item(this, work, cmdid, std::move(bytes)).release());
}

// The pushes are not acted on yet: their data is dropped here.
void ImAppInterfaceImpl::__DoSessionTimeout() { VEXO_SCOPED_LOG(1, ""); }

void ImAppInterfaceImpl::__DoReceiveImMessage(unsigned int cmdid, const std::string& data) {
  VEXO_SCOPED_LOG(1, "cmdid = %_, data.size() = %_", cmdid, data.size());
}

void ImAppInterfaceImpl::__DoReceiveImNotify(unsigned int cmdid, const std::string& data) {
  VEXO_SCOPED_LOG(1, "cmdid = %_, data.size() = %_", cmdid, data.size());
}

extern "C" ZarnImAppInterface* CreateImAppInterface(const std::string& appid) {
  VEXO_SCOPED_LOG(0, "");
  ZarnImAppInterface* created = new ImAppInterfaceImpl(appid);
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.objects.emplace(appid, created);
  return created;
}

extern "C" ZarnImAppInterface* GetImAppInterface(const std::string& appid) {
  Registry& registry = GetRegistry();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.objects.find(appid);
    if (it != registry.objects.end()) return it->second;
  }
  ZarnImAppInterface* created = CreateImAppInterface(appid);
  std::lock_guard<std::mutex> lock(registry.mutex);
  ZarnImAppInterface* registered = registry.objects[appid];
  // Two first calls at once: the object that got registered is everyone's.
  if (registered != created) delete created;
  return registered;
}

extern "C" void DestroyImAppInterface(const std::string& appid) {
  ZarnImAppInterface* instance = nullptr;
  {
    Registry& registry = GetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto it = registry.objects.find(appid);
    if (it == registry.objects.end()) return;
    instance = it->second;
    registry.objects.erase(it);
  }
  // Outside the lock: stopping waits for work that may ask for the object.
  delete instance;
}
