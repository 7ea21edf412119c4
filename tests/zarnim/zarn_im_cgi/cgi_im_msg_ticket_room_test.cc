// The message, ticket, QR code and voice-call room request units against the fake service.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/capture_appender.h"
#include "tests/support/im_request_fixture.h"
#include "tests/support/promise_result.h"
#include "tests/support/reply_log.h"
#include "zarn_im.pb.h"
#include "zarn_im_api.pb.h"
#include "zarnim/zarn_im_cgi/cgi_im_createroom.h"
#include "zarnim/zarn_im_cgi/cgi_im_getimticket.h"
#include "zarnim/zarn_im_cgi/cgi_im_getpublicaccount_qrcode.h"
#include "zarnim/zarn_im_cgi/cgi_im_invitevoip.h"
#include "zarnim/zarn_im_cgi/cgi_im_joinroom.h"
#include "zarnim/zarn_im_cgi/cgi_im_sendiot_cmd.h"
#include "zarnim/zarn_im_cgi/cgi_im_sendtxt_msg.h"
#include "zarnim/zarn_im_cgi/cgi_im_voiphangup.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakeReply;
using zarn_test::kImUnitAppId;

// The same uin as text and as a number: SetUp stores the number through a Commiter, the first test
// reads it back as the text "4242", and ticket and QR code requests must carry 4242 in their base
// request.
constexpr char kUin[] = "4242";
constexpr std::uint64_t kUinValue = 4242;
// SetUp stores this in the account under kImKeyVoipAppid; only the invite takes its appid from
// there, while create, join and hang up carry "voip-app-param" from their parameters.
constexpr char kVoipAppid[] = "voip-app-7";
// The refusal puts kServerRet in the base response's ret and kServerMsg in its errmsg; a success
// (ret 0) gets an empty errmsg.
constexpr int kServerRet = -7;
constexpr char kServerMsg[] = "refused";

// A promise value as text, so that one table compares the values of units of any type.
void Put(std::ostream& out, int v) { out << "int " << v; }
// Each value is tagged with its type, so Text(0, 77ul) gives "int 0;ulong 77;" and a unit that
// resolved with another type would not compare equal.
void Put(std::ostream& out, unsigned long v) { out << "ulong " << v; }
void Put(std::ostream& out, bool v) { out << (v ? "true" : "false"); }
// A message is its type name and its serialized bytes in braces, so two values match only with the
// same type and the same field bytes; an empty response gives an empty pair of braces.
void Put(std::ostream& out, const google::protobuf::MessageLite& m) {
  out << m.GetTypeName() << "{" << m.SerializeAsString() << "}";
}
// Writes each value followed by ";" in argument order through a fold expression.
template <typename... Args>
std::string Text(const Args&... values) {
  std::ostringstream out;
  ((Put(out, values), out << ";"), ...);
  return out.str();
}

// A unit's promise with a continuation that catches its value as text.
struct Watched {
  // Gives nullopt when the PromiseResult's Wait gives no value, otherwise the resolved values as
  // text.
  std::function<std::optional<std::string>()> wait;
  // How often the continuation ran, read from the PromiseResult, so a test can tell one resolution
  // from none or two.
  std::function<int()> runs;
};
using Watch = std::function<Watched(qorv::promise)>;

// The PromiseResult is held by a shared_ptr that both lambdas capture, so it lives on after the
// factory returns and both read the same result.
template <typename... Args>
Watch WatchAs() {
  return [](qorv::promise p) {
    auto result = std::make_shared<zarn_test::PromiseResult<Args...>>();
    result->Watch(p);
    return Watched{[result]() -> std::optional<std::string> {
                     const auto got = result->Wait();
                     if (!got) return std::nullopt;
                     // Unpacks the resolved tuple into Text, so the wait gives e.g. "int 0;ulong
                     // 77;" for a message unit.
                     return std::apply([](const auto&... v) { return Text(v...); }, *got);
                   },
                   [result] { return result->runs(); }};
  };
}

