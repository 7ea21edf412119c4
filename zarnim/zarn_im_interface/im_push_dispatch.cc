// Carries server pushes and sync results of one core object to the application's callbacks.
// Connect ties the network adapter's signals to slots. Those slots pass each push through `hold_`,
// which either keeps it or posts it to the dispatch looper. The `__Do` handlers then parse the
// push's nested protobufs, drop anything that `IsOurs` rejects, and report, start a sync or join a
// room. The two sync-receiver overrides skip the hold and report straight away, on the thread they
// are called on.
#define VEXO_TAG "ImAppInterfaceImpl"
#define VEXO_MAIN_SOURCE "zarnim/zarn_im_interface/zarn_im_app_interface.cc"

#include "zarnim/zarn_im_interface/im_push_dispatch.h"

#include <cstdint>
#include <ctime>
#include <memory>

#include "qorv/base64.h"
#include "zarn_im.pb.h"
#include "zarndev/qorv/function.h"
#include "zarndev/qorv/zarn_log.h"
#include "zarndev/qorv/zarn_with_memory.h"
#include "zarnim/zarn_im_logic/im_account.h"
#include "zarnim/zarn_im_logic/im_network.h"

namespace {

// Inner commands of the IM notice.
constexpr unsigned int kNotifyNewMessage = 3092;
constexpr unsigned int kNotifyVoip = 3155;
constexpr unsigned int kNotifyVoipRoom = 3235;
constexpr unsigned int kNotifyVoipHangUp = 3236;
constexpr unsigned int kNotifyForApplication = 4800;
// The message type of an IoT message, which the push of an added message is looked into for.
constexpr unsigned int kMsgTypeIot = 10004;
// The scene of a sync started by a notice.
constexpr unsigned int kSceneNotify = 1;

}  // namespace

void ImPushDispatch::Connect(ImNetwork& network) {
  network.session_timeout_signal_.connect(this, &ImPushDispatch::__OnSessionTimeout);
  network.sync_message_signal_.connect(this, &ImPushDispatch::__OnReceiveImMessage);
  network.notify_signal_.connect(this, &ImPushDispatch::__OnReceiveImNotify);
}

// Disconnect finds each slot by binding the same object and member again, so it undoes only a
// Connect made on this same `network`.
void ImPushDispatch::Disconnect(ImNetwork& network) {
  network.session_timeout_signal_.disconnect(
      qorv::bind_call(this, &ImPushDispatch::__OnSessionTimeout));
  network.sync_message_signal_.disconnect(
      qorv::bind_call(this, &ImPushDispatch::__OnReceiveImMessage));
  network.notify_signal_.disconnect(qorv::bind_call(this, &ImPushDispatch::__OnReceiveImNotify));
}

void ImPushDispatch::__OnSessionTimeout() {
  // The gate that the hold hands over goes unused: the time-out reads the session when it runs, so
  // a time-out held through a start reports under the session current at that moment.
  hold_.Pass([this](const ImCoreContext::Gate&) { __DoSessionTimeout(); });
}

void ImPushDispatch::PostPush(ZarnPushKind kind, unsigned int cmdid, std::string bytes) {
  // The bytes move into the work item, so it owns its copy. Any kind other than `kNotify` goes to
  // the message handler.
  hold_.Pass([this, kind, cmdid, bytes = std::move(bytes)](const ImCoreContext::Gate&) {
    if (kind == ZarnPushKind::kNotify) {
      __DoReceiveImNotify(cmdid, bytes);
    } else {
      __DoReceiveImMessage(cmdid, bytes);
    }
  });
}

void ImPushDispatch::__DoSessionTimeout() {
  // The shared_ptr copy keeps the gate alive for the whole report, even if the session is replaced
  // meanwhile.
  const std::shared_ptr<ZarnWorkGate> gate = core_.CurrentSession().gate;
  core_.Callbacks().ReportToAll(*gate, &ZarnImAppCallback::OnAppSessionTimeout);
}

void ImPushDispatch::__DoReceiveImNotify(unsigned int cmdid, const std::string& notify_data) {
  VEXO_SCOPED_LOG(1, "cmdid = %_, notify_data.size() = %_", cmdid, notify_data.size());
  VEXO_LOG(1, "notify data=%_", qorv::base64_encode(notify_data));
  // Only the IM notice command is handled; any other command id is dropped without a log.
  if (cmdid != kImNotifyCmdids[0]) return;
  ZarnIMSDKUinNotify notify;
  // Three protobuf layers are read in turn: the outer notice with appid and uin, its body with the
  // inner command, and that command's own body. A parse failure at any layer drops the push
  // without a report.
  if (!notify.ParseFromString(notify_data)) return;
  VEXO_LOG(1, "SdkNoitfy appid=%_, uin=%_", notify.appid(), notify.uin());
  // One copy of the session serves both the ownership check and every report below, so they use
  // the same gate.
  const ImCoreContext::Session session = core_.CurrentSession();
  if (!IsOurs(*session.gate, session.inited, notify.appid(), notify.uin())) return;
  ZarnIMSDKUinNotifyBody inner;
  if (!inner.ParseFromString(notify.body())) return;
  switch (inner.cmdid()) {
    case kNotifyNewMessage: {
      zarn::ImNotify notice;
      // A body that fails to parse starts no sync. Otherwise the notice's selector drives a sync
      // with scene `kSceneNotify`.
      if (notice.ParseFromString(inner.body())) core_.StartImSync(kSceneNotify, notice.selector());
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
      // The join's outcome reaches the application through `OnReceiveZarnVoipNotify`, which the
      // rooms object reports.
      rooms_.JoinImVoipRoom(room.groupid(), room.fromzarnimid());
      break;
    }
    case kNotifyVoipHangUp: {
      VEXO_LOG(1, "Zarn voip hangup notify!!");
      zarn::ImQuappVoipNotifyHangUpData hangup;
      if (!hangup.ParseFromString(inner.body())) break;
      VEXO_LOG(1, "rec notify gid = %_ , from_username = %_ openid=%_ hanguptype=%_",
               hangup.groupid(), hangup.fromzarnid(), hangup.fromopenid(),
               static_cast<int>(hangup.hanguptype()));
      core_.Callbacks().ReportToAll(*session.gate, &ZarnImAppCallback::OnVoipHanguped,
                                    hangup.fromzarnid(), hangup.fromopenid(), hangup.groupid(),
                                    static_cast<int>(hangup.hanguptype()));
      break;
    }
    case kNotifyForApplication:
      // Application notices go only to callbacks subscribed to this command, with the inner body
      // passed on unparsed.
      __DispatchNotify(kNotifyForApplication, inner.body());
      break;
    default:
      break;
  }
}

