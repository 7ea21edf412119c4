// Encoding, type names, required fields, dropping of unknown data and the entity records of the
// three IM schema files.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wire_format_lite.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "tests/support/hex.h"
#include "zarn_im.pb.h"
#include "zarn_im_api.pb.h"
#include "zarn_im_entity.pb.h"

namespace {

using google::protobuf::MessageLite;
using zarn_test::FromHex;
using zarn_test::ToHex;
using MessageFactory = std::function<std::unique_ptr<MessageLite>()>;

// Wraps a filler in a factory so each case builds a fresh message of type T on demand. The lambda
// holds the filler by value, which keeps it alive after Make returns. It hands the result out as
// MessageLite, so one table can hold types from all three schemas.
template <typename T, typename Fill>
MessageFactory Make(Fill fill) {
  return [fill] {
    auto message = std::make_unique<T>();
    fill(*message);
    return std::unique_ptr<MessageLite>(std::move(message));
  };
}

// The QR code request sends the caller's scene unchecked, also outside the enum. The generated
// setter asserts validity, so the scene goes into the message's unknown data in its wire form;
// the serializer appends that after the known fields, and Scene has the highest field number,
// so the bytes are those of a set field.
void SetSceneWireForm(zarn::ImGetPublicAccountQrCodeRequest* request, int scene) {
  // The coded stream writes straight into the unknown-field string. out is destroyed before stream
  // at the end of the function, and that trims any unused buffer, so only the field's bytes
  // remain.
  google::protobuf::io::StringOutputStream stream(request->mutable_unknown_fields());
  google::protobuf::io::CodedOutputStream out(&stream);
  // WriteEnum sign-extends the value to 64 bits, so a scene of -1 becomes a ten-byte varint, as
  // the negative-scene golden case expects.
  google::protobuf::internal::WireFormatLite::WriteEnum(
      zarn::ImGetPublicAccountQrCodeRequest::kSceneFieldNumber, scene, &out);
}

// For example, a Contact holding only a nickname fails IsInitialized, so it goes through the
// partial writer and gives 1a 01 6e.
std::string Serialize(const MessageLite& message) {
  // The packaged runtime's checked form stops the process on a missing required field; the
  // partial form writes the message without it.
  return message.IsInitialized() ? message.SerializeAsString() : message.SerializePartialAsString();
}

// Collects what the runtime logs while in scope, instead of letting it reach stderr.
class ProtobufLogCapture {
 public:
  // Installs Capture for the whole runtime and remembers the handler it replaced. Each destructor
  // restores what its own constructor saw, so captures must end in the reverse order they began.
  ProtobufLogCapture() { previous_ = google::protobuf::SetLogHandler(&Capture); }
  ~ProtobufLogCapture() {
    google::protobuf::SetLogHandler(previous_);
    // Clears the shared text so the next capture starts empty. Anything not read through Text
    // before this point is lost.
    Lines().clear();
  }
  static std::string Text() { return Lines(); }