// The bytes of a response with `ret` in its base response and, through `results`, the unit's
// results.
template <typename Resp>
std::function<std::string(int)> Replies(std::function<void(Resp*)> results) {
  // The unit's results are filled in even when ret is non-zero, which lets the refusal case check
  // that a unit drops them, as on_refusal expects.
  return [results](int ret) {
    Resp response;
    response.mutable_baseresponse()->set_ret(ret);
    response.mutable_baseresponse()->set_errmsg(ret != 0 ? kServerMsg : "");
    results(&response);
    return response.SerializeAsString();
  };
}

// A body that does not parse fails the test, but the partly filled request is still returned so
// the remaining checks run.
template <typename Req>
Req Parsed(const std::string& body) {
  Req request;
  EXPECT_TRUE(request.ParseFromString(body));
  return request;
}

// Shared by the text and IoT units; only the IoT request may carry the type.
ImApiSendMsgParams MsgParams() {
  ImApiSendMsgParams params;
  params.set_climsgid("cli-msg-1");
  params.set_tozarnimid("im-peer");
  params.set_content("hello");
  params.set_type("iot-type");
  return params;
}

// createtime is in whole seconds and must lie between the time taken before the send and now;
// ctrlinfo must be present even though it is empty.
template <typename Req>
void ExpectMsgHeader(const Req& sent, std::uint64_t before) {
  const auto& header = sent.baserequest();
  EXPECT_EQ(header.tozarnimid(), "im-peer");
  EXPECT_EQ(header.clientmsgid(), "cli-msg-1");
  EXPECT_GE(header.createtime(), before);
  EXPECT_LE(header.createtime(), static_cast<std::uint64_t>(time(nullptr)));
  EXPECT_TRUE(header.has_ctrlinfo());
  EXPECT_EQ(header.ctrlinfo(), "");
}

// One unit: the constants it goes out with, how it is called, what its request must carry,
// the responses of the server and the values it resolves with.
struct UnitCase {
  const char* name;
  unsigned int cmdid;
  const char* cgi;
  // The unit's source file, from which its reply lines are written.
  const char* source;
  // Lambdas below capture their parameter messages by value, so the vector of cases owns them.
  std::function<qorv::promise(ImNetwork*, ImAccount*)> send;
  // Checks the recorded body; `before` is the time just before the send.
  std::function<void(const std::string& body, std::uint64_t before)> check_request;
  // Maps a ret to the bytes of a response of the unit's type, built by Replies.
  std::function<std::string(int ret)> reply;
  Watch watch;
  std::string on_success;
  // The value for the server's refusal (kServerRet), which came with the unit's results.
  std::string on_refusal;
  // The value when no response came, with that code.
  std::function<std::string(int code)> without_response;
  // The reply log line of a refusal.
  std::string refusal_log;
};

