#include "zarn_fake_replies/fake_replies.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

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

// Answers `cmdid` of `appid` with the message `response`, whose base response says success.
template <typename Response>
void AnswerOk(const std::string& appid, unsigned int cmdid, Response& response) {
  response.mutable_baseresponse()->set_ret(0);
  FakeService::Instance().AnswerCmdid(appid, cmdid,
                                      FakeReply::Response(response.SerializeAsString()));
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

// The friend requests pushed to one application id since the service's last Reset, which its
// sync answer serves. A sync key counts the requests a client has been given, so that each
// sync brings only those it has not heard, and a request pushed while a sync runs is not lost
// to the next one; the serial tells the keys of one list from those of a list before a Reset.
struct FriendRequests {
  std::mutex mutex;
  std::string key_prefix;
  std::vector<std::string> commands;  // serialised zarn::AddMsgCmd, in the order pushed
};

// The list of `appid` that the service's sync answer holds. The registry holds each list weakly:
// the service's Reset drops the answer, and with it the list.
std::shared_ptr<FriendRequests> FriendRequestsOf(const std::string& appid, bool* made) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<FriendRequests>> lists;
  static unsigned long serial = 0;
  std::lock_guard<std::mutex> lock(mutex);
  std::shared_ptr<FriendRequests> list = lists[appid].lock();
  *made = list == nullptr;
  if (*made) {
    list = std::make_shared<FriendRequests>();
    list->key_prefix = "standin-friend-requests-" + std::to_string(++serial) + "-";
    lists[appid] = list;
  }
  return list;
}

// The sync page for a client whose sync key is `key`: the requests it has not been given.
std::string FriendRequestPage(FriendRequests& list, const std::string& key) {
  std::lock_guard<std::mutex> lock(list.mutex);
  std::size_t given = 0;
  if (key.compare(0, list.key_prefix.size(), list.key_prefix) == 0) {
    given = std::strtoul(key.c_str() + list.key_prefix.size(), nullptr, 10);
  }
  zarn::ImSyncResponse page;
  page.mutable_baseresponse()->set_ret(0);
  page.set_continueflag(0);
  page.set_keybuf(list.key_prefix + std::to_string(list.commands.size()));
  for (std::size_t i = given; i < list.commands.size(); ++i) {
    zarn::CmdItem* item = page.add_cmdlist();
    item->set_cmdid(kAddMsgCmdid);
    item->set_cmdbuf(list.commands[i]);
  }
  return page.SerializeAsString();
}

}  // namespace

void AnswerDeviceLogin(const std::string& zarn_id) {
  zarndev::ZarnDevBindIotDeviceResponse bind;
  FillDeviceLogin(zarn_id, bind.mutable_authsectresponse(), bind.mutable_acctsectresponse());
  AnswerOk("", kBindIotCmdid, bind);
  zarndev::ZarnDevManualAuthResponse manual;
  FillDeviceLogin(zarn_id, manual.mutable_unifyauthresponse()->mutable_authsectresp(),
                  manual.mutable_unifyauthresponse()->mutable_acctsectresp());
  AnswerOk("", kManualAuthCmdid, manual);
  zarndev::ZarnDevAutoAuthResponse automatic;
  FillDeviceLogin(zarn_id, automatic.mutable_unifyauthresponse()->mutable_authsectresp(),
                  automatic.mutable_unifyauthresponse()->mutable_acctsectresp());
  AnswerOk("", kAutoAuthCmdid, automatic);
  zarndev::ZarnDevLogoutResponse logout;
  AnswerOk("", kDevLogoutCmdid, logout);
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
  AnswerOk(appid, kImProfileCmdid, profile);
}

void AnswerContactDownload(const std::string& appid, const std::vector<std::string>& zarnim_ids) {
  zarn::ImInitResponse init;
  init.set_currentsynckey("standin-sync-key");
  init.set_maxsynckey("standin-sync-key");
  init.set_continueflag(0);
  for (const std::string& id : zarnim_ids) {
    zarn::ImModContact contact;
    contact.set_zarnimid(id);
    contact.set_nickname(id);
    zarn::CmdItem* item = init.add_cmdlist();
    item->set_cmdid(kContactEntryCmdid);
    item->set_cmdbuf(contact.SerializeAsString());
  }
  AnswerOk(appid, kImInitCmdid, init);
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
  AnswerOk(appid, kImCreateRoomCmdid, room);
  zarn::VoipHangUpResponse hangup;
  AnswerOk(appid, kImHangupCmdid, hangup);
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
  AnswerOk(appid, kImRefreshAvatarCmdid, refresh);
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
  bool made = false;
  const std::shared_ptr<FriendRequests> list = FriendRequestsOf(appid, &made);
  {
    std::lock_guard<std::mutex> lock(list->mutex);
    list->commands.push_back(added.SerializeAsString());
  }
  if (made) {
    FakeService::Instance().AnswerCmdid(appid, kImSyncCmdid, [list](const FakeRequest& request) {
      zarn::ImSyncRequest sync;
      sync.ParsePartialFromString(request.body);
      return FakeReply::Response(FriendRequestPage(*list, sync.keybuf()));
    });
  }

  // The server tells the client that there is something to sync; the request comes with it.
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

void AnswerFriendAccept(const std::string& appid) {
  zarn::ImAcceptFriendRequestResponse accept;
  AnswerOk(appid, kImAcceptFriendCmdid, accept);
}

}  // namespace zarn_fake_replies
