#define VEXO_TAG "ImAppInterfaceImpl"

#include "zarnim/zarn_im_interface/zarn_im_app_interface.h"

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <sstream>
#include <utility>

#include "common/zarn_log.h"
#include "common/zarn_result_codes.h"
#include "common/zarn_work_directory.h"
#include "qorv/async_function.h"
#include "qorv/base64.h"
#include "qorv/cancel_exception.h"
#include "qorv/singleton.h"
#include "zarnim/zarn_im_cgi/cgi_base.h"
#include "zarnim/zarn_im_cgi/cgi_im_auth.h"
#include "zarnim/zarn_im_cgi/cgi_im_createroom.h"
#include "zarnim/zarn_im_cgi/cgi_im_getimticket.h"
#include "zarnim/zarn_im_cgi/cgi_im_getprofile.h"
#include "zarnim/zarn_im_cgi/cgi_im_getpublicaccount_qrcode.h"
#include "zarnim/zarn_im_cgi/cgi_im_invitevoip.h"
#include "zarnim/zarn_im_cgi/cgi_im_joinroom.h"
#include "zarnim/zarn_im_cgi/cgi_im_oplog.h"
#include "zarnim/zarn_im_cgi/cgi_im_refresh_avatar.h"
#include "zarnim/zarn_im_cgi/cgi_im_sendiot_cmd.h"
#include "zarnim/zarn_im_cgi/cgi_im_sendtxt_msg.h"
#include "zarnim/zarn_im_cgi/cgi_im_voiphangup.h"
#include "zarnim/zarn_im_interface/im_app_registry.h"
#include "zarnim/zarn_im_interface/im_client_msg_id.h"
#include "zarnim/zarn_im_interface/im_qrcode_file.h"
#include "zarnim/zarn_im_logic/im_init_sync_manager.h"
#include "zarnim/zarn_im_logic/im_manager.h"
#include "zarnim/zarn_im_logic/im_upload_avatar_manager.h"
#include "zarnim/zarn_im_storage/zarn_im_contact.h"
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
// Scenes of a sync: after the download; the selector every sync sends.
constexpr unsigned int kSceneAfterInit = 5;
constexpr unsigned int kSyncSelector = 7;
// The operation-log entry type of a nickname change.
constexpr unsigned int kImOplogModNickName = 8;

// The value of the logout promise besides its code: the logout has no result.
struct ImLogoutResponse {};

// A device id, a ticket and an image appear in log lines only by their length.
std::string BytesForLog(std::size_t size) { return "<" + std::to_string(size) + " bytes>"; }

template <typename... Args>
qorv::promise RejectedPromise(Args... values) {
  return qorv::make_promise(nullptr, [&](qorv::deferred d) { d.reject(values...); });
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
  cancels_.DoCancelAll();
  // Started or not, stopped or not: nothing queued for the object outlives it.
  __RemoveOwnedWork();
}

ImAppInterfaceImpl::Session ImAppInterfaceImpl::CurrentSession() {
  std::lock_guard<std::mutex> lock(session_mutex_);
  return session_;
}

void ImAppInterfaceImpl::SetCallback(ZarnImAppCallback* callback) {
  callbacks_.Add(callback, nullptr);
}

void ImAppInterfaceImpl::RemoveCallback(unsigned long callbackid) {
  callbacks_.Remove(callbackid, nullptr);
}

void ImAppInterfaceImpl::AddRegistration(ZarnImAppCallback* callback, const void* registrant) {
  callbacks_.Add(callback, registrant);
}

void ImAppInterfaceImpl::RemoveRegistration(unsigned long callbackid, const void* registrant) {
  callbacks_.Remove(callbackid, registrant);
}

void ImAppInterfaceImpl::RemoveRegistrations(const void* registrant) {
  callbacks_.RemoveAll(registrant);
}

void ImAppInterfaceImpl::Init(const std::string& path) {
  if (is_inited_) return;
  if (!IsPlainName(appid_)) {
    VEXO_LOG(4, "application id of %_ bytes is not a plain name, nothing started", appid_.size());
    return;
  }
  if (!ZarnWorkDirectory::IsUsableRoot(path)) {
    VEXO_LOG(4, "data path \"%_\" is not absolute, nothing started", path);
    return;
  }
  cache_dir_ = path + kImCacheDirectory + "/" + appid_;
  // The account and the database of the application id are the user's alone. One that cannot
  // be used leaves the id running from memory.
  if (ZarnWorkDirectory::Make(cache_dir_)) ::chmod(cache_dir_.c_str(), S_IRWXU);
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
  __InitContact();
  dispatch_executor_.store(ImManager::Instance()->dispatch_executor());
  push_.Connect(*network_);
  network_->Attach();
  network_->SubscribeNotifyCmdids(ImPushDispatch::kImNotifyCmdids, 1);

  __OpenDb();
  is_inited_ = true;
  std::lock_guard<std::mutex> lock(session_mutex_);
  session_.inited = true;
}