// Builds one case per unit; ticket, qrcode and room are the values the units must resolve with,
// while the server responses use their own field names (imticket, expirestime) for the same data.
std::vector<UnitCase> Units() {
  // Gives "ret = -7, errmsg = refused"; create room expects only the errmsg part.
  const std::string refused_log =
      "ret = " + std::to_string(kServerRet) + ", errmsg = " + kServerMsg;
  ImApiGetImTicketResp ticket;
  ticket.set_ticket("ticket-bytes");
  ticket.set_expiredtime(600);
  ImApiGetPublicAccountQrcodeResp qrcode;
  // The image bytes hold a NUL, so the length is given explicitly; the last test searches the log
  // for "PNG".
  qrcode.set_qrcode(std::string("\x89PNG\0\x01", 6));
  qrcode.set_expirestime(900);
  ImApiCreateRoomResp room;
  room.set_roomid(99887766554433ul);
  room.set_groupid("group-new");

  ImApiCreateRoomParams create;
  create.set_appid("voip-app-param");
  create.set_binderusername("binder-1");
  ImApiJoinRoomParams join;
  join.set_sdkversion(5);
  join.set_appid("voip-app-param");
  join.set_groupid("group-1");
  ImApiInviteVoipParams invite;
  invite.set_sdkversion(6);
  invite.set_groupid("group-2");
  invite.set_tozarnimid("im-invited");
  ImApiVoipHangupParams hangup;
  hangup.set_sdkversion(7);
  hangup.set_appid("voip-app-param");
  hangup.set_binderusername("binder-2");
  // Casting -1 gives 0xffffffff, which the hang-up request must carry unchanged.
  hangup.set_hanguptype(static_cast<std::uint32_t>(-1));
  hangup.set_groupid("group-3");

  // Without a response, the message units resolve with the code and a message id of 0.
  const auto none = [](int code) { return Text(code, 0ul); };
  return {
      {"text message", 3111, "/zarn/zarnapp/im/zarnappimsendtext", "zarn_im_cgi/cgi_im_sendtxt_msg",
       [](ImNetwork* n, ImAccount* a) { return ZarnImSendTextMsgAsync(n, a, MsgParams()); },
       [](const std::string& body, std::uint64_t before) {
         const auto sent = Parsed<zarn::SendTextRequest>(body);
         ExpectMsgHeader(sent, before);
         EXPECT_EQ(sent.content(), "hello");
         // Rebuilding the request from only the header and content and comparing bytes shows that
         // no other field, such as the type, is serialized.
         zarn::SendTextRequest only;
         *only.mutable_baserequest() = sent.baserequest();
         only.set_content("hello");
         EXPECT_EQ(body, only.SerializeAsString()) << "the parameters' type must not go out";
       },
       Replies<zarn::SendTextResponse>([](zarn::SendTextResponse* r) { r->set_msgid(77); }),
       WatchAs<int, unsigned long>(), Text(0, 77ul), Text(kServerRet, 0ul), none, refused_log},
      {"IoT command", 3033, "/zarn/zarnapp/im/zarnappimsendiotcmd",
       "zarn_im_cgi/cgi_im_sendiot_cmd",
       [](ImNetwork* n, ImAccount* a) { return ZarnImSendIotCmdAsync(n, a, MsgParams()); },
       [](const std::string& body, std::uint64_t before) {
         const auto sent = Parsed<zarn::SendIotCmdRequest>(body);
         ExpectMsgHeader(sent, before);
         EXPECT_EQ(sent.type(), "iot-type");
         EXPECT_EQ(sent.content(), "hello");
       },
       Replies<zarn::SendIotCmdResponse>([](zarn::SendIotCmdResponse* r) { r->set_msgid(78); }),
       WatchAs<int, unsigned long>(), Text(0, 78ul), Text(kServerRet, 0ul), none, refused_log},
      {"ticket", 3489, "/zarn/zarnapp/im/zarnappim_getappimticket",
       "zarn_im_cgi/cgi_im_getimticket",
       [](ImNetwork* n, ImAccount* a) { return ZarnImGetTicketAsync(n, a); },
       [](const std::string& body, std::uint64_t) {
         const auto sent = Parsed<zarn::ImGetImTicketRequest>(body);
         // The ticket header carries the account's uin but no device id or client version, and the
         // scene is set to IM_TICKET_SCENE_1 although the caller gives no scene.
         EXPECT_EQ(sent.baserequest().uin(), kUinValue);
         EXPECT_FALSE(sent.baserequest().has_deviceid());
         EXPECT_FALSE(sent.baserequest().has_clientversion());
         EXPECT_TRUE(sent.has_scene());
         EXPECT_EQ(sent.scene(), zarn::IM_TICKET_SCENE_1);
       },
       Replies<zarn::ImGetImTicketResponse>([](zarn::ImGetImTicketResponse* r) {
         r->set_imticket("ticket-bytes");
         r->set_expirestime(600);
       }),
       WatchAs<int, ImApiGetImTicketResp>(), Text(0, ticket),
       Text(kServerRet, ImApiGetImTicketResp()),
       [](int code) { return Text(code, ImApiGetImTicketResp()); }, refused_log},
      {"QR code", 3083, "/zarn/zarnapp/im/zarnappim_getpublicaccountqrcode",
       "zarn_im_cgi/cgi_im_getpublicaccount_qrcode",
       [](ImNetwork* n, ImAccount* a) {
         // Scene 0 must still be written as a set field, as has_scene checks.
         return ZarnImGetPublicAccountQrcodeAsync(n, a, zarn::IM_TICKET_SCENE_0);
       },
       [](const std::string& body, std::uint64_t) {
         const auto sent = Parsed<zarn::ImGetPublicAccountQrCodeRequest>(body);
         EXPECT_EQ(sent.baserequest().uin(), kUinValue);
         EXPECT_TRUE(sent.has_scene());
         EXPECT_EQ(sent.scene(), zarn::IM_TICKET_SCENE_0);
       },
       Replies<zarn::ImGetPublicAccountQrCodeResponse>(
           [](zarn::ImGetPublicAccountQrCodeResponse* r) {
             r->set_qrcode(std::string("\x89PNG\0\x01", 6));
             r->set_expirestime(900);
           }),
       WatchAs<int, ImApiGetPublicAccountQrcodeResp>(), Text(0, qrcode),
       Text(kServerRet, ImApiGetPublicAccountQrcodeResp()),
       [](int code) { return Text(code, ImApiGetPublicAccountQrcodeResp()); }, refused_log},
      {"create room", 3258, "/zarn/zarnapp/im/zarnappim_createvoiproom",
       "zarn_im_cgi/cgi_im_createroom",
       [create](ImNetwork* n, ImAccount* a) { return ZarnImCreateRoomAsync(n, a, create); },
       [](const std::string& body, std::uint64_t) {
         const auto sent = Parsed<zarn::CreateRoomRequest>(body);
         // SdkVersion 0 still goes out.
         EXPECT_TRUE(sent.baserequest().has_sdkversion());
         EXPECT_EQ(sent.baserequest().sdkversion(), 0u);
         EXPECT_EQ(sent.baserequest().appid(), "voip-app-param");
         EXPECT_EQ(sent.binderzarnimid(), "binder-1");
       },
       Replies<zarn::CreateRoomResponse>([](zarn::CreateRoomResponse* r) {
         r->set_roomid(99887766554433ul);
         r->set_groupid("group-new");
       }),
       WatchAs<int, ImApiCreateRoomResp>(), Text(0, room), Text(kServerRet, ImApiCreateRoomResp()),
       [](int code) { return Text(code, ImApiCreateRoomResp()); },
       std::string("errmsg = ") + kServerMsg},
      {"join room", 3078, "/zarn/zarnapp/im/zarnappim_joinvoiproom", "zarn_im_cgi/cgi_im_joinroom",
       [join](ImNetwork* n, ImAccount* a) { return ZarnImJoinRoomAsync(n, a, join); },
       [](const std::string& body, std::uint64_t) {
         const auto sent = Parsed<zarn::JoinRoomRequest>(body);
         EXPECT_EQ(sent.baserequest().sdkversion(), 5u);
         EXPECT_EQ(sent.baserequest().appid(), "voip-app-param");
         EXPECT_EQ(sent.groupid(), "group-1");
       },
       Replies<zarn::JoinRoomRespesponse>([](zarn::JoinRoomRespesponse* r) {
         // roomvalid is true here so that the refusal case can show it survives the refusal while
         // the room id is dropped.
         r->set_roomid(31337);
         r->set_roomvalid(true);
       }),
       WatchAs<int, unsigned long, bool>(), Text(0, 31337ul, true),
       // The server's verdict on the room stands beside its refusal.
       Text(kServerRet, 0ul, true), [](int code) { return Text(code, 0ul, false); }, refused_log},
      {"invite", 3508, "/zarn/zarnapp/im/zarnappim_voipinvite", "zarn_im_cgi/cgi_im_invitevoip",
       [invite](ImNetwork* n, ImAccount* a) { return ZarnImInviteVoipAsync(n, a, invite); },
       [](const std::string& body, std::uint64_t) {
         const auto sent = Parsed<zarn::VoipInviteRequest>(body);
         EXPECT_EQ(sent.baserequest().sdkversion(), 6u);
         // The invite's appid comes from the account, not from its parameters, and its tozarnimid
         // goes out as binderzarnid.
         EXPECT_EQ(sent.baserequest().appid(), kVoipAppid);
         EXPECT_EQ(sent.binderzarnid(), "im-invited");
         EXPECT_EQ(sent.groupid(), "group-2");
       },
       Replies<zarn::VoipInviteResponse>([](zarn::VoipInviteResponse*) {}), WatchAs<int>(), Text(0),
       Text(kServerRet), [](int code) { return Text(code); }, refused_log},
      {"hang up", 3255, "/zarn/zarnapp/im/zarnappim_voiphangup", "zarn_im_cgi/cgi_im_voiphangup",
       [hangup](ImNetwork* n, ImAccount* a) { return ZarnImVoipHangupAsync(n, a, hangup); },
       [](const std::string& body, std::uint64_t) {
         const auto sent = Parsed<zarn::VoipHangUpRequest>(body);
         EXPECT_EQ(sent.baserequest().sdkversion(), 7u);
         EXPECT_EQ(sent.baserequest().appid(), "voip-app-param");
         EXPECT_EQ(sent.binderzarnid(), "binder-2");
         // -1 goes out unchecked, as the unsigned field holds it.
         EXPECT_EQ(sent.hanguptype(), 0xffffffffu);
         EXPECT_EQ(sent.groupid(), "group-3");
       },
       Replies<zarn::VoipHangUpResponse>([](zarn::VoipHangUpResponse*) {}), WatchAs<int>(), Text(0),
       Text(kServerRet), [](int code) { return Text(code); }, refused_log},
  };
}

