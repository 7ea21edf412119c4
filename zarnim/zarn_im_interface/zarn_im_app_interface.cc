#define VEXO_TAG "ImAppInterfaceImpl"

#include "zarnim/zarn_im_interface/zarn_im_app_interface.h"

#include <sys/stat.h>

#include <ctime>
#include <sstream>
#include <utility>

#include "common/zarn_log.h"
#include "qorv/async_function.h"
#include "qorv/cancel_exception.h"
#include "qorv/file_util.h"
#include "qorv/singleton.h"
#include "zarnim/zarn_im_cgi/cgi_im_auth.h"
#include "zarnim/zarn_im_cgi/cgi_im_getprofile.h"
#include "zarnim/zarn_im_logic/im_init_sync_manager.h"
#include "zarnim/zarn_im_logic/im_manager.h"
#include "zarnim/zarn_im_storage/zarn_im_db_manager.h"

namespace {

constexpr char kImCacheDirectory[] = "/zarnim_cache";
constexpr char kImAccountFile[] = "/im_account.ini";
constexpr char kImDbFile[] = "/main.sqlite";
constexpr char kNotInit[] = "Not init, please init first!!!";

// The application id names its cache directory: anything but one plain path component would
// put one id's account and contacts somewhere else, or into another id's directory.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}
// The IM notification, the one command the core subscribes for itself.
constexpr unsigned int kImNotifyCmdids[] = {3490};
// Inner commands of the IM notification.
constexpr unsigned int kNotifyNewMessage = 3092;
constexpr unsigned int kNotifyVoip = 3155;
constexpr unsigned int kNotifyVoipRoom = 3235;
constexpr unsigned int kNotifyVoipHangUp = 3236;
constexpr unsigned int kNotifyForApplication = 4800;
// The sync message command of an added message, and the message types looked into here.
constexpr unsigned int kSyncAddMsg = 1;
constexpr unsigned int kMsgTypeIot = 10004;
constexpr unsigned int kMsgTypeControl = 10005;
// Scenes of a sync: started by a notice, after the download; the selector every sync sends.
constexpr unsigned int kSceneNotify = 1;
constexpr unsigned int kSceneAfterInit = 5;
constexpr unsigned int kSyncSelector = 7;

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

ImAppInterfaceImpl::ImAppInterfaceImpl(const std::string& appid) : appid_(appid) {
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
  if (!IsPlainName(appid_)) {
    VEXO_LOG(4, "application id of %_ bytes is not a plain name, nothing started", appid_.size());
    return;
  }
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
  __StopInitSync();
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

void ImAppInterfaceImpl::InitImContact() {
  VEXO_SCOPED_LOG(1, "InitImContact");
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  if (!pass || !session.inited) {
    VEXO_LOG(4, "%_", kNotInit);
    return;
  }
  // Only the word counts as finished: "1", "false" or nothing download again.
  const bool finished = account_->Get(kImKeyZarnImInitComplete) == "true";
  if (finished) {
    ReportToCallbacks(*session.gate,
                      [](ZarnImAppCallback* callback) { callback->OnInitContactsComplete(0); });
    StartImSync(kSceneAfterInit, kSyncSelector);
    return;
  }
  if (qorv::executor* exec = dispatch_executor_.load()) {
    exec->get_looper()->post(
        qorv::make_work_item(this, &ImAppInterfaceImpl::__DoStartInit).release());
  }
}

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

void ImAppInterfaceImpl::UploadImAvatarFile(const std::string&) { NotAvailable(__func__); }

void ImAppInterfaceImpl::RefreshImAvatar(const std::string&) { NotAvailable(__func__); }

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

void ImAppInterfaceImpl::UpdateImNickname(const std::string&) { NotAvailable(__func__); }

void ImAppInterfaceImpl::AcceptImFriendRequest(const std::string&, bool) { NotAvailable(__func__); }

std::vector<std::string> ImAppInterfaceImpl::GetAllUnVerifyRequests() {
  NotAvailable(__func__);
  return {};
}

void ImAppInterfaceImpl::StartImSync(unsigned int scene, unsigned int selector) {
  VEXO_SCOPED_LOG(1, "StartImSync");
  if (qorv::executor* exec = dispatch_executor_.load()) {
    exec->get_looper()->post(
        qorv::make_work_item(this, &ImAppInterfaceImpl::__DoStartSync, scene, selector).release());
  }
}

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

void ImAppInterfaceImpl::SubscribeNotifyCmdids(unsigned long callbackid,
                                               std::vector<unsigned int> cmdids) {
  VEXO_SCOPED_LOG(0, "\"(%0, %1)\" = %_, callbackid = %_, cmdidlist.size() = %_", "(%0, %1)",
                  callbackid, cmdids.size());
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  notify_cmdids_[callbackid] = std::move(cmdids);
}

void ImAppInterfaceImpl::onReceiveImMessage(unsigned int cmdid, const std::string& body) {
  VEXO_SCOPED_LOG(0, "\"(%0, %1)\" = %_, cmdid = %_, body.size() = %_", "(%0, %1)", cmdid,
                  body.size());
  ImAppMessage message;
  message.set_cmdid(cmdid);
  message.set_createtime(static_cast<uint64_t>(time(nullptr)));
  message.set_body(body);
  ReportToCallbacks(*CurrentSession().gate, [cmdid, &message](ZarnImAppCallback* callback) {
    callback->OnReceiveAppMessage(cmdid, message);
  });
}

void ImAppInterfaceImpl::onAvatarUpdate(int, const std::string&) { NotAvailable(__func__); }

void ImAppInterfaceImpl::onContactVerifyRequestUpdate(const std::string& zarnim_id,
                                                      const std::string& request) {
  ReportToCallbacks(*CurrentSession().gate, [&](ZarnImAppCallback* callback) {
    callback->OnContactVerifyRequestUpdate(zarnim_id, request);
  });
}

void ImAppInterfaceImpl::onHandleContactVerifyRequestComplete(const std::string&, int) {
  NotAvailable(__func__);
}

void ImAppInterfaceImpl::onUpdateContactAlias(int, const std::string&, const std::string&) {
  NotAvailable(__func__);
}

void ImAppInterfaceImpl::onReceiveCertainMessage(unsigned int type,
                                                 const ParsedImAppMessage& message) {
  VEXO_SCOPED_LOG(0, "\"(%0, %1)\" = %_, msgtype = %_, message.fromzarnimid() = %_", "(%0, %1)",
                  type, message.fromzarnimid());
  const std::shared_ptr<ZarnWorkGate> gate = CurrentSession().gate;
  if (type != kMsgTypeControl) {
    ReportToCallbacks(*gate, [type, &message](ZarnImAppCallback* callback) {
      callback->OnReceiveCertainMessage(type, message);
    });
  } else if (message.content().find("SdkRefreshTicket") != std::string::npos) {
    ReportToCallbacks(
        *gate, [](ZarnImAppCallback* callback) { callback->OnThingTicketAndQrCodeTimeout(); });
  } else {
    VEXO_LOG(1, "unknown cmd content=%_", message.content());
  }
}

void ImAppInterfaceImpl::onContactUpdate(int type, const std::string& zarnim_id,
                                         const zarnim::Contact& contact) {
  ReportToCallbacks(*CurrentSession().gate, [&](ZarnImAppCallback* callback) {
    callback->OnContactUpdate(type, zarnim_id, contact.SerializeAsString());
  });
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

void ImAppInterfaceImpl::__DoSessionTimeout() {
  const std::shared_ptr<ZarnWorkGate> gate = CurrentSession().gate;
  ReportToCallbacks(*gate, [](ZarnImAppCallback* callback) { callback->OnAppSessionTimeout(); });
}

void ImAppInterfaceImpl::__DoReceiveImNotify(unsigned int cmdid, const std::string& notify_data) {
  VEXO_SCOPED_LOG(1, "cmdid = %_, notify_data.size() = %_", cmdid, notify_data.size());
  VEXO_LOG(1, "notify data=%_", qorv::base64_encode(notify_data));
  if (cmdid != kImNotifyCmdids[0]) return;
  ZarnIMSDKUinNotify notify;
  if (!notify.ParseFromString(notify_data)) return;
  VEXO_LOG(1, "SdkNoitfy appid=%_, uin=%_", notify.appid(), notify.uin());
  const Session session = CurrentSession();
  {
    ZarnWorkGate::Pass pass(*session.gate);
    if (!pass || !session.inited) return;
    if (notify.appid() != appid_ || notify.uin() != account_->Get<4>()) return;
  }
  ZarnIMSDKUinNotifyBody inner;
  if (!inner.ParseFromString(notify.body())) return;
  switch (inner.cmdid()) {
    case kNotifyNewMessage: {
      zarn::ImNotify notice;
      if (notice.ParseFromString(inner.body())) StartImSync(kSceneNotify, notice.selector());
      break;
    }
    case kNotifyVoip:
      VEXO_LOG(1, "voip notify!!");
      break;
    case kNotifyVoipRoom: {
      VEXO_LOG(1, "Zarn voip notify!!");
      zarn::ImQuappVoipNotifyData room;
      if (!room.ParseFromString(inner.body())) break;
      VEXO_LOG(1, "rec notify gid = %_ , from_username = %_", room.groupid(), room.fromzarnimid());
      JoinImVoipRoom(room.groupid(), room.fromzarnimid());
      break;
    }
    case kNotifyVoipHangUp: {
      VEXO_LOG(1, "Zarn voip hangup notify!!");
      zarn::ImQuappVoipNotifyHangUpData hangup;
      if (!hangup.ParseFromString(inner.body())) break;
      VEXO_LOG(1, "rec notify gid = %_ , from_username = %_ openid=%_ hanguptype=%_",
               hangup.groupid(), hangup.fromzarnid(), hangup.fromopenid(),
               static_cast<int>(hangup.hanguptype()));
      ReportToCallbacks(*session.gate, [&hangup](ZarnImAppCallback* callback) {
        callback->OnVoipHanguped(hangup.fromzarnid(), hangup.fromopenid(), hangup.groupid(),
                                 static_cast<int>(hangup.hanguptype()));
      });
      break;
    }
    case kNotifyForApplication:
      __DispatchNotify(kNotifyForApplication, inner.body());
      break;
    default:
      break;
  }
}

void ImAppInterfaceImpl::__DispatchNotify(unsigned int cmdid, const std::string& body) {
  VEXO_SCOPED_LOG(1, "");
  // Subscribers in ascending callback id, once per listing, those still registered only.
  std::vector<ZarnImAppCallback*> receivers;
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    for (const auto& entry : notify_cmdids_) {
      auto registered = callbacks_.find(entry.first);
      if (registered == callbacks_.end()) continue;
      for (unsigned int subscribed : entry.second) {
        if (subscribed == cmdid) receivers.push_back(registered->second);
      }
    }
  }
  const std::shared_ptr<ZarnWorkGate> gate = CurrentSession().gate;
  for (ZarnImAppCallback* callback : receivers) {
    ZarnWorkGate::Pass pass(*gate);
    if (!pass) return;
    callback->OnReceiveZarnThirdNotify(cmdid, body);
  }
}

void ImAppInterfaceImpl::__DoReceiveImMessage(unsigned int cmdid, const std::string& msg_data) {
  VEXO_SCOPED_LOG(1, "cmdid = %_, msg_data.size() = %_", cmdid, msg_data.size());
  if (cmdid != kSyncAddMsg) {
    VEXO_LOG(4, "unknown cmdid: %_", cmdid);
    return;
  }
  zarn::AddMsgCmd command;
  if (!command.ParseFromString(msg_data)) {
    VEXO_LOG(4, "FAILED to parse AddMsgCmd proto");
    return;
  }
  if (command.msgtype() != kMsgTypeIot) return;
  zarn::MsgIotAppMsg iot;
  if (!iot.ParseFromString(command.content())) {
    VEXO_LOG(4, "FAILED to parse MsgIotAppMsg proto");
    return;
  }
  const Session session = CurrentSession();
  {
    ZarnWorkGate::Pass pass(*session.gate);
    if (!pass || !session.inited) return;
    if (iot.appid() != appid_ || iot.uin() != account_->Get<4>()) return;
  }
  ImAppMessage message;
  message.set_msgid(command.id());
  message.set_createtime(command.createtime());
  message.set_body(iot.appbody());
  ReportToCallbacks(*session.gate, [&message](ZarnImAppCallback* callback) {
    callback->OnReceiveAppMessage(0, message);
  });
}

std::shared_ptr<ImInitSyncManager> ImAppInterfaceImpl::InitSyncManager() {
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  if (!pass || !session.inited) return nullptr;
  std::lock_guard<std::mutex> lock(init_sync_mutex_);
  if (init_sync_manager_ == nullptr) {
    ImRunContext context;
    context.appid = appid_;
    context.account = account_;
    context.db_path = cache_dir_ + kImDbFile;
    context.receiver = this;
    context.gate = session.gate;
    init_sync_manager_ = ImInitSyncManager::getImInitSyncManager(std::move(context), network_);
  }
  return init_sync_manager_;
}

void ImAppInterfaceImpl::__DoStartInit() {
  VEXO_SCOPED_LOG(1, "__DoStartInit");
  std::shared_ptr<ImInitSyncManager> manager = InitSyncManager();
  if (manager == nullptr) return;
  manager->startInit().then([this, gate = CurrentSession().gate](int code) {
    ZarnWorkGate::Pass pass(*gate);
    if (!pass) return;
    __OnInitComplete(*gate, code);
  });
}

void ImAppInterfaceImpl::__OnInitComplete(ZarnWorkGate& gate, int code) {
  if (code == 0) {
    {
      ImAccount::Commiter commiter(account_);
      commiter.Set<3>(true);
    }
    StartImSync(kSceneAfterInit, kSyncSelector);
  }
  ReportToCallbacks(
      gate, [code](ZarnImAppCallback* callback) { callback->OnInitContactsComplete(code); });
}

void ImAppInterfaceImpl::__DoStartSync(unsigned int scene, unsigned int selector) {
  VEXO_SCOPED_LOG(1, "__DoStartSync");
  if (std::shared_ptr<ImInitSyncManager> manager = InitSyncManager()) {
    manager->startSync(scene, selector);
  }
}

void ImAppInterfaceImpl::__StopInitSync() {
  std::shared_ptr<ImInitSyncManager> manager;
  {
    std::lock_guard<std::mutex> lock(init_sync_mutex_);
    manager.swap(init_sync_manager_);
  }
  if (manager != nullptr) manager->Stop();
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