void ImAppInterfaceImpl::__OpenDb() {
  VEXO_LOG(1, "init db file = %_", cache_dir_);
  qorv::singleton<ZarnImdbManager>::instance()->initDb(cache_dir_ + kImDbFile);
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
  cancels_.DoCancelAll();
  __StopInitSync();
  __StopAvatarUpload();
  __ForgetAppRequests();
  callbacks_.Clear();
  __UninitContact();

  // The library hears of the unsubscription only while the network object is there.
  network_->UnsubscribeNotifyCmdids(ImPushDispatch::kImNotifyCmdids, 1);
  // No report of the library's threads runs or starts, so no slot posts any more.
  network_->Detach();
  dispatch_executor_.store(nullptr);
  __RemoveOwnedWork();
  push_.Disconnect(*network_);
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
  const unsigned long serial = cancels_.NewCall(IM_CANCEL_TYPE_LOGOUT);
  const std::shared_ptr<ZarnWorkGate> gate = CurrentSession().gate;
  qorv::promise promise = qorv::make_promise(
      qorv::get_default_executor(), [](qorv::deferred d) { d.resolve(0, ImLogoutResponse{}); });
  cancels_.SetCancel(IM_CANCEL_TYPE_LOGOUT, promise, serial);
  // The step runs under the promise's lock, which a cancel of the entry takes: the entry ends
  // before the report, so that no cancel waits for the application's callback.
  promise.then([this, gate, serial, own = std::weak_ptr<qorv::promise_base>(promise.state())](
                   int code, ImLogoutResponse) {
    ZarnWorkGate::Pass pass(*gate);
    if (!pass || !cancels_.EndCall(IM_CANCEL_TYPE_LOGOUT, own, serial)) return;
    callbacks_.ReportToAll(
        *gate, [code](ZarnImAppCallback* callback) { callback->OnLogoutComplete(code); });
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
  // A cancel reaches the network adapter through the request's cancel hook: under a pass of the
  // start it belongs to, so that `Uninit`, which cancels everything itself once that gate is
  // closed, deletes the adapter only after a cancel running on another thread has left it. The
  // session `Uninit` leaves behind is not started: a cancel that comes then has nothing to do.
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  if (!pass || !session.inited) return;
  if (type == IM_CANCEL_TYPE_ALL) {
    cancels_.DoCancelAll();
  } else {
    cancels_.DoCancel(type);
  }
}

unsigned int ImAppInterfaceImpl::SendAppRequest(const ImAppRequest& request,
                                                ZarnImAppCallback* callback) {
  VEXO_SCOPED_LOG(0, "");
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  if (!pass || !session.inited) {
    VEXO_LOG(4, "%_", kNotInit);
    return 0;
  }
  unsigned int taskid = 0;
  qorv::promise sent = ImSendAppRequestAsync(network_, request, &taskid);
  const Gate request_gate =
      taskid != 0 ? app_requests_.Add(taskid) : std::make_shared<ZarnWorkGate>();
  sent.then([this, gate = session.gate, request_gate, taskid, callback](
                const std::shared_ptr<ImAppResponse>& response, int code) {
    // Checked before any member is reached: the object may be gone when the answer comes.
    ZarnWorkGate::Pass pass(*gate);
    if (!pass) return;
    __OnAppResponse(request_gate, taskid, callback, code, response.get());
    // The report may have stopped or destroyed the object: then nothing of it is reached again.
    ZarnWorkGate::Pass still(*gate);
    // Only once the report is over: until then a cancel must find the request's gate, so that
    // it waits for this report instead of returning while it still runs.
    if (still) app_requests_.End(taskid, request_gate);
  });
  return taskid;
}

void ImAppInterfaceImpl::__OnAppResponse(const Gate& request_gate, unsigned int taskid,
                                         ZarnImAppCallback* callback, int code,
                                         const ImAppResponse* response) {
  // As every report: a `RemoveCallback` of the request's callback waits for the answer running
  // to it, and once it has returned the answer is dropped.
  callbacks_.ReportTo(*request_gate, reinterpret_cast<unsigned long>(callback),
                      [&](ZarnImAppCallback* registered) {
                        registered->OnReceiveAppResponse(taskid, code, response);
                      });
}

void ImAppInterfaceImpl::CancelAppRequest(unsigned int taskid) {
  const Session session = CurrentSession();
  Gate request_gate;
  {
    ZarnWorkGate::Pass pass(*session.gate);
    // Logged also when there is no adapter to cancel in.
    ImCancelRequest(pass && session.inited ? network_ : nullptr, taskid);
    request_gate = app_requests_.Take(taskid);
  }
  // Waits for a report of the task that has begun on another thread.
  if (request_gate != nullptr) request_gate->Close();
}

void ImAppInterfaceImpl::__ForgetAppRequests() { app_requests_.Clear(); }

void ImAppInterfaceImpl::StartImLogin() {
  VEXO_SCOPED_LOG(0, "");
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  if (!pass || !session.inited) {
    VEXO_LOG(4, "%_", kNotInit);
    return;
  }
  const unsigned long serial = cancels_.NewCall(IM_CANCEL_TYPE_LOGIN);
  ImAuthParams params;
  params.set_appid(appid_);
  qorv::promise login = ZarnImLoginAsync(network_, account_, params);
  cancels_.SetCancel(IM_CANCEL_TYPE_LOGIN, login, serial);
  // A step runs under the lock of its promise, which a cancel of the entry takes: the login's
  // entry ends before its result is reported, so that no cancel waits for the application's
  // callback, and the profile request is registered anew after the report. Held weakly: the
  // chain must not keep its own head alive.
  login
      .then([this, gate = session.gate, serial,
             own = std::weak_ptr<qorv::promise_base>(login.state())](int code) {
        // Checked before any member is reached: the object may be gone when the answer comes.
        ZarnWorkGate::Pass pass(*gate);
        if (!pass || !cancels_.EndCall(IM_CANCEL_TYPE_LOGIN, own, serial)) {
          return RejectedPromise(qorv::cancel_exception());
        }
        return __OnLoginResult(gate, serial, code);
      })
      .fail([this, gate = session.gate](int code) {
        ZarnWorkGate::Pass pass(*gate);
        if (!pass) return;
        callbacks_.ReportToAll(
            *gate, [code](ZarnImAppCallback* callback) { callback->OnImLoginComplete(code); });
      });
}

qorv::promise ImAppInterfaceImpl::__OnLoginResult(const std::shared_ptr<ZarnWorkGate>& gate,
                                                  unsigned long serial, int code) {
  if (code != 0) return RejectedPromise(code);
  callbacks_.ReportToAll(*gate,
                         [](ZarnImAppCallback* callback) { callback->OnImLoginComplete(0); });
  // A callback may have stopped the object: the account and the adapter are then gone.
  ZarnWorkGate::Pass still(*gate);
  if (!still) return RejectedPromise(qorv::cancel_exception());
  qorv::promise profile = ZarnImGetProfileAsync(network_, account_);
  qorv::promise stored =
      profile.then([this, gate, own = std::weak_ptr<qorv::promise_base>(profile.state())](
                       int profile_code, const zarn::ModUserInfo& info) {
        ZarnWorkGate::Pass pass(*gate);
        if (!pass) return;
        __OnProfileResult(profile_code, info);
        if (auto state = own.lock())
          cancels_.RemoveCancel(IM_CANCEL_TYPE_LOGIN, qorv::promise(state));
      });
  // A cancel or a newer login that came during the report cancels the profile request at once.
  cancels_.SetCancel(IM_CANCEL_TYPE_LOGIN, profile, serial);
  return stored;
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
    callbacks_.ReportToAll(
        *session.gate, [](ZarnImAppCallback* callback) { callback->OnInitContactsComplete(0); });
    // The report ran on this thread: a callback that stopped or destroyed the object closed the
    // gate, and nothing of the object may be reached any more.
    ZarnWorkGate::Pass still(*session.gate);
    if (still) StartImSync(kSceneAfterInit, kSyncSelector);
    return;
  }
  PostOwned([this](const Gate& gate) { __DoStartInit(gate); });
}

std::vector<std::string> ImAppInterfaceImpl::GetAllImContact() {
  VEXO_SCOPED_LOG(0, "");
  std::vector<std::string> list;
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  if (!pass || !session.inited) return list;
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
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  zarnim::Contact contact;
  if (!pass || !session.inited || !contact_->getContact(zarnim_id, contact)) return "";
  return contact.SerializeAsString();
}

void ImAppInterfaceImpl::DeleteContactByZarnimId(const std::string& zarnim_id) {
  VEXO_SCOPED_LOG(0, "");
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  if (!pass || !session.inited) {
    VEXO_LOG(4, "%_", kNotInit);
    return;
  }
  contact_->deleteContactByZarnimId(zarnim_id);
}

void ImAppInterfaceImpl::DeleteAllContacts() {
  VEXO_SCOPED_LOG(0, "");
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  if (!pass || !session.inited) {
    VEXO_LOG(4, "%_", kNotInit);
    return;
  }
  contact_->deleteAllSvrContact();
}

void ImAppInterfaceImpl::UpdateContactAlias(const std::string& zarnim_id,
                                            const std::string& alias) {
  VEXO_SCOPED_LOG(0, "");
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  if (!pass || !session.inited) {
    VEXO_LOG(4, "%_", kNotInit);
    return;
  }
  contact_->updateContactAlias(zarnim_id, alias);
}

void ImAppInterfaceImpl::UploadImAvatarFile(const std::string& path) {
  VEXO_SCOPED_LOG(0, "");
  if (!PostOwned([this, path](const Gate& gate) { __DoUploadAvatar(gate, path); })) {
    VEXO_LOG(4, "%_", kNotInit);
  }
}

void ImAppInterfaceImpl::__DoUploadAvatar(const Gate& gate, const std::string& path) {
  avatar_manager_->startUpload(path, network_, account_, gate)
      .then([this, gate](int code, const std::string& url) {
        ZarnWorkGate::Pass pass(*gate);
        if (pass) onAvatarUpdate(code, url);
      });
}

void ImAppInterfaceImpl::__StopAvatarUpload() { avatar_manager_->stopUpload(); }

void ImAppInterfaceImpl::RefreshImAvatar(const std::string& url) {
  VEXO_SCOPED_LOG(0, "");
  PostCall(IM_CANCEL_TYPE_REFRESH_AVATAR, [this, url](const Gate& gate, unsigned long serial) {
    __DoRefreshImAvatar(gate, serial, url);
  });
}

void ImAppInterfaceImpl::__DoRefreshImAvatar(const Gate& gate, unsigned long serial,
                                             const std::string& url) {
  qorv::promise refresh = ZarnImRefreshAvatarAsync(network_, account_, url);
  cancels_.SetCancel(IM_CANCEL_TYPE_REFRESH_AVATAR, refresh, serial);
  refresh.then([this, gate, serial, url,
                own = std::weak_ptr<qorv::promise_base>(refresh.state())](int code) {
    ZarnWorkGate::Pass pass(*gate);
    if (!pass || !cancels_.EndCall(IM_CANCEL_TYPE_REFRESH_AVATAR, own, serial)) return;
    VEXO_LOG(1, "RefreshAvatar errCode=%_", code);
    callbacks_.ReportToAll(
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
  PostCall(IM_CANCEL_TYPE_UPDATE_NICKNAME,
           [this, nickname, params](const Gate& gate, unsigned long serial) {
             __DoUpdateImNickname(gate, serial, nickname, params);
           });
}

void ImAppInterfaceImpl::__DoUpdateImNickname(const Gate& gate, unsigned long serial,
                                              const std::string& nickname,
                                              const ImOplogParams& params) {
  qorv::promise update = ZarnImOplogsAsync(network_, account_, params);
  cancels_.SetCancel(IM_CANCEL_TYPE_UPDATE_NICKNAME, update, serial);
  update.then([this, gate, serial, nickname,
               own = std::weak_ptr<qorv::promise_base>(update.state())](int code) {
    ZarnWorkGate::Pass pass(*gate);
    if (!pass || !cancels_.EndCall(IM_CANCEL_TYPE_UPDATE_NICKNAME, own, serial)) return;
    VEXO_LOG(1, "UpdateImNickname errCode=%_", code);
    callbacks_.ReportToAll(*gate, [code, &nickname](ZarnImAppCallback* callback) {
      callback->OnNicknameUpdate(code, nickname);
    });
  });
}

void ImAppInterfaceImpl::AcceptImFriendRequest(const std::string& zarnim_id, bool accept) {
  VEXO_SCOPED_LOG(0, "");
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  if (!pass || !session.inited) {
    VEXO_LOG(4, "%_", kNotInit);
    return;
  }
  contact_->startVerifyContact(zarnim_id, accept);
}

std::vector<std::string> ImAppInterfaceImpl::GetAllUnVerifyRequests() {
  VEXO_SCOPED_LOG(0, "");
  std::vector<std::string> list;
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  if (pass && session.inited) contact_->getAllUnVerifyContacts(list);
  return list;
}

void ImAppInterfaceImpl::StartImSync(unsigned int scene, unsigned int selector) {
  VEXO_SCOPED_LOG(1, "StartImSync");
  if (!PostOwned([this, scene, selector](const Gate&) { __DoStartSync(scene, selector); })) {
    VEXO_LOG(4, "%_", kNotInit);
  }
}

void ImAppInterfaceImpl::GetImTicket() {
  VEXO_SCOPED_LOG(0, "");
  PostCall(IM_CANCEL_TYPE_GET_IM_TICKET,
           [this](const Gate& gate, unsigned long serial) { __DoGetImTicket(gate, serial); });
}

void ImAppInterfaceImpl::__DoGetImTicket(const Gate& gate, unsigned long serial) {
  qorv::promise request = ZarnImGetTicketAsync(network_, account_);
  cancels_.SetCancel(IM_CANCEL_TYPE_GET_IM_TICKET, request, serial);
  request.then([this, gate, serial, own = std::weak_ptr<qorv::promise_base>(request.state())](
                   int code, const ImApiGetImTicketResp& response) {
    ZarnWorkGate::Pass pass(*gate);
    if (!pass || !cancels_.EndCall(IM_CANCEL_TYPE_GET_IM_TICKET, own, serial)) return;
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
    callbacks_.ReportToAll(*gate, [&](ZarnImAppCallback* callback) {
      callback->OnGetThingTicket(code, ticket, expiry);
    });
  });
}

void ImAppInterfaceImpl::GetImPublicAccountQrcode(int scene) {
  VEXO_SCOPED_LOG(0, "");
  PostCall(IM_CANCEL_TYPE_GET_PUBLIC_ACCOUNT_QRCODE,
           [this, scene](const Gate& gate, unsigned long serial) {
             __DoGetImPublicAccountQrcode(gate, serial, scene);
           });
}

void ImAppInterfaceImpl::__DoGetImPublicAccountQrcode(const Gate& gate, unsigned long serial,
                                                      int scene) {
  // The server gets the scene as the application gave it, also outside the enum.
  qorv::promise request = ZarnImGetPublicAccountQrcodeAsync(
      network_, account_, static_cast<zarn::ImTicketScene>(scene));
  cancels_.SetCancel(IM_CANCEL_TYPE_GET_PUBLIC_ACCOUNT_QRCODE, request, serial);
  request.then([this, gate, serial, own = std::weak_ptr<qorv::promise_base>(request.state())](
                   int code, const ImApiGetPublicAccountQrcodeResp& response) {
    ZarnWorkGate::Pass pass(*gate);
    if (!pass || !cancels_.EndCall(IM_CANCEL_TYPE_GET_PUBLIC_ACCOUNT_QRCODE, own, serial)) return;
    __OnQrcode(gate, code, response);
  });
}

void ImAppInterfaceImpl::__OnQrcode(const Gate& gate, int code,
                                    const ImApiGetPublicAccountQrcodeResp& response) {
  std::string path;
  unsigned int expiry = 0;
  if (code == 0) {
    path = ImQrcodeFile::Path(cache_dir_, appid_);
    if (ImQrcodeFile::Write(path, response.qrcode())) {
      expiry = response.expirestime();
      VEXO_LOG(1, "GetImPublicAccountQrcode errCode=%_ qrcode=%_ expiredtime=%_ path=%_", code,
               BytesForLog(response.qrcode().size()), expiry, path);
    } else {
      VEXO_LOG(4, "GetImPublicAccountQrcode cannot write path=%_", path);
      code = kZarnImErrWriteFile;
      path.clear();
    }
  }
  if (code != 0) VEXO_LOG(1, "GetImPublicAccountQrcode errCode=%_ ", code);
  callbacks_.ReportToAll(*gate, [&](ZarnImAppCallback* callback) {
    callback->OnGetPublicAccountQrCode(code, path, expiry);
  });
}

std::string ImAppInterfaceImpl::SendImTextMsg(const std::string& to_zarnim_id,
                                              const std::string& content) {
  VEXO_SCOPED_LOG(0, "");
  ImApiSendMsgParams params;
  params.set_tozarnimid(to_zarnim_id);
  params.set_content(content);
  params.set_climsgid(ImClientMsgId::Make());
  if (!PostOwned([this, params](const Gate& gate) { __DoSendTextMsg(gate, params); })) {
    VEXO_LOG(4, "%_", kNotInit);
    return "";
  }
  return params.climsgid();
}

std::string ImAppInterfaceImpl::SendImIotCmd(const std::string& to_zarnim_id,
                                             const std::string& type, const std::string& content) {
  VEXO_SCOPED_LOG(0, "");
  ImApiSendMsgParams params;
  params.set_tozarnimid(to_zarnim_id);
  params.set_type(type);
  params.set_content(content);
  params.set_climsgid(ImClientMsgId::Make());
  VEXO_LOG(1, "imSendIotCmd cli_msgid=%_", params.climsgid());
  if (!PostOwned([this, params](const Gate& gate) { __DoSendIotCmd(gate, params); })) {
    VEXO_LOG(4, "%_", kNotInit);
    return "";
  }
  return params.climsgid();
}

void ImAppInterfaceImpl::__DoSendTextMsg(const Gate& gate, const ImApiSendMsgParams& params) {
  __OnSendMsgResult(gate, ZarnImSendTextMsgAsync(network_, account_, params), "imSendTextMsg",
                    params.climsgid());
}

void ImAppInterfaceImpl::__DoSendIotCmd(const Gate& gate, const ImApiSendMsgParams& params) {
  __OnSendMsgResult(gate, ZarnImSendIotCmdAsync(network_, account_, params), "imSendIotCmd",
                    params.climsgid());
}

void ImAppInterfaceImpl::__OnSendMsgResult(const Gate& gate, qorv::promise send,
                                           const char* log_name, const std::string& cli_msgid) {
  send.then([this, gate, log_name, cli_msgid](int code, unsigned long msgid) {
    ZarnWorkGate::Pass pass(*gate);
    if (!pass) return;
    VEXO_LOG(1, "%_ errCode=%_  msgid=%_", log_name, code, msgid);
    callbacks_.ReportToAll(
        *gate, [&](ZarnImAppCallback* callback) { callback->OnSendMsgResult(code, cli_msgid); });
  });
}

void ImAppInterfaceImpl::SetVoipAppid(const std::string& voip_appid) {
  VEXO_SCOPED_LOG(0, "voipAppid = %_", voip_appid);
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  if (!pass || !session.inited) {
    VEXO_LOG(4, "%_", kNotInit);
    return;
  }
  ImAccount::Commiter commiter(account_);
  account_->Set(kImKeyVoipAppid, voip_appid);
}

void ImAppInterfaceImpl::CreateImVoipRoom(const std::string& binder_username) {
  VEXO_SCOPED_LOG(0, "");
  ImApiCreateRoomParams params;
  params.set_binderusername(binder_username);
  params.set_appid(VoipAppid());
  PostCall(IM_CANCEL_TYPE_CREATE_VOIP_ROOM, [this, params](const Gate& gate, unsigned long serial) {
    __DoCreateImVoipRoom(gate, serial, params);
  });
}

void ImAppInterfaceImpl::__DoCreateImVoipRoom(const Gate& gate, unsigned long serial,
                                              const ImApiCreateRoomParams& params) {
  qorv::promise request = ZarnImCreateRoomAsync(network_, account_, params);
  cancels_.SetCancel(IM_CANCEL_TYPE_CREATE_VOIP_ROOM, request, serial);
  request.then([this, gate, serial, own = std::weak_ptr<qorv::promise_base>(request.state())](
                   int code, const ImApiCreateRoomResp& room) {
    ZarnWorkGate::Pass pass(*gate);
    if (!pass) return;
    VEXO_LOG(1, "ImApiCreateRoom errCode=%_  roomid=%_ groupid=%_", code, room.roomid(),
             room.groupid());
    if (!cancels_.EndCall(IM_CANCEL_TYPE_CREATE_VOIP_ROOM, own, serial)) return;
    callbacks_.ReportToAll(*gate, [&](ZarnImAppCallback* callback) {
      callback->OnCreateImVoipRoom(code, room.roomid(), room.groupid());
    });
  });
}

void ImAppInterfaceImpl::JoinImVoipRoom(const std::string& groupid,
                                        const std::string& from_zarnim_id) {
  VEXO_SCOPED_LOG(0, "");
  VEXO_LOG(1, "JoinRoom groupId = %_, fromZarnId = %_", groupid, from_zarnim_id);
  const unsigned long serial = cancels_.NewCall(IM_CANCEL_TYPE_JOIN_VOIP_ROOM);
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  if (!pass || !session.inited) {
    VEXO_LOG(4, "%_", kNotInit);
    return;
  }
  ImApiJoinRoomParams params;
  params.set_appid(VoipAppid());
  params.set_groupid(groupid);
  qorv::promise request = ZarnImJoinRoomAsync(network_, account_, params);
  cancels_.SetCancel(IM_CANCEL_TYPE_JOIN_VOIP_ROOM, request, serial);
  request.then([this, gate = session.gate, serial, groupid, from_zarnim_id,
                own = std::weak_ptr<qorv::promise_base>(request.state())](
                   int code, unsigned long roomid, bool room_valid) {
    ZarnWorkGate::Pass pass(*gate);
    if (!pass) return;
    VEXO_LOG(1, "ImApiJoinRoom errCode=%_  roomid=%_ roomValid=%_", code, roomid, room_valid);
    if (!cancels_.EndCall(IM_CANCEL_TYPE_JOIN_VOIP_ROOM, own, serial)) return;
    callbacks_.ReportToAll(*gate, [&](ZarnImAppCallback* callback) {
      callback->OnReceiveZarnVoipNotify(roomid, groupid, from_zarnim_id, room_valid);
    });
  });
}

void ImAppInterfaceImpl::HangupImVoip(const std::string& binder_zarnim_id, int type,
                                      const std::string& groupid) {
  VEXO_SCOPED_LOG(0, "");
  VEXO_LOG(1, "HangupImVoip binderZarnId = %_, hangupType = %_, groupId = %_", binder_zarnim_id,
           type, groupid);
  ImApiVoipHangupParams params;
  params.set_binderusername(binder_zarnim_id);
  // Any type goes out unchecked, in the wire field's unsigned form.
  params.set_hanguptype(static_cast<std::uint32_t>(type));
  params.set_groupid(groupid);
  params.set_appid(VoipAppid());
  PostCall(IM_CANCEL_TYPE_HANGUP_VOIP,
           [this, binder_zarnim_id, params](const Gate& gate, unsigned long serial) {
             __DoHangupImVoip(gate, serial, binder_zarnim_id, params);
           });
}

void ImAppInterfaceImpl::__DoHangupImVoip(const Gate& gate, unsigned long serial,
                                          const std::string& binder_zarnim_id,
                                          const ImApiVoipHangupParams& params) {
  qorv::promise request = ZarnImVoipHangupAsync(network_, account_, params);
  cancels_.SetCancel(IM_CANCEL_TYPE_HANGUP_VOIP, request, serial);
  request.then([this, gate, serial, binder_zarnim_id,
                own = std::weak_ptr<qorv::promise_base>(request.state())](int code) {
    ZarnWorkGate::Pass pass(*gate);
    if (!pass) return;
    VEXO_LOG(1, "HangupImVoip errCode=%_  binderZarnId=%_", code, binder_zarnim_id);
    if (!cancels_.EndCall(IM_CANCEL_TYPE_HANGUP_VOIP, own, serial)) return;
    callbacks_.ReportToAll(*gate, [&](ZarnImAppCallback* callback) {
      callback->OnHandupVoipComplete(code, binder_zarnim_id);
    });
  });
}

void ImAppInterfaceImpl::InviteImVoip(const std::string& groupid,
                                      const std::string& callee_zarnim_id) {
  VEXO_SCOPED_LOG(0, "");
  VEXO_LOG(1, "InviteImVoip toZarnId = %_", callee_zarnim_id);
  ImApiInviteVoipParams params;
  params.set_groupid(groupid);
  params.set_tozarnimid(callee_zarnim_id);
  PostCall(IM_CANCEL_TYPE_INVITE_VOIP,
           [this, groupid, callee_zarnim_id, params](const Gate& gate, unsigned long serial) {
             __DoInviteImVoip(gate, serial, groupid, callee_zarnim_id, params);
           });
}

void ImAppInterfaceImpl::__DoInviteImVoip(const Gate& gate, unsigned long serial,
                                          const std::string& groupid,
                                          const std::string& callee_zarnim_id,
                                          ImApiInviteVoipParams params) {
  qorv::promise request = ZarnImInviteVoipAsync(network_, account_, params);
  cancels_.SetCancel(IM_CANCEL_TYPE_INVITE_VOIP, request, serial);
  request.then([this, gate, serial, groupid, callee_zarnim_id,
                own = std::weak_ptr<qorv::promise_base>(request.state())](int code) {
    ZarnWorkGate::Pass pass(*gate);
    if (!pass) return;
    VEXO_LOG(1, "InviteImVoip errCode=%_ groupId=%_ toZarnId=%_", code, groupid, callee_zarnim_id);
    if (!cancels_.EndCall(IM_CANCEL_TYPE_INVITE_VOIP, own, serial)) return;
    callbacks_.ReportToAll(*gate, [&](ZarnImAppCallback* callback) {
      callback->OnInviteVoipComplete(code, groupid, callee_zarnim_id);
    });
  });
}

std::string ImAppInterfaceImpl::VoipAppid() {
  const Session session = CurrentSession();
  ZarnWorkGate::Pass pass(*session.gate);
  return pass && session.inited ? account_->Get(kImKeyVoipAppid) : std::string();
}

bool ImAppInterfaceImpl::PostOwned(std::function<void(const Gate&)> work) {
  const Session session = CurrentSession();
  // Held while posting: `Uninit` removes this object's items only after it has waited for it.
  ZarnWorkGate::Pass pass(*session.gate);
  qorv::executor* exec = dispatch_executor_.load();
  if (!pass || !session.inited || exec == nullptr) return false;
  exec->get_looper()->post(qorv::make_callable_item(
                               [gate = session.gate, work = std::move(work)] {
                                 ZarnWorkGate::Pass pass(*gate);
                                 if (pass) work(gate);
                               },
                               this)
                               .release());
  return true;
}

void ImAppInterfaceImpl::PostCall(ImCancelType type,
                                  std::function<void(const Gate&, unsigned long)> work) {
  const unsigned long serial = cancels_.NewCall(type);
  if (!PostOwned([serial, work = std::move(work)](const Gate& gate) { work(gate, serial); })) {
    VEXO_LOG(4, "%_", kNotInit);
  }
}

void ImAppInterfaceImpl::SubscribeNotifyCmdids(unsigned long callbackid,
                                               std::vector<unsigned int> cmdids) {
  VEXO_SCOPED_LOG(0, "\"(%0, %1)\" = %_, callbackid = %_, cmdidlist.size() = %_", "(%0, %1)",
                  callbackid, cmdids.size());
  callbacks_.Subscribe(callbackid, std::move(cmdids));
}

void ImAppInterfaceImpl::onReceiveImMessage(unsigned int cmdid, const std::string& body) {
  push_.onReceiveImMessage(cmdid, body);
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
  callbacks_.ReportToAll(*session.gate, [error, &url](ZarnImAppCallback* callback) {
    callback->OnAvatarUpdate(error, url);
  });
}

void ImAppInterfaceImpl::onContactVerifyRequestUpdate(const std::string& zarnim_id,
                                                      const std::string& request) {
  VEXO_SCOPED_LOG(0, "");
  callbacks_.ReportToAll(*CurrentSession().gate, [&](ZarnImAppCallback* callback) {
    callback->OnContactVerifyRequestUpdate(zarnim_id, request);
  });
}

void ImAppInterfaceImpl::onHandleContactVerifyRequestComplete(const std::string& zarnim_id,
                                                              int error) {
  VEXO_SCOPED_LOG(0, "");
  callbacks_.ReportToAll(*CurrentSession().gate, [&](ZarnImAppCallback* callback) {
    callback->OnHandleContactVerifyRequestComplete(zarnim_id, error);
  });
}

void ImAppInterfaceImpl::onUpdateContactAlias(int error, const std::string& zarnim_id,
                                              const std::string& alias) {
  VEXO_SCOPED_LOG(0, "");
  callbacks_.ReportToAll(*CurrentSession().gate, [&](ZarnImAppCallback* callback) {
    callback->OnUpdateContactAlias(error, zarnim_id, alias);
  });
}

void ImAppInterfaceImpl::onReceiveCertainMessage(unsigned int type,
                                                 const ParsedImAppMessage& message) {
  push_.onReceiveCertainMessage(type, message);
}

void ImAppInterfaceImpl::onContactUpdate(int type, const std::string& zarnim_id,
                                         const zarnim::Contact& contact) {
  // A deleted contact comes empty, without its required IM id.
  callbacks_.ReportToAll(*CurrentSession().gate, [&](ZarnImAppCallback* callback) {
    callback->OnContactUpdate(type, zarnim_id, contact.SerializePartialAsString());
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
    context.contact = contact_;
    context.receiver = &push_;
    context.gate = session.gate;
    init_sync_manager_ = ImInitSyncManager::getImInitSyncManager(std::move(context), network_);
  }
  return init_sync_manager_;
}

void ImAppInterfaceImpl::__DoStartInit(const Gate& gate) {
  VEXO_SCOPED_LOG(1, "__DoStartInit");
  std::shared_ptr<ImInitSyncManager> manager = InitSyncManager();
  if (manager == nullptr) return;
  manager->startInit().then([this, gate](int code) {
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
  callbacks_.ReportToAll(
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

void ImAppInterfaceImpl::__RemoveOwnedWork() {
  ImManager* manager = ImManager::Instance();
  for (qorv::executor* exec : {manager->dispatch_executor(), manager->im_executor()}) {
    if (exec != nullptr) exec->get_looper()->remove_owner_tasks(this);
  }
}

void ImAppInterfaceImpl::__InitContact() {
  // The manager reports for this start only: a late report finds its gate closed.
  const std::shared_ptr<ZarnWorkGate> gate = CurrentSession().gate;
  ZarnImContact::Reports reports;
  reports.contact_update = [this, gate](int type, const std::string& zarnim_id,
                                        const zarnim::Contact& contact) {
    ZarnWorkGate::Pass pass(*gate);
    if (pass) onContactUpdate(type, zarnim_id, contact);
  };
  reports.update_contact_alias = [this, gate](int error, const std::string& zarnim_id,
                                              const std::string& alias) {
    ZarnWorkGate::Pass pass(*gate);
    if (pass) onUpdateContactAlias(error, zarnim_id, alias);
  };
  reports.contact_verify_request_update = [this, gate](const std::string& zarnim_id,
                                                       const std::string& request) {
    ZarnWorkGate::Pass pass(*gate);
    if (pass) onContactVerifyRequestUpdate(zarnim_id, request);
  };
  reports.handle_contact_verify_request_complete = [this, gate](const std::string& zarnim_id,
                                                                int error) {
    ZarnWorkGate::Pass pass(*gate);
    if (pass) onHandleContactVerifyRequestComplete(zarnim_id, error);
  };
  contact_ = new ZarnImContact(network_, account_, cache_dir_ + kImDbFile, std::move(reports));
}

void ImAppInterfaceImpl::__UninitContact() {
  delete contact_;
  contact_ = nullptr;
}

extern "C" ZarnImAppInterface* CreateImAppInterface(const std::string& appid) {
  VEXO_SCOPED_LOG(0, "");
  return ImAppRegistry::Create(appid);
}

extern "C" ZarnImAppInterface* GetImAppInterface(const std::string& appid) {
  return ImAppRegistry::Get(appid);
}

extern "C" void DestroyImAppInterface(const std::string& appid) { ImAppRegistry::Destroy(appid); }