// Every unit case runs against an account that holds uin 4242 and the VoIP appid kVoipAppid.
class ImMsgTicketRoomTest : public zarn_test::ImRequestTest {
 protected:
  void SetUp() override {
    ImRequestTest::SetUp();
    ImAccount::Commiter(&account_).Set<kImIndexZarnImUin>(kUinValue);
    account_.Set(kImKeyVoipAppid, kVoipAppid);
  }

  // Starts the records afresh; requests then wait for ever unless cancelled.
  static void ForgetAndAnswerNothing() {
    // Clears the recorded requests and calls, then answers every cmdid of the unit's id with
    // silence, so a request stays in flight.
    service().Reset();
    service().AnswerOthers(kImUnitAppId,
                           [](const zarn_network::FakeRequest&) { return FakeReply::Silence(); });
  }
};

// For each unit exactly one request goes out, with its cmdid and cgi, crypto_algo 1 and timeout 0,
// and a body that passes the unit's checks.
TEST_F(ImMsgTicketRoomTest, RequestsCarryTheInputsAndTheAccountUnderTheirConstants) {
  ASSERT_EQ(account_.Get(kImKeyZarnImUin), kUin);
  for (const auto& unit : Units()) {
    SCOPED_TRACE(unit.name);
    ForgetAndAnswerNothing();
    const auto before = static_cast<std::uint64_t>(time(nullptr));
    unit.send(&network_, &account_);
    ASSERT_TRUE(service().WaitForRequests(kImUnitAppId, 1));
    const auto requests = service().Requests(kImUnitAppId);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].cmdid, unit.cmdid);
    EXPECT_EQ(requests[0].cgi, unit.cgi);
    EXPECT_EQ(requests[0].crypto_algo, 1u);
    EXPECT_EQ(requests[0].timeout, 0u);
    unit.check_request(requests[0].body, before);
  }
}