bool ImPushDispatch::IsOurs(ZarnWorkGate& gate, bool inited, const std::string& appid,
                            std::uint64_t uin) const {
  // The account is read under a pass: a stop that began meanwhile may be closing it.
  ZarnWorkGate::Pass pass(gate);
  // The pass is tested first, so the account is read only while the gate is open. For example,
  // with an open pass, `inited` true and a matching appid but a different uin, the result is false
  // and the push is dropped.
  return pass && inited && appid == core_.AppId() &&
         uin == core_.Account()->Get<kImIndexZarnImUin>();
}

void ImPushDispatch::__DispatchNotify(unsigned int cmdid, const std::string& body) {
  VEXO_SCOPED_LOG(1, "");
  // A notice that is not made for lack of memory is made again after a pause: nothing else would
  // make it.
  core_.Callbacks().ReportToSubscribers(*core_.CurrentSession().gate, cmdid, zarn_with_memory([&] {
    return calling(&ZarnImAppCallback::OnReceiveZarnThirdNotify, cmdid, body);
  }));
}

void ImPushDispatch::__DoReceiveImMessage(unsigned int cmdid, const std::string& msg_data) {
  VEXO_SCOPED_LOG(1, "cmdid = %_, msg_data.size() = %_", cmdid, msg_data.size());
  // Only added messages are handled; other command ids are logged at level 4 and dropped.
  if (cmdid != kImSyncCmdAddMsg) {
    VEXO_LOG(4, "unknown cmdid: %_", cmdid);
    return;
  }
  zarn::AddMsgCmd command;
  if (!command.ParseFromString(msg_data)) {
    VEXO_LOG(4, "FAILED to parse AddMsgCmd proto");
    return;
  }
  // Messages of any type other than IoT are dropped without a log.
  if (command.msgtype() != kMsgTypeIot) return;
  zarn::MsgIotAppMsg iot;
  if (!iot.ParseFromString(command.content())) {
    VEXO_LOG(4, "FAILED to parse MsgIotAppMsg proto");
    return;
  }
  const ImCoreContext::Session session = core_.CurrentSession();
  if (!IsOurs(*session.gate, session.inited, iot.appid(), iot.uin())) return;
  // The message carries no cmdid and is reported with cmdid 0; its id and create time come from
  // the outer command.
  ImAppMessage message;
  message.set_msgid(command.id());
  message.set_createtime(command.createtime());
  message.set_body(iot.appbody());
  core_.Callbacks().ReportToAll(*session.gate, &ZarnImAppCallback::OnReceiveAppMessage, 0u,
                                message);
}

// Called by the sync handler and not held. The create time is the current time in whole seconds,
// and the cmdid appears both in the message and as the callback's argument.
void ImPushDispatch::onReceiveImMessage(unsigned int cmdid, const std::string& body) {
  VEXO_SCOPED_LOG(0, "\"(%0, %1)\" = %_, cmdid = %_, body.size() = %_", "(%0, %1)", cmdid,
                  body.size());
  ImAppMessage message;
  message.set_cmdid(cmdid);
  message.set_createtime(static_cast<uint64_t>(time(nullptr)));
  message.set_body(body);
  core_.Callbacks().ReportToAll(*core_.CurrentSession().gate,
                                &ZarnImAppCallback::OnReceiveAppMessage, cmdid, message);
}

void ImPushDispatch::onReceiveCertainMessage(unsigned int type, const ParsedImAppMessage& message) {
  VEXO_SCOPED_LOG(0, "\"(%0, %1)\" = %_, msgtype = %_, message.fromzarnimid() = %_", "(%0, %1)",
                  type, message.fromzarnimid());
  // One gate is read for whichever branch runs.
  const std::shared_ptr<ZarnWorkGate> gate = core_.CurrentSession().gate;
  // Non-control messages are reported unchanged. A control message whose content contains
  // "SdkRefreshTicket" reports the ticket and QR-code time-out with no arguments; any other
  // control message is only logged.
  if (type != kImMsgTypeControl) {
    core_.Callbacks().ReportToAll(*gate, &ZarnImAppCallback::OnReceiveCertainMessage, type,
                                  message);
  } else if (message.content().find("SdkRefreshTicket") != std::string::npos) {
    core_.Callbacks().ReportToAll(*gate, &ZarnImAppCallback::OnThingTicketAndQrCodeTimeout);
  } else {
    VEXO_LOG(1, "unknown cmd content=%_", message.content());
  }
}
