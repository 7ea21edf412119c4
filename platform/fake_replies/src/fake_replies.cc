#include "zarn_fake_replies/fake_replies.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "zarn_dev.pb.h"
#include "zarn_im.pb.h"
#include "zarn_im_api.pb.h"
#include "zarn_network/fake_service.h"

namespace zarn_fake_replies {
namespace {

using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;

// The command ids of the server requests answered here.
constexpr unsigned int kAutoAuthCmdid = 3022;
constexpr unsigned int kManualAuthCmdid = 3474;
constexpr unsigned int kBindIotCmdid = 3081;
constexpr unsigned int kDevLogoutCmdid = 3454;
constexpr unsigned int kImAuthCmdid = 3160;
constexpr unsigned int kImProfileCmdid = 3200;
constexpr unsigned int kImInitCmdid = 3172;
constexpr unsigned int kImTextCmdid = 3111;
constexpr unsigned int kImCreateRoomCmdid = 3258;
constexpr unsigned int kImHangupCmdid = 3255;
constexpr unsigned int kImUploadCmdid = 3131;
constexpr unsigned int kImRefreshAvatarCmdid = 3478;
constexpr unsigned int kImSyncCmdid = 3135;
constexpr unsigned int kImAcceptFriendCmdid = 3336;
// The sync message type that carries an added message, the message type of an IoT message and
// of a friend request, and the command ids of a contact entry and of an added message in a
// download or sync page.
constexpr unsigned int kAddMsgSyncType = 1;
constexpr unsigned int kIotMsgType = 10004;
constexpr unsigned int kVerifyMsgType = 13;
constexpr unsigned int kContactEntryCmdid = 2;
constexpr unsigned int kAddMsgCmdid = 1;
// The IM notice, and its inner command that tells of new messages to sync.
constexpr unsigned int kImNotifyCmdid = 3490;
constexpr unsigned int kNewMessageNotice = 3092;
// How a friend request was made, as the server tells it: a request to add, from a search.
constexpr int kVerifyOpcode = 2;
constexpr int kVerifyScene = 3;
// The server's final refusal of a friend acceptance: the client does not ask again.
constexpr int kFriendAcceptRefused = -2;

// The session and account parts of a device login that the service accepts.
void FillDeviceLogin(const std::string& zarn_id, zarndev::AuthSectResponse* auth,
                     zarndev::AcctSectResponse* acct) {
  auth->set_autoauthkey("standin-auto-auth-key");
  auth->set_genskeysvrrdmkey("standin-server-random-key");
  auth->set_uin(100200300);
  auth->set_serverid("standin-server-id");
  auth->set_thirdtoken("standin-device-token");
  acct->set_username(zarn_id);
  acct->set_nickname(zarn_id);
}

// Answers `cmdid` of `appid` with the message `response`, whose base response carries `ret`
// (0: success).
template <typename Response>
void AnswerRet(const std::string& appid, unsigned int cmdid, Response& response, int ret = 0) {
  response.mutable_baseresponse()->set_ret(ret);
  FakeService::Instance().AnswerCmdid(appid, cmdid,
                                      FakeReply::Response(response.SerializeAsString()));
}

// The contact entry of a download or sync page: the contact `zarnim_id`, shown as `nickname`.
zarn::CmdItem ContactEntry(const std::string& zarnim_id, const std::string& nickname) {
  zarn::ImModContact contact;
  contact.set_zarnimid(zarnim_id);
  contact.set_nickname(nickname);
  zarn::CmdItem item;
  item.set_cmdid(kContactEntryCmdid);
  item.set_cmdbuf(contact.SerializeAsString());
  return item;
}

// Text as an XML attribute value.
std::string XmlAttribute(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// What the server's syncs bring one application id since the service's last Reset: the friend
// requests pushed to it and the friends it accepted since, as contacts. A sync key counts the
// entries a client has been given, so that each sync brings only those it has not heard, and one
// added while a sync runs is not lost to the next; the serial tells the keys of one list from
// those of a list before a Reset.
struct SyncEntries {
  // A pushed friend request, as far as its acceptance needs it: whom the request came to, and
  // how its sender is shown.
  struct Asker {
    unsigned long uin = 0;
    std::string nickname;
  };
  std::mutex mutex;
  std::string key_prefix;
  std::vector<zarn::CmdItem> entries;   // in the order pushed or accepted
  std::map<std::string, Asker> askers;  // the requests not accepted yet, by the sender's id
};

// The sync page for a client whose sync key is `key`: the entries it has not been given.
std::string SyncPage(SyncEntries& list, const std::string& key) {
  std::lock_guard<std::mutex> lock(list.mutex);
  std::size_t given = 0;
  if (key.compare(0, list.key_prefix.size(), list.key_prefix) == 0) {
    given = std::strtoul(key.c_str() + list.key_prefix.size(), nullptr, 10);
  }
  zarn::ImSyncResponse page;
  page.mutable_baseresponse()->set_ret(0);
  page.set_continueflag(0);
  page.set_keybuf(list.key_prefix + std::to_string(list.entries.size()));
  for (std::size_t i = given; i < list.entries.size(); ++i) *page.add_cmdlist() = list.entries[i];
  return page.SerializeAsString();
}

// The list of `appid`, whose syncs it answers from when it is made. The registry holds each list
// weakly: the service's Reset drops the answers that hold it, and with them the list. The answer
// is installed under the registry's lock, so that no caller adds to a list that no sync serves.
std::shared_ptr<SyncEntries> SyncEntriesOf(const std::string& appid) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<SyncEntries>> lists;
  static unsigned long serial = 0;
  std::lock_guard<std::mutex> lock(mutex);
  std::shared_ptr<SyncEntries> list = lists[appid].lock();
  if (list != nullptr) return list;
  list = std::make_shared<SyncEntries>();
  list->key_prefix = "standin-sync-entries-" + std::to_string(++serial) + "-";
  lists[appid] = list;
  FakeService::Instance().AnswerCmdid(appid, kImSyncCmdid, [list](const FakeRequest& request) {
    zarn::ImSyncRequest sync;
    sync.ParsePartialFromString(request.body);
    return FakeReply::Response(SyncPage(*list, sync.keybuf()));
  });
  return list;
}

// The server tells the client of `appid`, logged in as `uin`, that there is something to sync.
std::size_t PushSyncNotice(const std::string& appid, unsigned long uin) {
  zarn::ImNotify notice;
  notice.set_selector(1);
  ZarnIMSDKUinNotifyBody inner;
  inner.set_cmdid(kNewMessageNotice);
  inner.set_body(notice.SerializeAsString());
  ZarnIMSDKUinNotify notify;
  notify.set_appid(appid);
  notify.set_uin(uin);
  notify.set_body(inner.SerializeAsString());
  return FakeService::Instance().PushNotify(appid, kImNotifyCmdid, notify.SerializeAsString());
}

}  // namespace

void AnswerDeviceLogin(const std::string& zarn_id) {
  zarndev::ZarnDevBindIotDeviceResponse bind;
  FillDeviceLogin(zarn_id, bind.mutable_authsectresponse(), bind.mutable_acctsectresponse());
  AnswerRet("", kBindIotCmdid, bind);
  zarndev::ZarnDevManualAuthResponse manual;
  FillDeviceLogin(zarn_id, manual.mutable_unifyauthresponse()->mutable_authsectresp(),
                  manual.mutable_unifyauthresponse()->mutable_acctsectresp());
  AnswerRet("", kManualAuthCmdid, manual);
  zarndev::ZarnDevAutoAuthResponse automatic;
  FillDeviceLogin(zarn_id, automatic.mutable_unifyauthresponse()->mutable_authsectresp(),
                  automatic.mutable_unifyauthresponse()->mutable_acctsectresp());
  AnswerRet("", kAutoAuthCmdid, automatic);
  zarndev::ZarnDevLogoutResponse logout;
  AnswerRet("", kDevLogoutCmdid, logout);
}

void AnswerImLogin(const std::string& appid, unsigned long uin, const std::string& im_id,
                   const std::string& nickname) {
  // The login's response names its base response apart from every other one.
  zarn::ImAuthResponse auth;
  auth.mutable_baseresp()->set_ret(0);
  auth.mutable_authsectresp()->set_uin(uin);
  auth.mutable_authsectresp()->set_clientsessionkey("standin-client-session-key");
  auth.mutable_authsectresp()->set_svrsessionkey("standin-server-session-key");
  auth.mutable_acctsectresp()->set_zarnimid(im_id);
  FakeService::Instance().AnswerCmdid(appid, kImAuthCmdid,
                                      FakeReply::Response(auth.SerializeAsString()));
  zarn::ImGetProfileResponse profile;
  profile.mutable_userinfo()->set_uin(uin);
  profile.mutable_userinfo()->set_nickname(nickname);
  AnswerRet(appid, kImProfileCmdid, profile);
}

void AnswerContactDownload(const std::string& appid, const std::vector<std::string>& zarnim_ids) {
  zarn::ImInitResponse init;
  init.set_currentsynckey("standin-sync-key");
  init.set_maxsynckey("standin-sync-key");
  init.set_continueflag(0);
  for (const std::string& id : zarnim_ids) *init.add_cmdlist() = ContactEntry(id, id);
  AnswerRet(appid, kImInitCmdid, init);
}

void AnswerTextMessage(const std::string& appid) {
  // Every message gets a server id of its own.
  FakeService::Instance().AnswerCmdid(appid, kImTextCmdid, [](const FakeRequest& request) {
    zarn::SendTextResponse text;
    text.mutable_baseresponse()->set_ret(0);
    text.set_msgid(request.taskid);
    return FakeReply::Response(text.SerializeAsString());
  });
}

void AnswerVoipRoom(const std::string& appid, unsigned long roomid, const std::string& groupid) {
  zarn::CreateRoomResponse room;
  room.set_roomid(roomid);
  room.set_groupid(groupid);
  AnswerRet(appid, kImCreateRoomCmdid, room);
  zarn::VoipHangUpResponse hangup;
  AnswerRet(appid, kImHangupCmdid, hangup);
}

void AnswerAvatarUpload(const std::string& appid, const std::string& url) {
  FakeService::Instance().AnswerCmdid(appid, kImUploadCmdid, [url](const FakeRequest& request) {
    zarn::ImUploadFileRequest chunk;
    zarn::ImUploadFileResponse response;
    if (!chunk.ParsePartialFromString(request.body)) return FakeReply::Garbage();
    response.mutable_baseresponse()->set_ret(0);
    const unsigned int next = chunk.startpos() + chunk.data().size();
    response.set_startpos(next);
    if (next >= chunk.totallen()) response.set_picurl(url);
    return FakeReply::Response(response.SerializeAsString());
  });
  zarn::ImRefreshHeadPicResponse refresh;
  AnswerRet(appid, kImRefreshAvatarCmdid, refresh);
}

std::size_t PushIotMessage(const std::string& appid, unsigned long uin, std::uint64_t msgid,
                           const std::string& body) {
  zarn::MsgIotAppMsg iot;
  iot.set_appid(appid);
  iot.set_uin(uin);
  iot.set_appbody(body);
  zarn::AddMsgCmd added;
  added.set_id(msgid);
  added.set_msgtype(kIotMsgType);
  added.set_content(iot.SerializeAsString());
  return FakeService::Instance().PushSyncMessage(appid, kAddMsgSyncType, added.SerializeAsString(),
                                                 zarn_network::FakePushFilter::kAll);
}

std::size_t PushFriendRequest(const std::string& appid, unsigned long uin,
                              const std::string& zarnim_id, const std::string& nickname,
                              const std::string& ticket, const std::string& greeting) {
  zarn::AddMsgCmd added;
  added.set_fromusername(zarnim_id);
  added.set_msgtype(kVerifyMsgType);
  added.set_content("<msg fromusername=\"" + XmlAttribute(zarnim_id) + "\" fromnickname=\"" +
                    XmlAttribute(nickname) + "\" content=\"" + XmlAttribute(greeting) +
                    "\" bigheadimgurl=\"\" smallheadimgurl=\"\" opcode=\"" +
                    std::to_string(kVerifyOpcode) + "\" scene=\"" + std::to_string(kVerifyScene) +
                    "\" ticket=\"" + XmlAttribute(ticket) + "\"/>");
  zarn::CmdItem item;
  item.set_cmdid(kAddMsgCmdid);
  item.set_cmdbuf(added.SerializeAsString());
  const std::shared_ptr<SyncEntries> list = SyncEntriesOf(appid);
  {
    std::lock_guard<std::mutex> lock(list->mutex);
    list->entries.push_back(std::move(item));
    list->askers[zarnim_id] = SyncEntries::Asker{uin, nickname};
  }
  // The request comes with the sync that the notice starts.
  return PushSyncNotice(appid, uin);
}

void AnswerFriendAccept(const std::string& appid) {
  const std::shared_ptr<SyncEntries> list = SyncEntriesOf(appid);
  FakeService::Instance().AnswerCmdid(
      appid, kImAcceptFriendCmdid, [appid, list](const FakeRequest& request) {
        zarn::ImAcceptFriendRequestRequest accept;
        accept.ParsePartialFromString(request.body);
        std::optional<SyncEntries::Asker> asker;
        {
          std::lock_guard<std::mutex> lock(list->mutex);
          const auto found = list->askers.find(accept.zarnimid());
          if (found != list->askers.end()) {
            asker = found->second;
            list->askers.erase(found);
            list->entries.push_back(ContactEntry(accept.zarnimid(), asker->nickname));
          }
        }
        // As a server, which has made the two friends: the next sync brings the new contact.
        if (asker) PushSyncNotice(appid, asker->uin);
        zarn::ImAcceptFriendRequestResponse accepted;
        accepted.mutable_baseresponse()->set_ret(0);
        return FakeReply::Response(accepted.SerializeAsString());
      });
}

void AnswerFriendRefusal(const std::string& appid) {
  zarn::ImAcceptFriendRequestResponse refused;
  AnswerRet(appid, kImAcceptFriendCmdid, refused, kFriendAcceptRefused);
}

}  // namespace zarn_fake_replies