TEST_F(ImMsgTicketRoomTest, RepliesResolveWithTheCodeAndTheUnitsResults) {
  struct Outcome {
    const char* name;
    std::function<FakeReply(const UnitCase&)> reply;
    std::function<std::string(const UnitCase&)> value;
    std::function<std::string(const UnitCase&)> log;
  };
  // Transport error -5 resolves with -5 and empty results; a garbage body resolves with 1; a
  // refusal with kServerRet; success with ret 0 and the unit's results, each with its own log
  // line.
  const Outcome outcomes[] = {
      {"transport error", [](const UnitCase&) { return FakeReply::Error(-5); },
       [](const UnitCase& u) { return u.without_response(-5); },
       [](const UnitCase&) { return std::string("get resp: error = -5"); }},
      {"unreadable response", [](const UnitCase&) { return FakeReply::Garbage(); },
       [](const UnitCase& u) { return u.without_response(1); },
       [](const UnitCase&) { return std::string("get resp: error = 1"); }},
      {"server refuses", [](const UnitCase& u) { return FakeReply::Response(u.reply(kServerRet)); },
       [](const UnitCase& u) { return u.on_refusal; },
       [](const UnitCase& u) { return u.refusal_log; }},
      {"success", [](const UnitCase& u) { return FakeReply::Response(u.reply(0)); },
       [](const UnitCase& u) { return u.on_success; },
       [](const UnitCase&) { return std::string("get resp: error = 0"); }},
  };
  for (const auto& unit : Units()) {
    for (const auto& outcome : outcomes) {
      SCOPED_TRACE(std::string(unit.name) + ", " + outcome.name);
      service().Reset();
      zarn_test::CaptureAppender capture(1);
      service().AnswerCmdid(kImUnitAppId, unit.cmdid, outcome.reply(unit));
      const Watched watched = unit.watch(unit.send(&network_, &account_));
      EXPECT_EQ(watched.wait(), outcome.value(unit));
      // After Settle the continuation must have run exactly once, so no later second resolution
      // slips through.
      Settle();
      EXPECT_EQ(watched.runs(), 1);
      const auto lines = capture.messages();
      EXPECT_NE(std::find(lines.begin(), lines.end(), outcome.log(unit)), lines.end())
          << outcome.log(unit);
      // The reply lines must be written from the unit's own source file.
      zarn_test::ExpectReplyLinesFrom(capture, unit.source);
    }
  }
}