 private:
  // Static storage because Capture is a plain function pointer with no object to write into. Every
  // capture in the process shares it.
  static std::string& Lines() {
    static std::string lines;
    return lines;
  }
  // Keeps only the message text, dropping level, file and line, and ends each entry with a
  // newline.
  static void Capture(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    Lines() += message + "\n";
  }
  google::protobuf::LogHandler* previous_;
};

// One encoding check. build makes the message, and hex is its exact serialised form written as
// space-separated byte pairs, the form ToHex produces. An empty hex means the message writes no
// bytes at all.
struct GoldenCase {
  const char* name;
  MessageFactory build;
  const char* hex;
  // What writing the parsed bytes again gives, when a parse does not keep everything.
  const char* reparsed_hex = nullptr;
};

// Several pairs of entries pin field numbers that differ between schemas for the same data.
// Examples are the two avatar orders, and the contact command against the contact record. Fields
// set to zero or an empty string still appear because these fields track presence rather than
// value.
const GoldenCase kGoldenCases[] = {
    {"empty string is present with length 0",
     Make<zarn::BaseResponse>([](auto& m) { m.set_errmsg(""); }), "12 00"},
    {"sub-message made present by mutable access",
     Make<zarn::ImGetProfileResponse>([](auto& m) { m.mutable_userinfo(); }), "12 00"},
    {"empty repeated field writes nothing",
     Make<zarn::ImInitResponse>([](auto& m) { m.set_continueflag(0); }), "20 00"},
    {"unset required field is left out",
     Make<zarnim::Contact>([](auto& m) { m.set_nickname("n"); }), "1a 01 6e"},
    {"request header with uin 0", Make<zarn::BaseRequest>([](auto& m) { m.set_uin(0); }), "08 00"},
    {"session record from a session part without NewSessionType",
     Make<zarn::AppSessionInfo>([](auto& m) {
       // Fields come out in field-number order, not setter order. The tag of each shows its
       // number; for example 20 01 is field 4 holding uin 1.
       m.set_clientsessionkey("c");
       m.set_serversessionkey("s");
       m.set_uin(1);
       m.set_sessiontype(2);
       m.set_sessionversion(3);
     }),
     "0a 01 63 12 01 73 20 01 28 02 30 03"},
    {"session record with an empty NewSessionType and no session part",
     Make<zarn::AppSessionInfo>([](auto& m) {
       // Every empty string and zero is still written. No session type is set, so the bytes go
       // straight from the server key to uin.
       m.set_clientsessionkey("");
       m.set_serversessionkey("");
       m.set_uin(0);
       m.set_sessionversion(0);
       m.set_newsessiontype("");
     }),
     "0a 00 12 00 20 00 30 00 3a 00"},
    {"login request with raw device id bytes", Make<zarn::ImAuthRequest>([](auto& m) {
       m.set_appid("a");
       // The explicit length keeps the embedded zero that a C string would cut off, and 0xff and
       // 0x80 pass through unchanged.
       m.set_gensessionkeyclientrdmkey(std::string("\x00\xff", 2));
       m.set_deviceid(std::string("\xff\x00\x80", 3));
     }),
     "0a 01 61 12 02 00 ff 1a 03 ff 00 80"},
    {"upload chunk of an empty file", Make<zarn::ImUploadFileRequest>([](auto& m) {
       // A sub-message is written as its own bytes behind a length. The header with uin 1 encodes
       // as 08 01, so the header field reads 0a 02 08 01.
       m.mutable_baserequest()->set_uin(1);
       m.set_filetype(1);
       m.set_totallen(0);
       m.set_startpos(0);
       m.set_data("");
       m.set_hash("h");
     }),
     "0a 02 08 01 10 01 18 00 20 00 2a 00 32 01 68"},
    {"profile numbers the small avatar 3 and the big one 4", Make<zarn::ModUserInfo>([](auto& m) {
       // This schema numbers the small avatar 3, so s comes first.
       m.set_smallheadimgurl("s");
       m.set_bigheadimgurl("b");
     }),
     "1a 01 73 22 01 62"},
    {"profile command numbers the big avatar 3 and the small one 4",
     Make<zarn::ImModUserInfo>([](auto& m) {
       // The same setters, but this schema numbers the big avatar 3, so b comes first even though
       // small is still set first.
       m.set_smallheadimgurl("s");
       m.set_bigheadimgurl("b");
     }),
     "1a 01 62 22 01 73"},
    {"empty nickname entry", Make<zarn::ModNickNameOplog>([](auto& m) { m.set_newnickname(""); }),
     "0a 00"},
    {"empty alias entry", Make<zarn::ModContactRemarkOplog>([](auto& m) {
       // The empty remark is present, written as a tag with length 0.
       m.set_zarnimid("z");
       m.set_remark("");
     }),
     "0a 01 7a 12 00"},
    {"operation log carrying an empty entry", Make<zarn::ImOplogRequest>([](auto& m) {
       // The empty entry is present with length 0 rather than absent, so the operation log still
       // carries field 3.
       m.mutable_baserequest()->set_uin(1);
       m.set_type(8);
       m.set_buf("");
     }),
     "0a 02 08 01 10 08 1a 00"},
    {"friend acceptance with an empty ticket",
     Make<zarn::ImAcceptFriendRequestRequest>([](auto& m) {
       m.mutable_baserequest()->set_uin(1);
       m.set_zarnimid("z");
       m.set_verifyticket("");
     }),
     "0a 02 08 01 12 01 7a 1a 00"},
    {"first init request of a process", Make<zarn::ImInitRequest>([](auto& m) {
       // The empty sync keys are written as zero-length fields, and the language follows as five
       // bytes of text.
       m.mutable_baserequest()->set_uin(1);
       m.set_currentsynckey("");
       m.set_maxsynckey("");
       m.set_language("zh_CN");
     }),
     "0a 02 08 01 12 00 22 00 2a 05 7a 68 5f 43 4e"},
    {"sync request with an empty key", Make<zarn::ImSyncRequest>([](auto& m) {
       m.mutable_baserequest()->set_uin(1);
       m.set_selector(7);
       m.set_keybuf("");
       m.set_scene(5);
     }),
     "0a 02 08 01 10 07 1a 00 20 05"},
    {"negative command id takes ten bytes", Make<zarn::CmdItem>([](auto& m) { m.set_cmdid(-1); }),
     "08 ff ff ff ff ff ff ff ff ff 01"},
    {"contact command", Make<zarn::ImModContact>([](auto& m) {
       // Here the IM id is field 1 and sex is field 13, which gives tag 0x68.
       m.set_zarnimid("z");
       m.set_sex(2);
     }),
     "0a 01 7a 68 02"},
    {"contact record made from that command, one field number up",
     Make<zarnim::Contact>([](auto& m) {
       // The same two setters yield tags 12 and 70, because the record numbers the IM id 2 and sex
       // 14. The IM id is the record's required field, so this record passes IsInitialized.
       m.set_zarnimid("z");
       m.set_sex(2);
     }),
     "12 01 7a 70 02"},
    {"contact record read back with every field", Make<zarnim::Contact>([](auto& m) {
       // Fourteen setters produce tags for fields 1 through 14 in order, so this case pins every
       // field number of the record.
       m.set_contactid(1);
       m.set_zarnimid("z");
       m.set_nickname("n");
       m.set_type(4);
       m.set_remark("r");
       m.set_bigheadimg("bh");
       m.set_smallheadimg("sh");
       m.set_source(8);
       m.set_nicknamepyinit("np");
       m.set_nicknamequanpin("nq");
       m.set_remarkpyinit("rp");
       m.set_remarkquanpin("rq");
       m.set_antispamticket("at");
       m.set_sex(14);
     }),
     "08 01 12 01 7a 1a 01 6e 20 04 2a 01 72 32 02 62 68 3a 02 73 68 40 08 4a 02 6e 70 52 02 6e 71 "
     "5a 02 72 70 62 02 72 71 6a 02 61 74 70 0e"},
    {"ticket request", Make<zarn::ImGetImTicketRequest>([](auto& m) {
       // An enum is written as the varint of its number, here 1.
       m.mutable_baserequest()->set_uin(1);
       m.set_scene(zarn::IM_TICKET_SCENE_1);
     }),
     "0a 02 08 01 10 01"},
    {"QR code request with a negative scene",
     Make<zarn::ImGetPublicAccountQrCodeRequest>([](auto& m) {
       // After a parse, the out-of-range scene is gone, so the second hex holds only the header.
       m.mutable_baserequest()->set_uin(1);
       SetSceneWireForm(&m, -1);
     }),
     "0a 02 08 01 10 ff ff ff ff ff ff ff ff ff 01", "0a 02 08 01"},
    {"room notice names the group first", Make<zarn::ImQuappVoipNotifyData>([](auto& m) {
       m.set_groupid("g");
       m.set_fromzarnimid("f");
     }),
     "0a 01 67 12 01 66"},
    {"hang-up notice names the group third", Make<zarn::ImQuappVoipNotifyHangUpData>([](auto& m) {
       // Setter order differs from byte order: the sender is field 1, the group field 3, and the
       // hang-up type field 4.
       m.set_fromzarnid("f");
       m.set_groupid("g");
       m.set_hanguptype(zarn::HANG_UP_TYPE_3);
     }),
     "0a 01 66 1a 01 67 20 03"},
    {"text message header", Make<zarn::SendMsgBaseRequest>([](auto& m) {
       m.set_tozarnimid("a");
       m.set_clientmsgid("b");
       m.set_createtime(1);
       m.set_ctrlinfo("");
     }),
     "0a 01 61 12 01 62 18 01 22 00"},
    {"room request header", Make<zarn::BaseReq>([](auto& m) {
       m.set_sdkversion(0);
       m.set_appid("abc");
     }),
     "08 00 12 03 61 62 63"},
    {"hang-up type -1 as its 32-bit pattern",
     Make<zarn::VoipHangUpRequest>([](auto& m) { m.set_hanguptype(static_cast<uint32_t>(-1)); }),
     "18 ff ff ff ff 0f"},
    {"hang-up type outside the notice enum",
     Make<zarn::VoipHangUpRequest>([](auto& m) { m.set_hanguptype(7); }), "18 07"},
    {"joined room", Make<zarn::JoinRoomRespesponse>([](auto& m) {
       // A true boolean is written as the varint 1.
       m.set_roomid(1);
       m.set_roomvalid(true);
     }),
     "10 01 18 01"},
    {"login parameters without Appid", Make<ImAuthParams>([](auto&) {}), ""},
    {"text message parameters have no Type", Make<ImApiSendMsgParams>([](auto& m) {
       m.set_climsgid("c");
       m.set_tozarnimid("t");
       m.set_content("x");
     }),
     "0a 01 63 12 01 74 1a 01 78"},
    {"raw response of zero bytes", Make<ImAppResponse>([](auto& m) { m.set_body(""); }), "0a 00"},
    {"negative API command id takes ten bytes",
     Make<ImApiCmdItem>([](auto& m) { m.set_cmdid(-1); }), "08 ff ff ff ff ff ff ff ff ff 01"},
    {"init result without commands",
     Make<ImApiInitResponse>([](auto& m) { m.set_continueflag(0); }), "18 00"},
    {"sync result without commands", Make<ImApiSyncResponse>([](auto& m) {
       // Here continueflag is field 1, while the init result above carries it as field 3.
       m.set_continueflag(0);
       m.set_keybuf("k");
     }),
     "08 00 1a 01 6b"},
    {"parsed message without Msgid", Make<ParsedImAppMessage>([](auto& m) {
       // Without Msgid the bytes skip field 2: the sender is field 1 and the create time field 3.
       m.set_fromzarnimid("f");
       m.set_createtime(1);
       m.set_content("c");
       m.set_mediatype(1);
     }),
     "0a 01 66 18 01 22 01 63 28 01"},
    {"init result after a failed exchange", Make<ImApiInitResponse>([](auto&) {}), ""},
    {"contact record of a deletion", Make<zarnim::Contact>([](auto&) {}), ""},
    {"stored friend-verification request", Make<zarnim::VerifyUserRequestData>([](auto& m) {
       // Both required fields are set, so the checked writer is used and the parsed copy is also
       // initialised.
       m.set_zarnimid("z");
       m.set_verifyuserticket("t");
     }),
     "0a 01 7a 12 01 74"},
    {"profile built without a nickname", Make<zarnim::UserProfileInfo>([](auto& m) {
       // Empty nickname and avatar URLs stay present as zero-length fields. Nothing is written for
       // fields 4 to 6, since those are left unset.
       m.set_zarnimid("z");
       m.set_uin(1);
       m.set_nickname("");
       m.set_smallheadurl("");
       m.set_bigheadurl("");
     }),
     "0a 01 7a 10 01 1a 00 3a 00 42 00"},
};

// Each case is serialised and compared with its hex, then parsed back and written again. The
// reparse must match hex unless the case gives its own reparsed_hex. The partial parser lets cases
// with a missing required field load. The IsInitialized comparison shows a parse neither fills in
// nor loses required fields.
TEST(ZarnImProtoTest, GoldenBytesAndTheirParse) {
  for (const auto& c : kGoldenCases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<MessageLite> message = c.build();
    const std::string bytes = Serialize(*message);
    EXPECT_EQ(ToHex(bytes), c.hex);

    // New gives an empty message of the same concrete type, so the loop needs no type information
    // per case.
    std::unique_ptr<MessageLite> parsed(message->New());
    ASSERT_TRUE(parsed->ParsePartialFromString(bytes));
    EXPECT_EQ(parsed->IsInitialized(), message->IsInitialized());
    EXPECT_EQ(ToHex(Serialize(*parsed)), c.reparsed_hex ? c.reparsed_hex : c.hex);
  }
}

// Only valid scenes are used, since the setter asserts validity. Equal bytes show that the helper
// writes exactly what a set scene field would, with the same header of uin 42 on both sides.
TEST(ZarnImProtoTest, SceneWireFormMatchesTheSetterForValidScenes) {
  for (const auto scene : {zarn::IM_TICKET_SCENE_0, zarn::IM_TICKET_SCENE_1}) {
    zarn::ImGetPublicAccountQrCodeRequest by_setter;
    by_setter.mutable_baserequest()->set_uin(42);
    by_setter.set_scene(scene);
    zarn::ImGetPublicAccountQrCodeRequest by_wire_form;
    by_wire_form.mutable_baserequest()->set_uin(42);
    SetSceneWireForm(&by_wire_form, scene);
    EXPECT_EQ(ToHex(by_wire_form.SerializeAsString()), ToHex(by_setter.SerializeAsString()));
  }
}

// has_required_field marks the types whose parse of empty input must fail.
struct TypeNameCase {
  const MessageLite* instance;
  const char* type_name;
  bool has_required_field;
};

// Names without a dot belong to types declared outside any package.
const TypeNameCase kMessages[] = {
    {&zarn::ZarnDeviceInfo::default_instance(), "zarn.ZarnDeviceInfo", false},
    {&zarn::BaseRequest::default_instance(), "zarn.BaseRequest", false},
    {&zarn::BaseResponse::default_instance(), "zarn.BaseResponse", false},
    {&zarn::AddMsgCmd::default_instance(), "zarn.AddMsgCmd", false},
    {&zarn::MsgIotAppMsg::default_instance(), "zarn.MsgIotAppMsg", false},
    {&zarn::MsgZarnAppImCmd::default_instance(), "zarn.MsgZarnAppImCmd", false},
    {&zarn::ImAuthRequest::default_instance(), "zarn.ImAuthRequest", false},
    {&zarn::ImAuthSectResponse::default_instance(), "zarn.ImAuthSectResponse", false},
    {&zarn::ImAcctSectResponse::default_instance(), "zarn.ImAcctSectResponse", false},
    {&zarn::ImAuthResponse::default_instance(), "zarn.ImAuthResponse", false},
    {&zarn::AppSessionInfo::default_instance(), "zarn.AppSessionInfo", false},
    {&zarn::ImLogoutRequest::default_instance(), "zarn.ImLogoutRequest", false},
    {&zarn::ImLogoutResponse::default_instance(), "zarn.ImLogoutResponse", false},
    {&zarn::ImUploadFileRequest::default_instance(), "zarn.ImUploadFileRequest", true},
    {&zarn::ImUploadFileResponse::default_instance(), "zarn.ImUploadFileResponse", true},
    {&zarn::ImRefreshHeadPicRequest::default_instance(), "zarn.ImRefreshHeadPicRequest", true},
    {&zarn::ImRefreshHeadPicResponse::default_instance(), "zarn.ImRefreshHeadPicResponse", true},
    {&zarn::ModUserInfo::default_instance(), "zarn.ModUserInfo", false},
    {&zarn::ImGetProfileRequest::default_instance(), "zarn.ImGetProfileRequest", false},
    {&zarn::ImGetProfileResponse::default_instance(), "zarn.ImGetProfileResponse", false},
    {&zarn::ModContactTopOplog::default_instance(), "zarn.ModContactTopOplog", false},
    {&zarn::ModContactBlackListOplog::default_instance(), "zarn.ModContactBlackListOplog", false},
    {&zarn::ModContactMuteOplog::default_instance(), "zarn.ModContactMuteOplog", false},
    {&zarn::ModContactRemarkOplog::default_instance(), "zarn.ModContactRemarkOplog", false},
    {&zarn::DelContactOplog::default_instance(), "zarn.DelContactOplog", false},
    {&zarn::ModContactFavorOplog::default_instance(), "zarn.ModContactFavorOplog", false},
    {&zarn::ModNickNameOplog::default_instance(), "zarn.ModNickNameOplog", false},
    {&zarn::ImOplogRequest::default_instance(), "zarn.ImOplogRequest", false},
    {&zarn::ImOplogResponse::default_instance(), "zarn.ImOplogResponse", false},
    {&zarn::ImInitRequest::default_instance(), "zarn.ImInitRequest", false},
    {&zarn::ImInitResponse::default_instance(), "zarn.ImInitResponse", false},
    {&zarn::CmdItem::default_instance(), "zarn.CmdItem", false},
    {&zarn::CmdList::default_instance(), "zarn.CmdList", false},
    {&zarn::KeyItem::default_instance(), "zarn.KeyItem", true},
    {&zarn::KeyBuffer::default_instance(), "zarn.KeyBuffer", false},
    {&zarn::ImSyncRequest::default_instance(), "zarn.ImSyncRequest", false},
    {&zarn::ImSyncResponse::default_instance(), "zarn.ImSyncResponse", false},
    {&zarn::ImAcceptFriendRequestRequest::default_instance(), "zarn.ImAcceptFriendRequestRequest",
     false},
    {&zarn::ImAcceptFriendRequestResponse::default_instance(), "zarn.ImAcceptFriendRequestResponse",
     false},
    {&zarn::ImGetContactRequest::default_instance(), "zarn.ImGetContactRequest", false},
    {&zarn::ImGetContactResponse::default_instance(), "zarn.ImGetContactResponse", false},
    {&zarn::ImModUserInfo::default_instance(), "zarn.ImModUserInfo", false},
    {&zarn::ImModUserImg::default_instance(), "zarn.ImModUserImg", false},
    {&zarn::ImDelContactCmd::default_instance(), "zarn.ImDelContactCmd", false},
    {&zarn::ImModContact::default_instance(), "zarn.ImModContact", false},
    {&zarn::ImGetImTicketRequest::default_instance(), "zarn.ImGetImTicketRequest", false},
    {&zarn::ImGetImTicketResponse::default_instance(), "zarn.ImGetImTicketResponse", true},
    {&zarn::ImGetPublicAccountQrCodeRequest::default_instance(),
     "zarn.ImGetPublicAccountQrCodeRequest", true},
    {&zarn::ImGetPublicAccountQrCodeResponse::default_instance(),
     "zarn.ImGetPublicAccountQrCodeResponse", true},
    {&zarn::ImNotify::default_instance(), "zarn.ImNotify", false},
    {&zarn::ImVoipNotifyData::default_instance(), "zarn.ImVoipNotifyData", false},
    {&zarn::ImQuappVoipNotifyData::default_instance(), "zarn.ImQuappVoipNotifyData", false},
    {&zarn::SendMsgBaseRequest::default_instance(), "zarn.SendMsgBaseRequest", false},
    {&zarn::SendTextRequest::default_instance(), "zarn.SendTextRequest", false},
    {&zarn::SendTextResponse::default_instance(), "zarn.SendTextResponse", false},
    {&zarn::SendIotCmdRequest::default_instance(), "zarn.SendIotCmdRequest", false},
    {&zarn::SendIotCmdResponse::default_instance(), "zarn.SendIotCmdResponse", false},
    {&zarn::BaseReq::default_instance(), "zarn.BaseReq", false},
    {&zarn::BaseResp::default_instance(), "zarn.BaseResp", false},
    {&zarn::CreateRoomRequest::default_instance(), "zarn.CreateRoomRequest", false},
    {&zarn::CreateRoomResponse::default_instance(), "zarn.CreateRoomResponse", false},
    {&zarn::JoinRoomRequest::default_instance(), "zarn.JoinRoomRequest", false},
    {&zarn::JoinRoomRespesponse::default_instance(), "zarn.JoinRoomRespesponse", false},
    {&zarn::VoipHangUpRequest::default_instance(), "zarn.VoipHangUpRequest", false},
    {&zarn::VoipHangUpResponse::default_instance(), "zarn.VoipHangUpResponse", false},
    {&zarn::VoipInviteRequest::default_instance(), "zarn.VoipInviteRequest", false},
    {&zarn::VoipInviteResponse::default_instance(), "zarn.VoipInviteResponse", false},
    {&zarn::ImQuappVoipNotifyHangUpData::default_instance(), "zarn.ImQuappVoipNotifyHangUpData",
     false},
    {&ImAuthParams::default_instance(), "ImAuthParams", true},
    {&ImOplogParams::default_instance(), "ImOplogParams", false},
    {&ImAppRequest::default_instance(), "ImAppRequest", false},
    {&ImAppResponse::default_instance(), "ImAppResponse", false},
    {&ImAppMessage::default_instance(), "ImAppMessage", false},
    {&ParsedImAppMessage::default_instance(), "ParsedImAppMessage", false},
    {&ImUploadFileResponseData::default_instance(), "ImUploadFileResponseData", false},
    {&ImInitParams::default_instance(), "ImInitParams", false},
    {&ImApiCmdItem::default_instance(), "ImApiCmdItem", false},
    {&ImApiInitResponse::default_instance(), "ImApiInitResponse", false},
    {&ImApiSyncParams::default_instance(), "ImApiSyncParams", false},
    {&ImApiKeyItem::default_instance(), "ImApiKeyItem", true},
    {&ImApiKeyBuffer::default_instance(), "ImApiKeyBuffer", false},
    {&ImApiSyncResponse::default_instance(), "ImApiSyncResponse", false},
    {&ImApiGetImTicketResp::default_instance(), "ImApiGetImTicketResp", false},
    {&ImApiGetPublicAccountQrcodeResp::default_instance(), "ImApiGetPublicAccountQrcodeResp",
     false},
    {&ImApiSendMsgParams::default_instance(), "ImApiSendMsgParams", false},
    {&ZarnIMSDKUinNotifyBody::default_instance(), "ZarnIMSDKUinNotifyBody", false},
    {&ZarnIMSDKUinNotify::default_instance(), "ZarnIMSDKUinNotify", false},
    {&ImApiJoinRoomParams::default_instance(), "ImApiJoinRoomParams", false},
    {&ImApiCreateRoomParams::default_instance(), "ImApiCreateRoomParams", false},
    {&ImApiCreateRoomResp::default_instance(), "ImApiCreateRoomResp", false},
    {&ImApiVoipHangupParams::default_instance(), "ImApiVoipHangupParams", false},
    {&ImApiInviteVoipParams::default_instance(), "ImApiInviteVoipParams", false},
    {&zarnim::Contact::default_instance(), "zarnim.Contact", true},
    {&zarnim::VerifyUserRequestData::default_instance(), "zarnim.VerifyUserRequestData", true},
    {&zarnim::UserProfileInfo::default_instance(), "zarnim.UserProfileInfo", false},
    {&zarnim::ComplexMessageContent::default_instance(), "zarnim.ComplexMessageContent", true},
    {&zarnim::ParsedImAppMessage::default_instance(), "zarnim.ParsedImAppMessage", false},
};

TEST(ZarnImProtoTest, TypeNamesOfAllMessages) {
  // The size check fails when a row is added or dropped without updating 97. The set rejects a
  // type name listed twice.
  EXPECT_EQ(std::size(kMessages), 97u);
  std::set<std::string> seen;
  for (const auto& c : kMessages) {
    EXPECT_EQ(c.instance->GetTypeName(), c.type_name);
    EXPECT_TRUE(seen.insert(c.type_name).second) << c.type_name;
  }
}

TEST(ZarnImProtoTest, EmptyInputParsesUnlessAFieldIsRequired) {
  for (const auto& c : kMessages) {
    SCOPED_TRACE(c.type_name);
    std::unique_ptr<MessageLite> message(c.instance->New());
    // Each refused parse makes the runtime log a line, and the capture keeps it off stderr.
    ProtobufLogCapture log;
    // Empty input sets no fields, so the checked parse succeeds exactly for the types without a
    // required field. Either way the message then writes nothing.
    EXPECT_EQ(message->ParseFromString(""), !c.has_required_field);
    EXPECT_EQ(message->SerializePartialAsString(), "");
  }
}

// parses is the expected result of the checked ParseFromString. reserialized_hex is read only when
// parses is true, which is why failing cases leave it null.
struct ParseCase {
  const char* name;
  const MessageLite* prototype;
  const char* input_hex;
  bool parses;
  // The message written again after a successful parse.
  const char* reserialized_hex;
};

// Each failing case lacks one required field, directly or, as the key buffer cases show, inside a
// nested item. A present but empty header, or an empty ticket, is enough to pass. The profile
// response shows that an optional header may be missing.
const ParseCase kRequiredFieldCases[] = {
    {"key item without Val", &zarn::KeyItem::default_instance(), "08 01", false, nullptr},
    {"key item without Key", &zarn::KeyItem::default_instance(), "10 01", false, nullptr},
    {"complete key item", &zarn::KeyItem::default_instance(), "08 01 10 02", true, "08 01 10 02"},
    {"key buffer holding an incomplete item", &zarn::KeyBuffer::default_instance(), "0a 02 08 01",
     false, nullptr},
    {"key buffer holding a complete item", &zarn::KeyBuffer::default_instance(),
     "0a 04 08 01 10 02", true, "0a 04 08 01 10 02"},
    {"API key item without Val", &ImApiKeyItem::default_instance(), "08 01", false, nullptr},
    {"API key buffer holding an incomplete item", &ImApiKeyBuffer::default_instance(),
     "0a 02 10 01", false, nullptr},
    {"API key buffer holding a complete item", &ImApiKeyBuffer::default_instance(),
     "0a 04 08 01 10 02", true, "0a 04 08 01 10 02"},
    {"upload chunk without header", &zarn::ImUploadFileRequest::default_instance(), "10 01", false,
     nullptr},
    {"upload chunk with an empty header", &zarn::ImUploadFileRequest::default_instance(),
     "0a 00 10 01", true, "0a 00 10 01"},
    {"upload response without header", &zarn::ImUploadFileResponse::default_instance(), "18 05",
     false, nullptr},
    {"upload response with header", &zarn::ImUploadFileResponse::default_instance(),
     "0a 02 08 01 18 05", true, "0a 02 08 01 18 05"},
    {"head picture request without header", &zarn::ImRefreshHeadPicRequest::default_instance(),
     "12 01 75", false, nullptr},
    {"head picture response without header", &zarn::ImRefreshHeadPicResponse::default_instance(),
     "", false, nullptr},
    {"head picture response with header", &zarn::ImRefreshHeadPicResponse::default_instance(),
     "0a 02 08 01", true, "0a 02 08 01"},
    {"ticket response without header", &zarn::ImGetImTicketResponse::default_instance(), "12 01 74",
     false, nullptr},
    {"ticket response with header", &zarn::ImGetImTicketResponse::default_instance(),
     "0a 00 12 01 74", true, "0a 00 12 01 74"},
    {"QR code request without header", &zarn::ImGetPublicAccountQrCodeRequest::default_instance(),
     "10 01", false, nullptr},
    {"QR code response without header", &zarn::ImGetPublicAccountQrCodeResponse::default_instance(),
     "12 01 71", false, nullptr},
    {"QR code response with header", &zarn::ImGetPublicAccountQrCodeResponse::default_instance(),
     "0a 00 12 01 71", true, "0a 00 12 01 71"},
    {"profile response without its optional header",
     &zarn::ImGetProfileResponse::default_instance(), "12 00", true, "12 00"},
    {"login parameters without Appid", &ImAuthParams::default_instance(), "", false, nullptr},
    {"login parameters with Appid", &ImAuthParams::default_instance(), "0a 01 61", true,
     "0a 01 61"},
    {"contact without IM id", &zarnim::Contact::default_instance(), "1a 01 6e", false, nullptr},
    {"contact with IM id", &zarnim::Contact::default_instance(), "12 01 7a", true, "12 01 7a"},
    {"verification request without ticket", &zarnim::VerifyUserRequestData::default_instance(),
     "0a 01 7a", false, nullptr},
    {"verification request without IM id", &zarnim::VerifyUserRequestData::default_instance(),
     "12 01 74", false, nullptr},
    {"verification request with an empty ticket",
     &zarnim::VerifyUserRequestData::default_instance(), "0a 01 7a 12 00", true, "0a 01 7a 12 00"},
    {"media description without file id", &zarnim::ComplexMessageContent::default_instance(),
     "10 05", false, nullptr},
};

// The successful cases show what a parse discards: undeclared field numbers, a known number sent
// with the wrong wire type, and enum values outside their enum. Each is absent from the rewritten
// bytes, and fields are rewritten in number order. In the two-scene case, a later out-of-range
// value does not overwrite the earlier valid one. The last four inputs are malformed at the wire
// level and fail outright.
const ParseCase kDroppingCases[] = {
    {"undeclared number 2 of the contact response", &zarn::ImGetContactResponse::default_instance(),
     "12 01 78 0a 02 08 01", true, "0a 02 08 01"},
    {"undeclared number 3 of the init request", &zarn::ImInitRequest::default_instance(),
     "1a 01 78 2a 01 65", true, "2a 01 65"},
    {"undeclared number 4 of the init result", &ImApiInitResponse::default_instance(),
     "20 09 18 01", true, "18 01"},
    {"string field sent as a varint", &zarn::BaseResponse::default_instance(), "10 05 08 01", true,
     "08 01"},
    {"unknown field inside a sub-message", &zarn::ImAuthResponse::default_instance(),
     "0a 04 08 01 78 01", true, "0a 02 08 01"},
    {"unknown field inside a list element", &zarn::ImSyncResponse::default_instance(),
     "1a 04 08 02 78 01", true, "1a 02 08 02"},
    {"unknown group, fixed32 and fixed64 fields", &zarn::BaseResponse::default_instance(),
     "7b 08 01 7c 7d 01 02 03 04 79 01 02 03 04 05 06 07 08 08 03", true, "08 03"},
    {"unknown field of an API message", &ZarnIMSDKUinNotify::default_instance(), "20 01 0a 01 61",
     true, "0a 01 61"},
    {"unknown field of an entity record", &zarnim::Contact::default_instance(), "12 01 7a 78 05",
     true, "12 01 7a"},
    {"ticket scene 2", &zarn::ImGetImTicketRequest::default_instance(), "10 02 0a 00", true,
     "0a 00"},
    {"invalid scene keeps the earlier valid one", &zarn::ImGetImTicketRequest::default_instance(),
     "10 01 10 02", true, "10 01"},
    {"negative scene", &zarn::ImGetPublicAccountQrCodeRequest::default_instance(),
     "0a 00 10 ff ff ff ff ff ff ff ff ff 01", true, "0a 00"},
    {"hang-up type 4", &zarn::ImQuappVoipNotifyHangUpData::default_instance(), "20 04 1a 01 67",
     true, "1a 01 67"},
    {"stray end-group tag", &zarn::BaseResponse::default_instance(), "08 01 0c", false, nullptr},
    {"tag 0", &zarn::BaseResponse::default_instance(), "00", false, nullptr},
    {"truncated string", &zarn::BaseResponse::default_instance(), "12 05 61", false, nullptr},
    {"varint longer than ten bytes", &zarn::BaseResponse::default_instance(),
     "08 ff ff ff ff ff ff ff ff ff ff 01", false, nullptr},
};

// Returns what the runtime logged during the parse.
std::string ExpectParses(const ParseCase& c) {
  SCOPED_TRACE(c.name);
  std::unique_ptr<MessageLite> message(c.prototype->New());
  ProtobufLogCapture log;
  // The checked parse fails when a required field is still missing after all bytes are read, and
  // the runtime then logs a line naming the type.
  EXPECT_EQ(message->ParseFromString(FromHex(c.input_hex)), c.parses);
  if (c.parses) {
    // The checked writer is safe to use here because every case expected to parse is initialised.
    EXPECT_EQ(ToHex(message->SerializeAsString()), c.reserialized_hex);
  }
  // Text is read before log is destroyed, because its destructor clears the shared text.
  return log.Text();
}

TEST(ZarnImProtoTest, RequiredFieldsFailTheParse) {
  for (const auto& c : kRequiredFieldCases) {
    const std::string log = ExpectParses(c);
    if (!c.parses) {
      // The log must contain the outer type's name in double quotes, even for the key buffer cases
      // whose missing field sits inside an item.
      EXPECT_NE(log.find('"' + c.prototype->GetTypeName() + '"'), std::string::npos) << c.name;
      // The bytes themselves are sound: only the required-field check refuses them.
      std::unique_ptr<MessageLite> message(c.prototype->New());
      // A partial parse of the same bytes succeeds, so the input is well-formed and only the
      // required-field check rejects it.
      EXPECT_TRUE(message->ParsePartialFromString(FromHex(c.input_hex))) << c.name;
    }
  }
}

TEST(ZarnImProtoTest, UnknownFieldsAndInvalidEnumValuesAreDropped) {
  // Only the parse result and the rewritten bytes are checked here; the returned log text is
  // ignored.
  for (const auto& c : kDroppingCases) ExpectParses(c);
}

TEST(ZarnImProtoTest, InvalidEnumValueLeavesTheFieldUnset) {
  zarn::ImQuappVoipNotifyHangUpData notice;
  // The value 4 lies outside HangUpType's range of 0 to 3, so the field stays unset and its getter
  // falls back to 0. The group that follows it still parses.
  ASSERT_TRUE(notice.ParseFromString(FromHex("20 04 1a 01 67")));
  EXPECT_FALSE(notice.has_hanguptype());
  EXPECT_EQ(notice.hanguptype(), 0);
  EXPECT_EQ(notice.groupid(), "g");
}

struct EnumCase {
  const char* name;
  bool (*is_valid)(int);
  int min;
  int max;
};

TEST(ZarnImProtoTest, EnumsAcceptExactlyTheirRange) {
  const EnumCase kEnums[] = {
      {"ImTicketScene", zarn::ImTicketScene_IsValid, 0, 1},
      {"HangUpType", zarn::HangUpType_IsValid, 0, 3},
      {"ImCancelType", ImCancelType_IsValid, -1, 15},
      {"BindDeviceType", zarnim::BindDeviceType_IsValid, 1, 2},
  };
  for (const auto& e : kEnums) {
    SCOPED_TRACE(e.name);
    // Each range is probed two values past both ends. For HangUpType that means -2 through 5, with
    // only 0 to 3 accepted. ImCancelType is the one range that starts below zero.
    for (int value = e.min - 2; value <= e.max + 2; ++value) {
      EXPECT_EQ(e.is_valid(value), value >= e.min && value <= e.max) << value;
    }
  }
}

TEST(ZarnImProtoDeathTest, MergingAMessageIntoItselfIsFatal) {
  // The threadsafe style starts a fresh process for each death check, which suits a test binary
  // that may already run other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // This is a regular expression, hence the escaped parentheses.
  const char* kCheck = "CHECK failed: \\(&from\\) != \\(this\\): ";
  zarn::ImModContact wire;
  ImAppMessage api;
  zarnim::Contact entity;
  // There is one self-merge per schema file (the wire, API and entity types), and each must stop
  // the process with the runtime's CHECK message.
  EXPECT_DEATH(wire.MergeFrom(wire), kCheck);
  EXPECT_DEATH(api.MergeFrom(api), kCheck);
  EXPECT_DEATH(entity.MergeFrom(entity), kCheck);
}

TEST(ZarnImProtoTest, CopyingAMessageOntoItselfKeepsIt) {
  zarnim::Contact contact;
  contact.set_zarnimid("z");
  // Unlike MergeFrom above, CopyFrom onto itself returns and leaves the data intact.
  contact.CopyFrom(contact);
  EXPECT_EQ(contact.zarnimid(), "z");
}

// Texts that carry opaque bytes: serialised messages, keys and device ids.
TEST(ZarnImProtoTest, StringFieldsCarryArbitraryBytes) {
  // The bytes include a zero and sequences that are not valid UTF-8. A field that kept only text,
  // or stopped at a zero, would fail the comparisons below.
  const std::string raw("\xff\xfe\x00\xc3\x28\x80", 6);

  ZarnIMSDKUinNotifyBody body;
  body.set_cmdid(4800);
  body.set_body(raw);
  ZarnIMSDKUinNotify notify;
  notify.set_appid("app");
  // A serialised body followed by more raw bytes must travel as one opaque value and come back
  // unchanged, rather than being read as a nested message.
  notify.set_body(body.SerializeAsString() + raw);
  ZarnIMSDKUinNotify notify_back;
  ASSERT_TRUE(notify_back.ParseFromString(notify.SerializeAsString()));
  EXPECT_EQ(notify_back.body(), notify.body());

  ImInitParams params;
  params.set_synckey(raw);
  params.set_maxsynckey(raw + raw);
  ImInitParams params_back;
  ASSERT_TRUE(params_back.ParseFromString(params.SerializeAsString()));
  EXPECT_EQ(params_back.synckey(), raw);
  EXPECT_EQ(params_back.maxsynckey(), raw + raw);

  zarn::ImAuthRequest request;
  request.set_deviceid(raw);
  zarn::ImAuthRequest request_back;
  ASSERT_TRUE(request_back.ParseFromString(request.SerializeAsString()));
  EXPECT_EQ(request_back.deviceid(), raw);
}

// Entity records are handed to the application and stored as bytes, so a full record must come
// back field for field.
TEST(ZarnImProtoTest, EntityRecordsSurviveStorageAsBytes) {
  // This mixes a multi-byte UTF-8 sequence with a byte no UTF-8 text contains and a zero.
  const std::string raw("\xe4\xbd\xa0\xff\x00", 5);
  // Each record has its required fields set, so the checked writer and parser are used for all of
  // them.
  const MessageFactory kRecords[] = {
      Make<zarnim::Contact>([&](auto& m) {
        m.set_contactid(1);
        m.set_zarnimid("z");
        m.set_nickname(raw);
        m.set_type(4);
        m.set_remark("r");
        m.set_bigheadimg("bh");
        m.set_smallheadimg("sh");
        m.set_source(8);
        m.set_nicknamepyinit("np");
        m.set_nicknamequanpin("nq");
        m.set_remarkpyinit("rp");
        m.set_remarkquanpin("rq");
        m.set_antispamticket("at");
        m.set_sex(14);
      }),
      Make<zarnim::VerifyUserRequestData>([&](auto& m) {
        m.set_zarnimid("z");
        m.set_verifyuserticket(raw);
        m.set_antispamticket("a");
        m.set_nickname("n");
        m.set_friendflag(5);
        m.set_scene(6);
        m.set_opcode(7);
        m.set_content("c");
        m.set_smallheadimgurl("s");
        m.set_bigheadimgurl("b");
      }),
      Make<zarnim::UserProfileInfo>([&](auto& m) {
        m.set_zarnimid("z");
        // UINT64_MAX needs the longest varint, ten bytes.
        m.set_uin(UINT64_MAX);
        m.set_nickname(raw);
        m.set_sex("s");
        m.set_province("p");
        m.set_city("c");
        m.set_smallheadurl("su");
        m.set_bigheadurl("bu");
        m.set_qrcodepath("q");
      }),
      Make<zarnim::ComplexMessageContent>([&](auto& m) {
        m.set_fileid("f");
        m.set_size(2);
        m.set_md5("m");
        m.set_height(4);
        m.set_width(5);
        m.set_thumbfileid("t");
        m.set_thumbheight(7);
        m.set_thumbwidth(8);
        m.set_aeskey(raw);
        m.set_videolen(10);
        m.set_content("c");
      }),
      Make<zarnim::ParsedImAppMessage>([&](auto& m) {
        m.set_fromzarnimid("f");
        m.set_msgid(2);
        m.set_createtime(3);
        m.set_content(raw);
        m.set_mediatype(5);
      }),
  };
  for (const auto& build : kRecords) {
    const std::unique_ptr<MessageLite> record = build();
    SCOPED_TRACE(record->GetTypeName());
    const std::string stored = record->SerializeAsString();
    std::unique_ptr<MessageLite> loaded(record->New());
    ASSERT_TRUE(loaded->ParseFromString(stored));
    // Comparing bytes rather than single fields means any field lost or altered in the round trip
    // shows up as a difference.
    EXPECT_EQ(loaded->SerializeAsString(), stored);
  }
}

TEST(ZarnImProtoTest, EntityRecordsKeepPresenceThroughBytes) {
  zarnim::UserProfileInfo profile;
  profile.set_zarnimid("z");
  profile.set_uin(1);
  profile.set_nickname("");
  profile.set_smallheadurl("");
  profile.set_bigheadurl("");
  zarnim::UserProfileInfo profile_back;
  ASSERT_TRUE(profile_back.ParseFromString(profile.SerializeAsString()));
  // Empty strings that were set explicitly come back present, while fields never set stay absent
  // after the round trip.
  EXPECT_TRUE(profile_back.has_nickname());
  EXPECT_TRUE(profile_back.has_bigheadurl());
  EXPECT_FALSE(profile_back.has_sex());
  EXPECT_FALSE(profile_back.has_qrcodepath());

  zarnim::Contact from_command;
  from_command.set_zarnimid("z");
  zarnim::Contact from_command_back;
  ASSERT_TRUE(from_command_back.ParseFromString(from_command.SerializeAsString()));
  // contactid was never set, so it comes back absent rather than as a present zero.
  EXPECT_FALSE(from_command_back.has_contactid());

  // The record reported with a deletion has no IM id: only a partial parse takes it.
  const std::string deleted = zarnim::Contact().SerializePartialAsString();
  zarnim::Contact deleted_back;
  // The checked parse below is refused and logged; the capture keeps that line off stderr.
  ProtobufLogCapture log;
  EXPECT_FALSE(deleted_back.ParseFromString(deleted));
  // The partial parse of the same empty bytes succeeds and leaves the record without an IM id.
  EXPECT_TRUE(deleted_back.ParsePartialFromString(deleted));
  EXPECT_FALSE(deleted_back.has_zarnimid());
}

}  // namespace
