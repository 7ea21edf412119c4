/*
 * Pins the wire format of the generated lite messages, first with compile-time checks of field
 * numbers and enum bounds, then with table-driven tests that run each case through the MessageLite
 * interface. Golden cases build a message with a lambda, and its bytes must equal a hex literal,
 * parse back and reserialise identically. Other tables cover each type's name and empty encoding,
 * dropping of unknown fields and out-of-set enum values, required-field checks, malformed input,
 * merge rules, defaults and swap. The last test covers the fatal check on merging a message into
 * itself.
 */
#include <google/protobuf/message_lite.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/hex.h"
#include "zarn_dev.pb.h"
#include "zarn_dev_api.pb.h"

namespace {

using google::protobuf::MessageLite;
using zarn_test::FromHex;
using zarn_test::ToHex;

// The field numbers that are easy to get wrong: look-alike names, gaps and out-of-order fields.
static_assert(zarndev::BaseRequest::kDeviceIDFieldNumber == 2);
// A renumbered field here fails the build instead of a test. Tags in the golden cases follow from
// these numbers as (field << 3) | wire type, so field 2 length-delimited gives 0x12.
static_assert(zarndev::BaseAuthRequest::kAutoAuthKeyFieldNumber == 1);
static_assert(zarndev::ZarnDevBindIotDeviceRequest::kGenSKeyCliRdmKeyFieldNumber == 3);
static_assert(zarndev::ZarnDevBindIotDeviceResponse::kAcctSectResponseFieldNumber == 5);
static_assert(zarndev::EcdhAesResponse::kSvrCredentialTypeFieldNumber == 4);
static_assert(zarndev::NetworkControl::kNoopIntervalTimeFieldNumber == 7);
static_assert(zarndev::BuiltinIPList::kSeqFieldNumber == 5);
static_assert(zarndev::BuiltinIPList::kLongConnectIPListFieldNumber == 3);
static_assert(zarndev::ZarnDevInitRequest::kMaxSynckeyFieldNumber == 4);
// Request and response keep the max sync key under different numbers: 4 in the request gives tag
// 0x22 and 3 in the response gives 0x1A, as the two max sync key golden cases show.
static_assert(zarndev::ZarnDevInitResponse::kMaxSynckeyFieldNumber == 3);
static_assert(zarndev::ZarnDevInitResponse::kCmdListFieldNumber == 6);
static_assert(zarndev::ModUserInfo::kSmallHeadImgUrlFieldNumber == 3);
static_assert(zarndev::ModUserImg::kSmallHeadImgUrlFieldNumber == 6);
// Fields from 16 up need a two-byte tag: (16 << 3) | 2 = 130 is written 82 01, and 17 gives 138,
// written 8A 01.
static_assert(zarndev::ModContact::kDescWordingIdFieldNumber == 16);
static_assert(zarndev::ModContact::kExportIdFieldNumber == 17);
// ZarnDevGetQRCodeResponse and ZarnDevGetQrCodeResponse are distinct types whose names differ only
// in letter case, and each is checked under its own name.
static_assert(zarndev::ZarnDevGetQRCodeResponse::kQRCodeFieldNumber == 2);
static_assert(zarndev::ZarnDevGetQRCodeResponse::kStyleFieldNumber == 5);
static_assert(zarndev::ZarnDevGetQrCodeResponse::kQrcodeFieldNumber == 2);
static_assert(zarndev::ZarnDevGetQrCodeRequest::kBaserequestFieldNumber == 1);
static_assert(zarndev::ZarnDevUploadHDHeadImgRequest::kBaseRequestFieldNumber == 1);
static_assert(zarndev::ZarnDevUploadHDHeadImgRequest::kHeadImgTypeFieldNumber == 4);
static_assert(zarndev::ZarnDevUploadFileRequest::kFileTypeFieldNumber == 2);
static_assert(zarndev::ZarnDevGetThingTicketResponse::kBaseresponseFieldNumber == 1);
static_assert(zarndev::ZarnDevSendVideoRequest::kVideoURIFieldNumber == 2);
static_assert(zarndev::MsgVideo::kVideoUriFieldNumber == 1);
static_assert(zarndev::ZarnDevCreateRoomRequest::kBinderZarnIdFieldNumber == 2);
static_assert(zarndev::ZarnDevJoinRoomRequest::kBaseReqFieldNumber == 1);
static_assert(zarndev::ZarnDevJoinRoomResponse::kBaseRespFieldNumber == 1);
static_assert(zarndev::ZarnDevGetContactResponse::kRetFieldNumber == 2);
// Types outside the zarndev package, whose full type names in the type-name table carry no prefix.
static_assert(ZarnDevInitParameter::kStartConfFieldNumber == 1);
static_assert(ZarnDevInitParameter::kZarnProductIdFieldNumber == 2);
static_assert(ZarnDevInitParameter::kDeviceSignatureFieldNumber == 9);
static_assert(ZarnDevRequest::kCmdidFieldNumber == 1);
static_assert(ZarnDevRequest::kCryptoAlgoFieldNumber == 3);
static_assert(ZarnDevRequest::kBodyFieldNumber == 5);
static_assert(SessionInfo::kExportIdFieldNumber == 7);
static_assert(ZarnDevApiInitResponse::kCmdListFieldNumber == 5);
static_assert(ZarnDevApiInitResponse::kRatioFieldNumber == 6);
static_assert(ZarnDevApiSyncParams::kCurSynckeyFieldNumber == 3);
static_assert(ZarnDevApiGetTicketResp::kExpiredTimeFieldNumber == 2);
static_assert(ZarnDevApiGetPublicAccountQrcodeResp::kExpiresTimeFieldNumber == 2);

// The valid sets of the four enums, as their generated bounds show them.
static_assert(zarndev::SvrCredentialType_MIN == 1 && zarndev::SvrCredentialType_MAX == 2);
// Credential types start at 1 and scenes at 0. So in the enum test an unset credential reads 1
// while an unset scene reads 0, and a scene of 0 is kept where a credential of 0 is dropped.
static_assert(zarndev::ThingTicketScene_MIN == 0 && zarndev::ThingTicketScene_MAX == 1);
static_assert(enZarnDevState_MIN == 0 && enZarnDevState_MAX == 4);
// The cancel types reach down to -1, below All = 0. The three named values are pinned because
// their numbers are not consecutive.
static_assert(ZarnDevCancelType_MIN == -1 && ZarnDevCancelType_MAX == 11);
static_assert(ZarnDevCancelType_All == 0 && ZarnDevCancelType_Login == 1 &&
              ZarnDevCancelType_Logout == 5);

using Builder = std::function<std::unique_ptr<MessageLite>()>;

// A builder of one message of type M, filled by `fill` (a lambda taking M*).
template <typename M, typename Fill>
Builder Make(Fill fill) {
  // The lambda keeps its own copy of fill, so one builder can run any number of times. Each call
  // gives a fresh message, returned as a MessageLite pointer.
  return [fill]() -> std::unique_ptr<MessageLite> {
    auto message = std::make_unique<M>();
    fill(message.get());
    return message;
  };
}

// One golden case: a name shown in failures, a builder, and the exact expected encoding as spaced
// hex bytes.
struct GoldenCase {
  const char* name;
  Builder build;
  const char* hex;
};

// Built once, on the first call, and kept for the life of the process. The builders run only when
// a test calls them.
const std::vector<GoldenCase>& GoldenCases() {
  static const std::vector<GoldenCase> cases = {
      // Shared conventions.
      {"empty message", Make<zarndev::BaseRequest>([](auto*) {}), ""},
      {"field set to its default is written",
       Make<zarndev::BaseRequest>([](auto* m) { m->set_uin(0); }), "08 00"},
      // Login messages.
      {"logout request with full header", Make<zarndev::ZarnDevLogoutRequest>([](auto* m) {
         // BaseRequest nests as field 1 of the logout request, written 0A and then its length 12.
         // The 12 bytes are 08 01 (2), 12 02 61 62 (4), and 18 with a five-byte varint (6).
         m->mutable_baserequest()->set_uin(1);
         m->mutable_baserequest()->set_deviceid("ab");
         // The 7-bit groups of 637927424, from the low end, are 0, 0, 0x18, 0x30 and 2. Every
         // group but the last gets 0x80 added, giving 80 80 98 B0 02.
         m->mutable_baserequest()->set_clientversion(637927424);
       }),
       "0A 0C 08 01 12 02 61 62 18 80 80 98 B0 02"},
      {"logout request with empty header",
       Make<zarndev::ZarnDevLogoutRequest>([](auto* m) { m->mutable_baserequest(); }), "0A 00"},
      {"negative int32 takes ten bytes",
       Make<zarndev::BaseResponse>([](auto* m) { m->set_ret(-1); }),
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"empty auto-auth key is still written", Make<zarndev::ZarnDevAutoAuthRequest>([](auto* m) {
         // Setting the empty key marks it present, so both levels are written: field 2 of the
         // request holds two bytes, 0A 00, which is field 1 with length zero.
         m->mutable_baseauthrequest()->set_autoauthkey("");
       }),
       "12 02 0A 00"},
      // Start, session and raw request types.
      {"session reset record", Make<SessionInfo>([](auto* m) {
         // Every field set to an empty or zero value still appears, one per field number from 1 to
         // 7, because presence and not value decides what is written.
         m->set_genskeyclirdmkey("");
         m->set_genskeysvrrdmkey("");
         m->set_autoauthclienckey("");
         m->set_serverid("");
         m->set_cookie("");
         // uin is field 6, a varint, so its tag is 0x30. The session uin 300 case writes 300 as AC
         // 02: the low seven bits, 44, plus 0x80, then 300 >> 7 = 2.
         m->set_uin(0);
         m->set_exportid("");
       }),
       "0A 00 12 00 1A 00 22 00 2A 00 30 00 3A 00"},
      {"session uin 300", Make<SessionInfo>([](auto* m) { m->set_uin(300); }), "30 AC 02"},
      {"session largest uin",
       Make<SessionInfo>([](auto* m) { m->set_uin(18446744073709551615ull); }),
       "30 FF FF FF FF FF FF FF FF FF 01"},
      {"start config with file dir", Make<StartConfig>([](auto* m) { m->set_filedir("/d"); }),
       "0A 02 2F 64"},
      {"init parameter holding a start config", Make<ZarnDevInitParameter>([](auto* m) {
         // start_conf is a bytes field holding a serialised StartConfig, so the inner four bytes
         // appear wrapped as 0A 04 around them.
         StartConfig config;
         config.set_filedir("/d");
         m->set_start_conf(config.SerializeAsString());
       }),
       "0A 04 0A 02 2F 64"},
      {"start config with debug net 0", Make<StartConfig>([](auto* m) {
         m->set_filedir("/d");
         // A debug net of 0 is present and written as 10 00. The next case carries these six
         // bytes, zero byte included, through start_conf with length 06.
         m->set_debugnet(0);
       }),
       "0A 02 2F 64 10 00"},
      {"init parameter holding a start config with a zero byte",
       Make<ZarnDevInitParameter>([](auto* m) { m->set_start_conf(FromHex("0A 02 2F 64 10 00")); }),
       "0A 06 0A 02 2F 64 10 00"},
      {"negative product id",
       Make<ZarnDevInitParameter>([](auto* m) { m->set_zarn_product_id(-1); }),
       "10 FF FF FF FF FF FF FF FF FF 01"},
      {"largest signature timestamp",
       Make<ZarnDevInitParameter>([](auto* m) { m->set_device_signature_timestamp(4294967295u); }),
       "40 FF FF FF FF 0F"},
      {"raw request", Make<ZarnDevRequest>([](auto* m) {
         // Field 5 takes tag 0x2A. Fields 2 to 4 are absent and take no bytes.
         m->set_cmdid(1);
         m->set_body("ab");
       }),
       "08 01 2A 02 61 62"},
      {"raw request with net type", Make<ZarnDevRequest>([](auto* m) {
         m->set_cmdid(1);
         // Net type is field 4, tag 0x20, and lands between the command id and the body.
         m->set_nettype(1);
         m->set_body("ab");
       }),
       "08 01 20 01 2A 02 61 62"},
      {"response without bytes", Make<ZarnDevResponse>([](auto* m) { m->set_body("", 0); }),
       "0A 00"},
      {"auth params with app id", Make<ZarnDevAuthParams>([](auto* m) { m->set_appid("a"); }),
       "0A 01 61"},
      // API parameter and result types.
      {"api init response with two commands", Make<ZarnDevApiInitResponse>([](auto* m) {
         // Each add_cmdlist call adds a separate field 5 element. The first holds only the command
         // id (08 07) and the second only the buffer as field 2 (12 01 78). The unset fields of
         // either are not written.
         m->add_cmdlist()->set_cmdid(7);
         m->add_cmdlist()->set_cmdbuf("x");
       }),
       "2A 02 08 07 2A 03 12 01 78"},
      {"api sync response", Make<ZarnDevApiSyncResponse>([](auto* m) {
         m->set_continueflag(1);
         m->add_cmdlist()->set_cmdid(7);
         // Continue flag, command list and key buffer are fields 1, 2 and 3, with tags 08, 12 and
         // 1A.
         m->set_keybuf(FromHex("01"));
       }),
       "08 01 12 02 08 07 1A 01 01"},
      {"api command id -1", Make<ZarnDevApiCmdItem>([](auto* m) { m->set_cmdid(-1); }),
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"message command id above 32 bits",
       Make<ZarnDevMessage>([](auto* m) { m->set_cmdid(4294967296ull); }), "08 80 80 80 80 10"},
      {"api key item", Make<ZarnDevApiKeyItem>([](auto* m) {
         m->set_key(1);
         // Key and value are both required for this type, so this is the smallest item that passes
         // the checked parse.
         m->set_val(2);
       }),
       "08 01 10 02"},
      {"api key buffer", Make<ZarnDevApiKeyBuffer>([](auto* m) {
         // The item nests as field 1 of the buffer, length 4, holding the same four bytes as the
         // key item case.
         auto* item = m->add_items();
         item->set_key(1);
         item->set_val(2);
       }),
       "0A 04 08 01 10 02"},
      // Profile, init and sync messages.
      {"init request max sync key is field 4",
       Make<zarndev::ZarnDevInitRequest>([](auto* m) { m->set_maxsynckey(FromHex("01 02")); }),
       "22 02 01 02"},
      {"init response max sync key is field 3",
       Make<zarndev::ZarnDevInitResponse>([](auto* m) { m->set_maxsynckey(FromHex("01 02")); }),
       "1A 02 01 02"},
      {"command id -1", Make<zarndev::CmdItem>([](auto* m) { m->set_cmdid(-1); }),
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"contact export id takes a two-byte tag",
       Make<zarndev::ModContact>([](auto* m) { m->set_exportid("a"); }), "8A 01 01 61"},
      {"contact wording id takes a two-byte tag",
       Make<zarndev::ModContact>([](auto* m) { m->set_descwordingid("a"); }), "82 01 01 61"},
      {"profile response with empty user info",
       Make<zarndev::ZarnDevGetProfileResponse>([](auto* m) { m->mutable_userinfo(); }), "12 00"},
      // Secure envelope and network configuration.
      {"credential type 2", Make<zarndev::EcdhAesResponse>([](auto* m) {
         // Value 2 is inside the set 1 to 2, so it is written as field 4, tag 0x20.
         m->set_svrcredentialtype(zarndev::SvrCredentialType_Value2);
       }),
       "20 02"},
      {"network section with empty host list",
       Make<zarndev::NetworkSectResp>([](auto* m) { m->mutable_newhostlist(); }), "0A 00"},
      {"host list count is not derived from the list", Make<zarndev::HostList>([](auto* m) {
         // count is its own field and is not kept in step with the list. 5 is written though only
         // two elements follow, the second empty as 12 00.
         m->set_count(5);
         m->add_list()->set_origin("a");
         m->add_list();
       }),
       "08 05 12 03 0A 01 61 12 00"},
      {"builtin ip list writes seq last", Make<zarndev::BuiltinIPList>([](auto* m) {
         // seq is set first but written last, because serialisation goes in field-number order: 3
         // (1A), 4 (22), then 5 (28).
         m->set_seq(7);
         m->add_longconnectiplist()->set_type(1);
         m->add_shortconnectiplist()->set_type(2);
       }),
       "1A 02 08 01 22 02 08 02 28 07"},
      {"negative priority", Make<zarndev::Host>([](auto* m) { m->set_priority(-1); }),
       "18 FF FF FF FF FF FF FF FF FF 01"},
      {"negative typing interval",
       Make<zarndev::NetworkControl>([](auto* m) { m->set_typinginterval(-1); }),
       "28 FF FF FF FF FF FF FF FF FF 01"},
      {"negative noop interval time is field 7",
       Make<zarndev::NetworkControl>([](auto* m) { m->set_noopintervaltime(-1); }),
       "38 FF FF FF FF FF FF FF FF FF 01"},
      // Contact, friend and operation-log messages.
      {"QRCode response style is field 5",
       Make<zarndev::ZarnDevGetQRCodeResponse>([](auto* m) { m->set_style(1); }), "28 01"},
      {"oplog buffer of arbitrary bytes",
       Make<zarndev::ZarnDevOplogRequest>([](auto* m) { m->set_buf(FromHex("00 FF 0A")); }),
       "1A 03 00 FF 0A"},
      {"contact response negative own ret",
       Make<zarndev::ZarnDevGetContactResponse>([](auto* m) { m->set_ret(-1); }),
       "10 FF FF FF FF FF FF FF FF FF 01"},
      {"empty nickname that is set",
       Make<zarndev::ModNickNameOplog>([](auto* m) { m->set_newnickname(""); }), "0A 00"},
      // Message sending and content.
      {"text content", Make<zarndev::MsgText>([](auto* m) { m->set_content("abc"); }),
       "0A 03 61 62 63"},
      {"send response with only a message id",
       Make<zarndev::ZarnDevSendTextResponse>([](auto* m) { m->set_msgid(1); }), "10 01"},
      {"image request with empty hd image",
       Make<zarndev::ZarnDevSendImageRequest>([](auto* m) { m->mutable_hdimg(); }), "22 00"},
      {"uri size 300", Make<zarndev::MsgURI>([](auto* m) { m->set_size(300); }), "10 AC 02"},
      {"largest create time", Make<zarndev::ZarnDevSendMsgBaseRequest>([](auto* m) {
         // The largest uint64 takes ten bytes. Nine groups of seven bits cover 63 of its 64 bits,
         // and the tenth byte holds the last bit as 01.
         m->set_createtime(18446744073709551615ull);
       }),
       "18 FF FF FF FF FF FF FF FF FF 01"},
      // File, avatar and QR code messages.
      {"Qr code request with empty header",
       Make<zarndev::ZarnDevGetQrCodeRequest>([](auto* m) { m->mutable_baserequest(); }), "0A 00"},
      {"head picture response with ret 0",
       Make<zarndev::ZarnDevRefreshHeadPicResponse>(
           [](auto* m) { m->mutable_baseresponse()->set_ret(0); }),
       "0A 02 08 00"},
      {"Qr code response without its required header",
       Make<zarndev::ZarnDevGetQrCodeResponse>([](auto* m) { m->set_qrcode("AB"); }),
       "12 02 41 42"},
      {"upload with empty header and total length",
       Make<zarndev::ZarnDevUploadFileRequest>([](auto* m) {
         m->mutable_baserequest();
         // 1000 is field 3: its low seven bits, 104, plus 0x80 make E8, then 1000 >> 7 = 7. The
         // empty header comes first because it is field 1.
         m->set_totallen(1000);
       }),
       "0A 00 18 E8 07"},
      {"image hash string holds any bytes",
       Make<zarndev::ZarnDevUploadHDHeadImgRequest>(
           [](auto* m) { m->set_imghash(FromHex("FF 00")); }),
       "32 02 FF 00"},
      // Ticket, voice call and push messages.
      {"public account Qr code response with empty header",
       Make<zarndev::ZarnDevGetPublicAccountQrCodeResponse>(
           [](auto* m) { m->mutable_baseresponse(); }),
       "0A 00"},
      {"public account Qr code of zero bytes",
       Make<zarndev::ZarnDevGetPublicAccountQrCodeResponse>([](auto* m) {
         m->mutable_baseresponse();
         // The two zero bytes of QR code stay as bytes, written 12 02 00 00 after the empty header
         // that the type requires.
         m->set_qrcode(FromHex("00 00"));
       }),
       "0A 00 12 02 00 00"},
      {"ticket scene 1", Make<zarndev::ZarnDevGetThingTicketRequest>([](auto* m) {
         // Scene 1 is written as field 2, tag 0x10.
         m->set_scene(zarndev::ThingTicketScene_Value1);
       }),
       "10 01"},
      {"notify selector 300", Make<zarndev::ZarnDevNotify>([](auto* m) { m->set_selector(300); }),
       "08 AC 02"},
      {"room notice open id",
       Make<zarndev::QuappVoipNotifyData>([](auto* m) { m->set_fromopenid("abc"); }),
       "1A 03 61 62 63"},
      {"voip response largest uin",
       Make<zarndev::ZarnDevVoipResp>([](auto* m) { m->set_uin(18446744073709551615ull); }),
       "10 FF FF FF FF FF FF FF FF FF 01"},
  };
  return cases;
}

// Each golden case must serialise to its bytes, report the same size, and parse back to the same
// bytes. Its checked parse must succeed exactly when the built message is complete.
TEST(ZarnDevProtoTest, GoldenBytesEncodeAndParseBack) {
  for (const auto& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    // A fresh message per case, so no state passes from one case to the next.
    const std::unique_ptr<MessageLite> built = c.build();
    const std::string want = FromHex(c.hex);
    EXPECT_EQ(ToHex(built->SerializePartialAsString()), ToHex(want));
    // The computed size is checked apart from the bytes, so a size that disagrees with the written
    // length fails even when the bytes match.
    EXPECT_EQ(built->ByteSizeLong(), want.size());
    // The packaged runtime's SerializeAsString refuses a message with a required field unset
    // (a fatal check); the partial form writes what the message holds, which is the format.
    if (built->IsInitialized()) {
      // Only complete messages take the checked form, which must give the same bytes as the
      // partial one.
      EXPECT_EQ(ToHex(built->SerializeAsString()), ToHex(want));
    }

    // The bytes restore every presence bit: serialising the parsed copy gives them back.
    std::unique_ptr<MessageLite> parsed(built->New());
    // The partial parse lets cases that lack a required field, such as the Qr code response
    // without its header, still parse.
    ASSERT_TRUE(parsed->ParsePartialFromString(want));
    // Reserialising gives the same bytes only if presence came back too. A uin of 0 set on purpose
    // must be written again as 08 00.
    EXPECT_EQ(ToHex(parsed->SerializePartialAsString()), ToHex(want));
    std::unique_ptr<MessageLite> checked(built->New());
    // The checked parse succeeds exactly when the built message had every required field.
    EXPECT_EQ(checked->ParseFromArray(want.data(), static_cast<int>(want.size())),
              built->IsInitialized());
  }
}

// start_conf carries the serialised StartConfig as opaque bytes. The outer parse keeps all six,
// and a second parse of those bytes recovers the inner fields.
TEST(ZarnDevProtoTest, StartConfBytesPassUnchanged) {
  ZarnDevInitParameter param;
  ASSERT_TRUE(param.ParseFromString(FromHex("0A 06 0A 02 2F 64 10 00")));
  ASSERT_EQ(param.start_conf().size(), 6u);
  StartConfig config;
  ASSERT_TRUE(config.ParseFromString(param.start_conf()));
  EXPECT_EQ(config.filedir(), "/d");
  // The trailing 10 00 is debugnet 0, present though it equals zero.
  EXPECT_TRUE(config.has_debugnet());
  EXPECT_FALSE(config.has_debugip());
  // 0A 05 declares five bytes of file dir but only one follows, so the parse fails.
  EXPECT_FALSE(config.ParseFromString(FromHex("0A 05 2F")));
}

// A message prototype, its expected full type name, and whether the type has a required field,
// which decides whether an empty instance counts as complete.
struct TypeNameCase {
  const MessageLite* prototype;
  const char* name;
  bool has_required_field;
};

// Built once on the first call. The prototypes are the generated default instances, and the cases
// only read them.
const std::vector<TypeNameCase>& TypeNameCases() {
  static const std::vector<TypeNameCase> cases = {
      {&zarndev::EcdhKey::default_instance(), "zarndev.EcdhKey", false},
      {&zarndev::EcdhAesRequest::default_instance(), "zarndev.EcdhAesRequest", false},
      {&zarndev::AesRawReqWithCliEncryptKey::default_instance(),
       "zarndev.AesRawReqWithCliEncryptKey", false},
      {&zarndev::HybridEcdhAesRequest::default_instance(), "zarndev.HybridEcdhAesRequest", false},
      {&zarndev::AesRawResp::default_instance(), "zarndev.AesRawResp", false},
      {&zarndev::EcdhAesResponse::default_instance(), "zarndev.EcdhAesResponse", false},
      {&zarndev::Host::default_instance(), "zarndev.Host", false},
      {&zarndev::HostList::default_instance(), "zarndev.HostList", false},
      {&zarndev::NetworkControl::default_instance(), "zarndev.NetworkControl", false},
      {&zarndev::BuiltinIP::default_instance(), "zarndev.BuiltinIP", false},
      {&zarndev::BuiltinIPList::default_instance(), "zarndev.BuiltinIPList", false},
      {&zarndev::NetworkSectResp::default_instance(), "zarndev.NetworkSectResp", false},
      {&zarndev::BaseRequest::default_instance(), "zarndev.BaseRequest", false},
      {&zarndev::BaseResponse::default_instance(), "zarndev.BaseResponse", false},
      {&zarndev::StyleKeyVal::default_instance(), "zarndev.StyleKeyVal", false},
      {&zarndev::ShowStyleKey::default_instance(), "zarndev.ShowStyleKey", false},
      {&zarndev::AuthSectResponse::default_instance(), "zarndev.AuthSectResponse", false},
      {&zarndev::ThirdSessionInfo::default_instance(), "zarndev.ThirdSessionInfo", false},
      {&zarndev::IotDeviceAuthInfo::default_instance(), "zarndev.IotDeviceAuthInfo", false},
      {&zarndev::ZarnDevBindIotDeviceRequest::default_instance(),
       "zarndev.ZarnDevBindIotDeviceRequest", false},
      {&zarndev::ZarnDevBindIotDeviceResponse::default_instance(),
       "zarndev.ZarnDevBindIotDeviceResponse", false},
      {&zarndev::ZarnDevUploadFileRequest::default_instance(), "zarndev.ZarnDevUploadFileRequest",
       true},
      {&zarndev::ZarnDevUploadFileResponse::default_instance(), "zarndev.ZarnDevUploadFileResponse",
       true},
      {&zarndev::ZarnDevRefreshHeadPicRequest::default_instance(),
       "zarndev.ZarnDevRefreshHeadPicRequest", true},
      {&zarndev::ZarnDevRefreshHeadPicResponse::default_instance(),
       "zarndev.ZarnDevRefreshHeadPicResponse", true},
      {&zarndev::ZarnDevGetQrCodeRequest::default_instance(), "zarndev.ZarnDevGetQrCodeRequest",
       true},
      {&zarndev::ZarnDevGetQrCodeResponse::default_instance(), "zarndev.ZarnDevGetQrCodeResponse",
       true},
      {&zarndev::BaseAuthRequest::default_instance(), "zarndev.BaseAuthRequest", false},
      {&zarndev::UnifyAuthResponse::default_instance(), "zarndev.UnifyAuthResponse", false},
      {&zarndev::ZarnDevManualAuthRequest::default_instance(), "zarndev.ZarnDevManualAuthRequest",
       false},
      {&zarndev::ZarnDevManualAuthResponse::default_instance(), "zarndev.ZarnDevManualAuthResponse",
       false},
      {&zarndev::ZarnDevAutoAuthRequest::default_instance(), "zarndev.ZarnDevAutoAuthRequest",
       false},
      {&zarndev::AcctSectResponse::default_instance(), "zarndev.AcctSectResponse", false},
      {&zarndev::ZarnDevAutoAuthResponse::default_instance(), "zarndev.ZarnDevAutoAuthResponse",
       false},
      {&zarndev::ZarnDevLogoutRequest::default_instance(), "zarndev.ZarnDevLogoutRequest", false},
      {&zarndev::ZarnDevLogoutResponse::default_instance(), "zarndev.ZarnDevLogoutResponse", false},
      {&zarndev::ModUserInfo::default_instance(), "zarndev.ModUserInfo", false},
      {&zarndev::ZarnDevGetProfileRequest::default_instance(), "zarndev.ZarnDevGetProfileRequest",
       false},
      {&zarndev::ZarnDevGetProfileResponse::default_instance(), "zarndev.ZarnDevGetProfileResponse",
       false},
      {&zarndev::CmdItem::default_instance(), "zarndev.CmdItem", false},
      {&zarndev::CmdList::default_instance(), "zarndev.CmdList", false},
      {&zarndev::ZarnDevInitRequest::default_instance(), "zarndev.ZarnDevInitRequest", false},
      {&zarndev::ZarnDevInitResponse::default_instance(), "zarndev.ZarnDevInitResponse", false},
      {&zarndev::KeyItem::default_instance(), "zarndev.KeyItem", true},
      {&zarndev::KeyBuffer::default_instance(), "zarndev.KeyBuffer", false},
      {&zarndev::ZarnDevSyncRequest::default_instance(), "zarndev.ZarnDevSyncRequest", false},
      {&zarndev::ZarnDevSyncResponse::default_instance(), "zarndev.ZarnDevSyncResponse", false},
      {&zarndev::ZarnDevOplogRequest::default_instance(), "zarndev.ZarnDevOplogRequest", false},
      {&zarndev::ZarnDevOplogResponse::default_instance(), "zarndev.ZarnDevOplogResponse", false},
      {&zarndev::ZarnDevGetQRCodeRequest::default_instance(), "zarndev.ZarnDevGetQRCodeRequest",
       false},
      {&zarndev::ZarnDevGetQRCodeResponse::default_instance(), "zarndev.ZarnDevGetQRCodeResponse",
       false},
      {&zarndev::ZarnDevAddContactRequest::default_instance(), "zarndev.ZarnDevAddContactRequest",
       false},
      {&zarndev::ZarnDevAddContactResponse::default_instance(), "zarndev.ZarnDevAddContactResponse",
       false},
      {&zarndev::ZarnDevSendFriendRequestRequest::default_instance(),
       "zarndev.ZarnDevSendFriendRequestRequest", false},
      {&zarndev::ZarnDevSendFriendRequestResponse::default_instance(),
       "zarndev.ZarnDevSendFriendRequestResponse", false},
      {&zarndev::ZarnDevAcceptFriendRequestRequest::default_instance(),
       "zarndev.ZarnDevAcceptFriendRequestRequest", false},
      {&zarndev::ZarnDevAcceptFriendRequestResponse::default_instance(),
       "zarndev.ZarnDevAcceptFriendRequestResponse", false},
      {&zarndev::ZarnDevUploadHDHeadImgRequest::default_instance(),
       "zarndev.ZarnDevUploadHDHeadImgRequest", false},
      {&zarndev::ZarnDevUploadHDHeadImgResponse::default_instance(),
       "zarndev.ZarnDevUploadHDHeadImgResponse", false},
      {&zarndev::ZarnDevGetContactRequest::default_instance(), "zarndev.ZarnDevGetContactRequest",
       false},
      {&zarndev::ZarnDevGetContactResponse::default_instance(), "zarndev.ZarnDevGetContactResponse",
       false},
      {&zarndev::ModUserImg::default_instance(), "zarndev.ModUserImg", false},
      {&zarndev::DelContactCmd::default_instance(), "zarndev.DelContactCmd", false},
      {&zarndev::ZarnDevGetThingTicketRequest::default_instance(),
       "zarndev.ZarnDevGetThingTicketRequest", false},
      {&zarndev::ZarnDevGetThingTicketResponse::default_instance(),
       "zarndev.ZarnDevGetThingTicketResponse", true},
      {&zarndev::ZarnDevGetPublicAccountQrCodeRequest::default_instance(),
       "zarndev.ZarnDevGetPublicAccountQrCodeRequest", true},
      {&zarndev::ZarnDevGetPublicAccountQrCodeResponse::default_instance(),
       "zarndev.ZarnDevGetPublicAccountQrCodeResponse", true},
      {&zarndev::ZarnDevVoipReq::default_instance(), "zarndev.ZarnDevVoipReq", false},
      {&zarndev::ZarnDevVoipResp::default_instance(), "zarndev.ZarnDevVoipResp", false},
      {&zarndev::ZarnDevNotify::default_instance(), "zarndev.ZarnDevNotify", false},
      {&zarndev::ZarnDevVoipNotifyData::default_instance(), "zarndev.ZarnDevVoipNotifyData", false},
      {&zarndev::ModContactTopOplog::default_instance(), "zarndev.ModContactTopOplog", false},
      {&zarndev::ModContactBlackListOplog::default_instance(), "zarndev.ModContactBlackListOplog",
       false},
      {&zarndev::ModContactMuteOplog::default_instance(), "zarndev.ModContactMuteOplog", false},
      {&zarndev::ModContactRemarkOplog::default_instance(), "zarndev.ModContactRemarkOplog", false},
      {&zarndev::DelContactOplog::default_instance(), "zarndev.DelContactOplog", false},
      {&zarndev::ModContactFavorOplog::default_instance(), "zarndev.ModContactFavorOplog", false},
      {&zarndev::ModNickNameOplog::default_instance(), "zarndev.ModNickNameOplog", false},
      {&zarndev::AddMsgCmd::default_instance(), "zarndev.AddMsgCmd", false},
      {&zarndev::TpContactCustomInfo::default_instance(), "zarndev.TpContactCustomInfo", false},
      {&zarndev::ModContact::default_instance(), "zarndev.ModContact", false},
      {&zarndev::ZarnDevSendMsgBaseRequest::default_instance(), "zarndev.ZarnDevSendMsgBaseRequest",
       false},
      {&zarndev::ZarnDevSendTextRequest::default_instance(), "zarndev.ZarnDevSendTextRequest",
       false},
      {&zarndev::ZarnDevSendTextResponse::default_instance(), "zarndev.ZarnDevSendTextResponse",
       false},
      {&zarndev::MsgURI::default_instance(), "zarndev.MsgURI", false},
      {&zarndev::MsgImageItem::default_instance(), "zarndev.MsgImageItem", false},
      {&zarndev::ZarnDevSendImageRequest::default_instance(), "zarndev.ZarnDevSendImageRequest",
       false},
      {&zarndev::ZarnDevSendImageResponse::default_instance(), "zarndev.ZarnDevSendImageResponse",
       false},
      {&zarndev::ZarnDevSendVideoRequest::default_instance(), "zarndev.ZarnDevSendVideoRequest",
       false},
      {&zarndev::ZarnDevSendVideoResponse::default_instance(), "zarndev.ZarnDevSendVideoResponse",
       false},
      {&zarndev::ZarnDevSendIotMsgRequest::default_instance(), "zarndev.ZarnDevSendIotMsgRequest",
       false},
      {&zarndev::ZarnDevSendIotMsgResponse::default_instance(), "zarndev.ZarnDevSendIotMsgResponse",
       false},
      {&zarndev::MsgText::default_instance(), "zarndev.MsgText", false},
      {&zarndev::MsgImage::default_instance(), "zarndev.MsgImage", false},
      {&zarndev::MsgVideo::default_instance(), "zarndev.MsgVideo", false},
      {&zarndev::BaseReq::default_instance(), "zarndev.BaseReq", false},
      {&zarndev::BaseResp::default_instance(), "zarndev.BaseResp", false},
      {&zarndev::ZarnDevCreateRoomRequest::default_instance(), "zarndev.ZarnDevCreateRoomRequest",
       false},
      {&zarndev::ZarnDevCreateRoomResponse::default_instance(), "zarndev.ZarnDevCreateRoomResponse",
       false},
      {&zarndev::ZarnDevJoinRoomRequest::default_instance(), "zarndev.ZarnDevJoinRoomRequest",
       false},
      {&zarndev::ZarnDevJoinRoomResponse::default_instance(), "zarndev.ZarnDevJoinRoomResponse",
       false},
      {&zarndev::QuappVoipNotifyData::default_instance(), "zarndev.QuappVoipNotifyData", false},
      {&SessionInfo::default_instance(), "SessionInfo", false},
      {&StartConfig::default_instance(), "StartConfig", false},
      {&ZarnNetProxyInfo::default_instance(), "ZarnNetProxyInfo", false},
      {&ZarnDeviceInfo::default_instance(), "ZarnDeviceInfo", false},
      {&ZarnDevInitParameter::default_instance(), "ZarnDevInitParameter", false},
      {&ZarnDevAuthParams::default_instance(), "ZarnDevAuthParams", true},
      {&ZarnDevOplogParams::default_instance(), "ZarnDevOplogParams", false},
      {&ZarnDevRequest::default_instance(), "ZarnDevRequest", false},
      {&ZarnDevResponse::default_instance(), "ZarnDevResponse", false},
      {&ZarnDevMessage::default_instance(), "ZarnDevMessage", false},
      {&ZarnDevUploadFileResponseData::default_instance(), "ZarnDevUploadFileResponseData", false},
      {&ZarnDevInitParams::default_instance(), "ZarnDevInitParams", false},
      {&ZarnDevApiCmdItem::default_instance(), "ZarnDevApiCmdItem", false},
      {&ZarnDevApiInitResponse::default_instance(), "ZarnDevApiInitResponse", false},
      {&ZarnDevApiSyncParams::default_instance(), "ZarnDevApiSyncParams", false},
      {&ZarnDevApiKeyItem::default_instance(), "ZarnDevApiKeyItem", true},
      {&ZarnDevApiKeyBuffer::default_instance(), "ZarnDevApiKeyBuffer", false},
      {&ZarnDevApiSyncResponse::default_instance(), "ZarnDevApiSyncResponse", false},
      {&ZarnDevApiGetTicketResp::default_instance(), "ZarnDevApiGetTicketResp", false},
      {&ZarnDevApiGetPublicAccountQrcodeResp::default_instance(),
       "ZarnDevApiGetPublicAccountQrcodeResp", false},
      {&ZarnDevApiSendMsgParams::default_instance(), "ZarnDevApiSendMsgParams", false},
      {&ZarnDevApiJoinRoomParams::default_instance(), "ZarnDevApiJoinRoomParams", false},
      {&ZarnDevApiCreateRoomParams::default_instance(), "ZarnDevApiCreateRoomParams", false},
      {&ZarnDevApiCreateRoomResp::default_instance(), "ZarnDevApiCreateRoomResp", false},
  };
  return cases;
}

TEST(ZarnDevProtoTest, EveryMessageHasItsTypeNameAndAnEmptyEncoding) {
  std::set<std::string> names;
  for (const auto& c : TypeNameCases()) {
    SCOPED_TRACE(c.name);
    // Both the prototype and a New instance made from it must report the expected name.
    EXPECT_EQ(c.prototype->GetTypeName(), c.name);
    // The names are gathered so that a duplicate would shrink the set below the list size checked
    // at the end.
    names.insert(c.prototype->GetTypeName());

    // New gives an empty instance of the prototype's own type, owned here.
    const std::unique_ptr<MessageLite> empty(c.prototype->New());
    EXPECT_EQ(empty->GetTypeName(), c.name);
    EXPECT_EQ(empty->ByteSizeLong(), 0u);
    EXPECT_EQ(empty->SerializePartialAsString(), "");
    // An empty message is complete exactly when its type has no required field. The checked parse
    // of no bytes follows the same rule, while the partial parse always succeeds.
    EXPECT_EQ(empty->IsInitialized(), !c.has_required_field);
    EXPECT_TRUE(empty->ParsePartialFromString(""));
    EXPECT_EQ(empty->ParseFromString(""), !c.has_required_field);
  }
  // 102 wire messages and 24 API messages, none listed twice.
  EXPECT_EQ(names.size(), 126u);
  // Set size and list size both at 126 means no type is listed twice.
  EXPECT_EQ(TypeNameCases().size(), 126u);
}

// Bytes to parse into a fresh instance of the prototype, and the bytes expected when it is written
// back once the unknown parts are gone.
struct DropCase {
  const char* name;
  const MessageLite* prototype;
  const char* input;
  const char* reserialised;
};

// Unknown field numbers, known numbers under the wrong wire type, and numbers a type lacks are all
// dropped on parse. This holds at every nesting level and in list elements, and a merge drops them
// the same way.
TEST(ZarnDevProtoTest, NothingUnknownSurvivesAParse) {
  // In the every-wire-type case, 48 is field 9 varint, 52 field 10 length-delimited, 5D field 11
  // fixed32 and 61 field 12 fixed64. 6B and 6C open and close group 13 around 08 01, and only the
  // leading 08 01 stays.
  const DropCase cases[] = {
      {"unknown varint", &zarndev::BaseRequest::default_instance(), "08 01 48 05", "08 01"},
      {"unknown field of every wire type", &zarndev::BaseRequest::default_instance(),
       "08 01 48 05 52 01 41 5D 01 02 03 04 61 01 02 03 04 05 06 07 08 6B 08 01 6C", "08 01"},
      {"known number under another wire type", &zarndev::BaseRequest::default_instance(),
       "0A 01 41 18 05", "18 05"},
      {"nested message", &zarndev::ZarnDevLogoutRequest::default_instance(),
       "0A 04 08 01 48 05 50 07", "0A 02 08 01"},
      {"message nested twice", &zarndev::HybridEcdhAesRequest::default_instance(),
       "0A 08 0A 04 08 01 18 09 48 01", "0A 04 0A 02 08 01"},
      {"repeated elements", &zarndev::HostList::default_instance(),
       "12 05 0A 01 61 50 01 12 02 58 02 08 05", "08 05 12 03 0A 01 61 12 00"},
      {"api list elements", &ZarnDevApiKeyBuffer::default_instance(), "0A 06 08 01 18 03 10 02",
       "0A 04 08 01 10 02"},
      {"list under another wire type", &ZarnDevApiSyncResponse::default_instance(), "10 05", ""},
      {"init request has no field 3", &zarndev::ZarnDevInitRequest::default_instance(),
       "1A 01 41 22 01 42", "22 01 42"},
      {"api init response has no field 4", &ZarnDevApiInitResponse::default_instance(),
       "18 01 20 01", "18 01"},
      {"network control has no field 6", &zarndev::NetworkControl::default_instance(),
       "30 05 38 07", "38 07"},
      {"QRCode response has no fields 3 and 4",
       &zarndev::ZarnDevGetQRCodeResponse::default_instance(), "18 01 20 01 28 01", "28 01"},
      {"room response header has only an error text", &zarndev::BaseResp::default_instance(),
       "0A 01 61 10 05", "0A 01 61"},
      {"length-delimited play length", &zarndev::ZarnDevSendVideoRequest::default_instance(),
       "1A 01 05 22 00", "22 00"},
      {"length-delimited start position", &zarndev::ZarnDevUploadFileRequest::default_instance(),
       "0A 00 22 01 05", "0A 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<MessageLite> message(c.prototype->New());
    // Every input here supplies what its type requires, so the checked parse must succeed.
    ASSERT_TRUE(message->ParseFromString(FromHex(c.input)));
    EXPECT_EQ(ToHex(message->SerializeAsString()), ToHex(FromHex(c.reserialised)));
    // Merging the same bytes into a filled message drops their unknown fields as well.
    ASSERT_TRUE(message->MergeFromString(FromHex(c.input)));
    const std::unique_ptr<MessageLite> twice(c.prototype->New());
    // For the host list, twice the reserialised bytes gives count 5 and four elements, as does the
    // merged message.
    ASSERT_TRUE(twice->ParseFromString(FromHex(c.reserialised) + FromHex(c.reserialised)));
    EXPECT_EQ(ToHex(message->SerializeAsString()), ToHex(twice->SerializeAsString()));
  }
}

// Checks the unknown-field stores directly rather than through reserialised bytes. Each of three
// nesting levels, and each of two list elements, gets one unknown field that must not be kept.
TEST(ZarnDevProtoTest, UnknownFieldStoresOfEveryLevelStayEmpty) {
  zarndev::HybridEcdhAesRequest message;
  // The inner key holds 08 01 and unknown 18 09, the middle holds unknown 48 01 after the key, and
  // the outer holds unknown 50 02 after the middle.
  ASSERT_TRUE(message.ParseFromString(FromHex("0A 08 0A 04 08 01 18 09 48 01 50 02")));
  EXPECT_EQ(message.unknown_fields(), "");
  EXPECT_EQ(message.ecdhaesreq().unknown_fields(), "");
  EXPECT_EQ(message.ecdhaesreq().clipubkey().unknown_fields(), "");
  // The known nid still comes through beside the dropped field.
  EXPECT_EQ(message.ecdhaesreq().clipubkey().nid(), 1u);

  zarndev::HostList list;
  // Two elements, each made only of an unknown field (50 01 and 58 02), still count as two.
  ASSERT_TRUE(list.ParseFromString(FromHex("12 02 50 01 12 02 58 02")));
  ASSERT_EQ(list.list_size(), 2);
  EXPECT_EQ(list.list(0).unknown_fields(), "");
  EXPECT_EQ(list.list(1).unknown_fields(), "");
}

// One enum field of one message, read through the generic message interface.
struct EnumField {
  // The default instance of the owning type, plus readers of presence and value that cast a
  // MessageLite back to that type. The readers are right only for messages made from this
  // prototype.
  const MessageLite* prototype;
  std::function<bool(const MessageLite&)> has;
  std::function<int(const MessageLite&)> value;
};

// M and E are deduced from the member pointers, so each generated getter pair is passed as it is
// and the enum value comes back as int.
template <typename M, typename E>
EnumField Field(bool (M::*has)() const, E (M::*value)() const) {
  return {&M::default_instance(),
          [has](const MessageLite& m) { return (static_cast<const M&>(m).*has)(); },
          [value](const MessageLite& m) {
            return static_cast<int>((static_cast<const M&>(m).*value)());
          }};
}

// A number outside an enum's set leaves the field unset, reading its default, and vanishes from
// the reserialised bytes. Other fields of the same message are still read.
TEST(ZarnDevProtoTest, EnumValuesOutsideTheSetAreDropped) {
  const EnumField credential = Field(&zarndev::EcdhAesResponse::has_svrcredentialtype,
                                     &zarndev::EcdhAesResponse::svrcredentialtype);
  const EnumField ticket_scene = Field(&zarndev::ZarnDevGetThingTicketRequest::has_scene,
                                       &zarndev::ZarnDevGetThingTicketRequest::scene);
  const EnumField qr_scene = Field(&zarndev::ZarnDevGetPublicAccountQrCodeRequest::has_scene,
                                   &zarndev::ZarnDevGetPublicAccountQrCodeRequest::scene);
  // field refers to one of the three locals above, which outlive the case array.
  struct Case {
    const char* name;
    const EnumField& field;
    const char* input;
    bool present;
    int value;
    const char* reserialised;
  };
  // A dropped value does not replace an earlier valid one: 20 02 20 03 keeps 2, and 10 01 10 02
  // keeps 1. An enum sent length-delimited, as 22 01 02 or 12 02 01 05, is skipped whole. The QR
  // scene case passes the checked parse only because its required header 0A 00 is there.
  const Case cases[] = {
      {"credential 2 is taken", credential, "20 02", true, 2, "20 02"},
      {"credential 3 is dropped", credential, "20 03", false, 1, ""},
      {"credential 0 is outside the set", credential, "20 00", false, 1, ""},
      {"credential -1 is dropped", credential, "20 FF FF FF FF FF FF FF FF FF 01", false, 1, ""},
      {"the other fields are still read", credential, "12 01 41 20 03 1A 01 42", false, 1,
       "12 01 41 1A 01 42"},
      {"an invalid repeat keeps the earlier value", credential, "20 02 20 03", true, 2, "20 02"},
      {"credential in packed form is skipped", credential, "22 01 02", false, 1, ""},
      {"scene 2 is dropped", ticket_scene, "10 02", false, 0, ""},
      {"scene 0 is taken", ticket_scene, "10 00", true, 0, "10 00"},
      {"scene 1 then 2 keeps 1", ticket_scene, "10 01 10 02", true, 1, "10 01"},
      {"scene in packed form is skipped", ticket_scene, "12 02 01 05", false, 0, ""},
      {"scene beside a required header", qr_scene, "0A 00 10 05", false, 0, "0A 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<MessageLite> message(c.field.prototype->New());
    // Every input parses, because a dropped enum value is not a parse error.
    ASSERT_TRUE(message->ParseFromString(FromHex(c.input)));
    EXPECT_EQ(c.field.has(*message), c.present);
    // When present is false the value is the default: 1 for credentials, 0 for scenes.
    EXPECT_EQ(c.field.value(*message), c.value);
    EXPECT_EQ(ToHex(message->SerializeAsString()), ToHex(FromHex(c.reserialised)));
  }
}

// Every input parses partially and reserialises unchanged. Only the checked parse and
// IsInitialized report whether every required field is there, including those of list elements.
TEST(ZarnDevProtoTest, MissingRequiredFieldsFailOnlyTheCheckedParse) {
  struct Case {
    const MessageLite* prototype;
    const char* input;
    bool complete;
  };
  // A key buffer is incomplete when any element lacks key or value, as its second element 0A 02 08
  // 01 does. The header is required in the Qr code and public account types but not in the
  // high-definition avatar pair.
  const Case cases[] = {
      {&ZarnDevAuthParams::default_instance(), "", false},
      {&ZarnDevAuthParams::default_instance(), "0A 01 61", true},
      {&ZarnDevApiKeyItem::default_instance(), "08 01", false},
      {&ZarnDevApiKeyItem::default_instance(), "10 02", false},
      {&ZarnDevApiKeyItem::default_instance(), "08 01 10 02", true},
      {&ZarnDevApiKeyBuffer::default_instance(), "0A 04 08 01 10 02 0A 02 08 01", false},
      {&ZarnDevApiKeyBuffer::default_instance(), "0A 04 08 01 10 02", true},
      {&zarndev::KeyItem::default_instance(), "08 01", false},
      {&zarndev::KeyBuffer::default_instance(), "0A 02 10 02", false},
      {&zarndev::KeyBuffer::default_instance(), "0A 04 08 01 10 02", true},
      {&zarndev::ZarnDevUploadFileRequest::default_instance(), "18 E8 07", false},
      {&zarndev::ZarnDevUploadFileRequest::default_instance(), "0A 00 18 E8 07", true},
      {&zarndev::ZarnDevUploadFileResponse::default_instance(), "22 01 61", false},
      {&zarndev::ZarnDevRefreshHeadPicRequest::default_instance(), "12 01 61", false},
      {&zarndev::ZarnDevRefreshHeadPicResponse::default_instance(), "0A 02 08 00", true},
      {&zarndev::ZarnDevGetQrCodeRequest::default_instance(), "0A 00", true},
      {&zarndev::ZarnDevGetQrCodeResponse::default_instance(), "12 01 41", false},
      {&zarndev::ZarnDevGetThingTicketResponse::default_instance(), "12 01 61 18 01", false},
      {&zarndev::ZarnDevGetPublicAccountQrCodeRequest::default_instance(), "10 01", false},
      {&zarndev::ZarnDevGetPublicAccountQrCodeResponse::default_instance(), "12 00", false},
      {&zarndev::ZarnDevGetPublicAccountQrCodeResponse::default_instance(), "0A 00", true},
      // The same header is optional in the high-definition avatar pair.
      {&zarndev::ZarnDevUploadHDHeadImgRequest::default_instance(), "10 01", true},
      {&zarndev::ZarnDevUploadHDHeadImgResponse::default_instance(), "10 01", true},
  };
  for (const auto& c : cases) {
    // The trace shows the type name and the hex input.
    SCOPED_TRACE(c.prototype->GetTypeName() + " <- " + c.input);
    const std::string input = FromHex(c.input);
    const std::unique_ptr<MessageLite> checked(c.prototype->New());
    // ParseFromArray is the checked path and fails when a required field is missing.
    EXPECT_EQ(checked->ParseFromArray(input.data(), static_cast<int>(input.size())), c.complete);
    const std::unique_ptr<MessageLite> partial(c.prototype->New());
    // The partial parse must accept every input here, complete or not.
    ASSERT_TRUE(partial->ParsePartialFromString(input));
    EXPECT_EQ(partial->IsInitialized(), c.complete);
    // A missing required field does not change what the parse keeps, so the bytes come back as
    // they went in.
    EXPECT_EQ(ToHex(partial->SerializePartialAsString()), ToHex(input));
  }
}

// Each input is broken in its structure, so even the partial parse, which ignores required fields,
// must fail.
TEST(ZarnDevProtoTest, MalformedInputFailsToParse) {
  struct Case {
    const char* name;
    const MessageLite* prototype;
    const char* input;
  };
  // 08 80 ends inside a varint, and eleven varint bytes exceed the ten allowed. 12 05 61 promises
  // five bytes and gives one. 0C ends group 1 with none open, and tag 0 has no valid field number.
  // 2A 01 08 holds a list element whose own varint is cut off.
  const Case cases[] = {
      {"truncated varint", &zarndev::BaseRequest::default_instance(), "08 80"},
      {"varint longer than ten bytes", &zarndev::BaseRequest::default_instance(),
       "08 FF FF FF FF FF FF FF FF FF FF 01"},
      {"length beyond the input", &zarndev::BaseRequest::default_instance(), "12 05 61"},
      {"nested message cut short", &zarndev::ZarnDevLogoutRequest::default_instance(),
       "0A 01 08 01"},
      {"stray end of group", &zarndev::BaseRequest::default_instance(), "08 01 0C"},
      {"stray end of group inside a nested message",
       &zarndev::ZarnDevLogoutRequest::default_instance(), "0A 03 08 01 0C"},
      {"tag 0", &zarndev::BaseRequest::default_instance(), "08 01 00"},
      {"bad list element", &ZarnDevApiInitResponse::default_instance(), "2A 01 08"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<MessageLite> message(c.prototype->New());
    EXPECT_FALSE(message->ParsePartialFromString(FromHex(c.input)));
  }
}

// A repeated occurrence of a sub-message merges into one message, and a repeated string keeps the
// last. MergeFrom appends list elements and replaces a scalar only when the source has it.
TEST(ZarnDevProtoTest, RepeatedOccurrencesMergeReplaceOrAppend) {
  zarndev::ZarnDevLogoutRequest request;
  // Two header occurrences, 08 01 then 18 05, merge into one header holding both.
  ASSERT_TRUE(request.ParseFromString(FromHex("0A 02 08 01 0A 02 18 05")));
  EXPECT_EQ(ToHex(request.SerializeAsString()), ToHex(FromHex("0A 04 08 01 18 05")));

  zarndev::BaseResponse response;
  // errmsg is field 2, set to a and then b, and the last wins.
  ASSERT_TRUE(response.ParseFromString(FromHex("12 01 61 12 01 62")));
  EXPECT_EQ(response.errmsg(), "b");

  zarndev::HostList target;
  target.set_count(1);
  target.add_list()->set_origin("own");
  zarndev::HostList without_count;
  without_count.add_list()->set_origin("other");
  // The source has no count, so the target keeps 1 and gains the source's element after its own.
  target.MergeFrom(without_count);
  ASSERT_EQ(target.list_size(), 2);
  EXPECT_EQ(target.list(1).origin(), "other");
  EXPECT_EQ(target.count(), 1u);
  zarndev::HostList with_count;
  with_count.set_count(9);
  // Now the source has a count, so it replaces 1, and its empty list adds nothing.
  target.MergeFrom(with_count);
  EXPECT_EQ(target.count(), 9u);
  EXPECT_EQ(target.list_size(), 2);
}

// Clear removes values and presence down the nesting, so reads give defaults and nothing is
// written. Swap exchanges presence along with the values.
TEST(ZarnDevProtoTest, DefaultsPresenceClearAndSwap) {
  zarndev::EcdhAesResponse envelope;
  EXPECT_FALSE(envelope.has_svrcredentialtype());
  // Unset, the enum reads Value1.
  EXPECT_EQ(envelope.svrcredentialtype(), zarndev::SvrCredentialType_Value1);
  envelope.set_svrcredentialtype(zarndev::SvrCredentialType_Value2);
  envelope.mutable_svrpubkey()->set_nid(3);
  envelope.Clear();
  EXPECT_FALSE(envelope.has_svrcredentialtype());
  EXPECT_EQ(envelope.svrcredentialtype(), zarndev::SvrCredentialType_Value1);
  EXPECT_FALSE(envelope.has_svrpubkey());
  EXPECT_EQ(envelope.SerializeAsString(), "");

  // Reading an unset sub-message gives the shared default and makes nothing present.
  zarndev::MsgVideo video;
  // An unset sub-message reads as the shared default instance, not as a new object, so reading it
  // does not set presence.
  EXPECT_EQ(&video.thumbimg(), &zarndev::MsgImageItem::default_instance());
  EXPECT_EQ(video.thumbimg().imguri().size(), 0u);
  EXPECT_FALSE(video.has_thumbimg());
  EXPECT_EQ(video.SerializeAsString(), "");

  zarndev::BaseRequest a;
  a.set_uin(0);
  zarndev::BaseRequest b;
  b.set_deviceid("x");
  // a had uin set to 0 and b had a device id; after the swap each holds the other's fields,
  // presence included.
  a.Swap(&b);
  EXPECT_FALSE(a.has_uin());
  EXPECT_TRUE(a.has_deviceid());
  EXPECT_TRUE(b.has_uin());
  EXPECT_FALSE(b.has_deviceid());

  // Copying a message onto itself leaves it as it was, still holding the uin 0 it took in the
  // swap.
  b.CopyFrom(b);
  EXPECT_EQ(ToHex(b.SerializeAsString()), "08 00");
}

// Swallows whatever MergeFrom throws: a self-merge must stop the process all the same.
template <typename M>
void MergeIntoItselfCatchingAll(M* message) {
  // Any exception is swallowed, so a death can come only from a check that stops the process, not
  // from an exception escaping to the test.
  try {
    message->MergeFrom(*message);
  } catch (...) {
  }
}

// Merging a message into itself must stop the process through the runtime's check. That holds when
// called directly, through a catch-all, on nested or list-holding types, and through
// CheckTypeAndMergeFrom.
TEST(ZarnDevProtoDeathTest, MergingAMessageIntoItselfStopsTheProcess) {
  // The threadsafe style runs each death statement in a freshly started copy of the test binary
  // instead of a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A regular expression, so the parentheses are escaped to match the check's text literally.
  const char* kCheck = "CHECK failed: \\(&from\\) != \\(this\\): ";
  zarndev::BaseRequest request;
  request.set_uin(1);
  EXPECT_DEATH(request.MergeFrom(request), kCheck);
  EXPECT_DEATH(MergeIntoItselfCatchingAll(&request), kCheck);
  zarndev::ZarnDevLogoutRequest logout;
  EXPECT_DEATH(MergeIntoItselfCatchingAll(&logout), kCheck);
  SessionInfo session;
  // CheckTypeAndMergeFrom is the generic merge entry, and it reaches the same check.
  EXPECT_DEATH(session.CheckTypeAndMergeFrom(session), kCheck);
  ZarnDevApiKeyBuffer buffer;
  EXPECT_DEATH(MergeIntoItselfCatchingAll(&buffer), kCheck);
}

}  // namespace