TEST_F(ImMsgTicketRoomTest, ACancelledUnitResolvesNothingAndDropsItsTask) {
  for (const auto& unit : Units()) {
    SCOPED_TRACE(unit.name);
    service().Reset();
    // The reply is held, so the request is still in flight when the promise is cancelled.
    service().AnswerCmdid(kImUnitAppId, unit.cmdid, FakeReply::Response(unit.reply(0)).Held());
    qorv::promise p = unit.send(&network_, &account_);
    const Watched watched = unit.watch(p);
    ASSERT_TRUE(service().WaitForRequests(kImUnitAppId, 1));
    // The body has installed the unit's cancel hook once the request executor is idle.
    Settle();
    p.cancel();
    const auto cancels = service().Calls(FakeCall::Op::kCancelTask);
    ASSERT_EQ(cancels.size(), 1u);
    // Cancelling must produce exactly one cancel call, for the task id of the recorded request.
    EXPECT_EQ(cancels[0].ids,
              std::vector<unsigned int>{service().Requests(kImUnitAppId)[0].taskid});
    // Releasing the held reply after the cancel shows that a late response does not resolve the
    // promise, which must stay rejected.
    service().ReleaseAllHeld();
    Settle();
    EXPECT_EQ(watched.runs(), 0);
    EXPECT_EQ(p.state()->status(), qorv::promise_status::rejected);
  }
}

// Without account, or with a uin that is no number, the uin goes out as 0; without account the
// invite's VoIP application id is "".
TEST_F(ImMsgTicketRoomTest, AMissingAccountOrUnreadableUinSendsZeroAndNoVoipAppid) {
  { ImAccount::Commiter(&account_).Set<kImIndexZarnImUin>(0); }
  // Both the uin index (0) and the uin text ("not-a-number") now give no usable number.
  account_.Set(kImKeyZarnImUin, "not-a-number");
  ImApiInviteVoipParams invite;
  invite.set_groupid("g");
  for (ImAccount* account : {&account_, static_cast<ImAccount*>(nullptr)}) {
    SCOPED_TRACE(account == nullptr ? "no account" : "unreadable uin");
    ForgetAndAnswerNothing();
    ZarnImGetTicketAsync(&network_, account);
    ZarnImGetPublicAccountQrcodeAsync(&network_, account, zarn::IM_TICKET_SCENE_1);
    ZarnImInviteVoipAsync(&network_, account, invite);
    // The three requests are told apart by cmdid, since their order is not relied on.
    ASSERT_TRUE(service().WaitForRequests(kImUnitAppId, 3));
    for (const auto& r : service().Requests(kImUnitAppId)) {
      if (r.cmdid == 3489) {
        EXPECT_EQ(Parsed<zarn::ImGetImTicketRequest>(r.body).baserequest().uin(), 0u);
      } else if (r.cmdid == 3083) {
        EXPECT_EQ(Parsed<zarn::ImGetPublicAccountQrCodeRequest>(r.body).baserequest().uin(), 0u);
      } else {
        const auto sent = Parsed<zarn::VoipInviteRequest>(r.body);
        EXPECT_TRUE(sent.baserequest().has_appid());
        EXPECT_EQ(sent.baserequest().appid(), account != nullptr ? kVoipAppid : "");
      }
    }
  }
}

// The varint of a value as an enum field writes it: sign-extended to 64 bits.
std::string EnumVarint(int value) {
  // Sign-extends to 64 bits, then writes 7 bits per byte, low first, with 0x80 on every byte but
  // the last; -1 gives nine 0xff bytes and a final 0x01, 7 gives the single byte 0x07.
  std::string bytes;
  auto v = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
  // The do-while writes one 0x00 byte for a value of 0.
  do {
    bytes += static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
    v >>= 7;
  } while (v != 0);
  return bytes;
}

// The scene goes out as given, also outside the enum, in the bytes a set field has; the body
// runs on the calling thread, so the request is there when the call returns.
TEST_F(ImMsgTicketRoomTest, TheQrCodeSceneGoesOutUncheckedAsASetFieldWould) {
  // The expected body is the header's bytes, then the tag 0x10 (field 2, varint wire type) and the
  // scene's varint.
  zarn::ImGetPublicAccountQrCodeRequest header_only;
  header_only.mutable_baserequest()->set_uin(kUinValue);
  for (int scene : {-1, 0, 1, 7}) {
    SCOPED_TRACE(scene);
    ForgetAndAnswerNothing();
    zarn_test::CaptureAppender capture(1);
    ZarnImGetPublicAccountQrcodeAsync(&network_, &account_,
                                      static_cast<zarn::ImTicketScene>(scene));
    const auto requests = service().Requests(kImUnitAppId);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, header_only.SerializeAsString() + "\x10" + EnumVarint(scene));
    // Only for values that ImTicketScene_IsValid accepts can a set field be built; the others are
    // checked by the bytes alone.
    if (zarn::ImTicketScene_IsValid(scene)) {
      zarn::ImGetPublicAccountQrCodeRequest set = header_only;
      set.set_scene(static_cast<zarn::ImTicketScene>(scene));
      EXPECT_EQ(requests[0].body, set.SerializeAsString());
    }
    // The uin is logged before the request goes out.
    const std::vector<std::string> messages = capture.messages();
    // The line that logs the uin must come before the line of ImSendRequest.
    const auto uin =
        std::find(messages.begin(), messages.end(), "req uin: cgi_req.baserequest().uin() = 4242");
    const auto send = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
      return m.rfind("ImSendRequest: cgi = ", 0) == 0;
    });
    ASSERT_NE(uin, messages.end());
    ASSERT_NE(send, messages.end());
    EXPECT_LT(uin - messages.begin(), send - messages.begin());
  }
}

// The reply logs give the server's message, never the ticket or the image.
TEST_F(ImMsgTicketRoomTest, NoTicketOrImageReachesTheLog) {
  // One capture spans both units, so every reply line of the ticket and the QR code is searched.
  zarn_test::CaptureAppender capture(1);
  for (const auto& unit : Units()) {
    if (unit.cmdid != 3489 && unit.cmdid != 3083) continue;
    SCOPED_TRACE(unit.name);
    service().AnswerCmdid(kImUnitAppId, unit.cmdid, FakeReply::Response(unit.reply(0)));
    const Watched watched = unit.watch(unit.send(&network_, &account_));
    ASSERT_TRUE(watched.wait().has_value());
  }
  for (const auto& m : capture.messages()) {
    // Neither the ticket bytes nor the image bytes may appear in any captured message.
    EXPECT_EQ(m.find("ticket-bytes"), std::string::npos) << m;
    EXPECT_EQ(m.find("PNG"), std::string::npos) << m;
  }
}

}  // namespace
