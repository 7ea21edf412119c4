// The replies of the IM request types, each through its unit's whole continuation path: adapter
// report, request-layer parse, the unit's handler, its promise on the IM request executor. The
// first input byte picks the unit, the rest is the reply.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "fuzz/support/zarn_fuzz.h"
#include "qorv/executor.h"
#include "tests/support/promise_result.h"
#include "zarn_im.pb.h"
#include "zarn_im_api.pb.h"
#include "zarn_network/fake_service.h"
#include "zarnim/zarn_im_cgi/cgi_im_acceptfriend_request.h"
#include "zarnim/zarn_im_cgi/cgi_im_auth.h"
#include "zarnim/zarn_im_cgi/cgi_im_createroom.h"
#include "zarnim/zarn_im_cgi/cgi_im_getimticket.h"
#include "zarnim/zarn_im_cgi/cgi_im_getprofile.h"
#include "zarnim/zarn_im_cgi/cgi_im_getpublicaccount_qrcode.h"
#include "zarnim/zarn_im_cgi/cgi_im_init.h"
#include "zarnim/zarn_im_cgi/cgi_im_invitevoip.h"
#include "zarnim/zarn_im_cgi/cgi_im_joinroom.h"
#include "zarnim/zarn_im_cgi/cgi_im_oplog.h"
#include "zarnim/zarn_im_cgi/cgi_im_refresh_avatar.h"
#include "zarnim/zarn_im_cgi/cgi_im_sendiot_cmd.h"
#include "zarnim/zarn_im_cgi/cgi_im_sendtxt_msg.h"
#include "zarnim/zarn_im_cgi/cgi_im_sync.h"
#include "zarnim/zarn_im_cgi/cgi_im_upload_file.h"
#include "zarnim/zarn_im_cgi/cgi_im_voiphangup.h"
#include "zarnim/zarn_im_transport/im_account.h"
#include "zarnim/zarn_im_transport/im_manager.h"
#include "zarnim/zarn_im_transport/im_network.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakeService;

constexpr char kAppId[] = "app-im-fuzz";
constexpr char kUinBefore[] = "4242";
constexpr char kImIdBefore[] = "im-before";
constexpr std::chrono::seconds kResolveBound{10};

// The account and the adapter every input's request goes through, and the file the upload
// unit sends a chunk of. Made once per process and never destroyed: the loopers and the network
// library's report thread outlive static destruction.
struct Harness {
  // The device id must exist before any unit sends. The upload file is written before
  // `setUploadFileParams` reads it, and a nonzero return from that call stops the run.
  Harness()
      : account(zarn_fuzz::ScratchDir() + "/im_account.ini"),
        network(kAppId),
        upload_path(zarn_fuzz::ScratchDir() + "/avatar.png") {
    ZARN_FUZZ_CHECK(account.EnsureDeviceId(), "no device id");
    // The temporary stream closes at the end of this statement, so the 100 bytes are on disk
    // before the next line reads the file into `upload`.
    std::ofstream(upload_path, std::ios::binary) << std::string(100, 'p');
    ZARN_FUZZ_CHECK(setUploadFileParams(upload_path, 1, &upload) == 0, "no upload file");
  }

  ImAccount account;
  ImNetwork network;
  std::string upload_path;
  IMFileInfo_t upload;
};

Harness& Instance() {
  // The static local is initialized once, on the first input. Every later input reuses the same
  // account, adapter and upload info.
  static Harness* const harness = new Harness;
  return *harness;
}

// Has the fake service answer the unit's one request with `reply` and returns the code the
// unit's promise resolved with, once; `calls` gets what else the adapter asked of the library.
template <typename... Results>
int Answer(const std::function<qorv::promise()>& send, const std::string& reply,
           std::vector<FakeCall>* calls) {
  // `Reset` drops earlier requests and calls so the count below covers this input only. The
  // default reply answers every request with the fuzzed bytes.
  FakeService& service = FakeService::Instance();
  service.Reset();
  service.SetDefaultReply(zarn_network::FakeReply::Response(reply));
  // The first value is the resolution code and `Results` are the unit's extra result types. `Wait`
  // yields no value when the promise has not resolved within `kResolveBound`.
  zarn_test::PromiseResult<int, Results...> result;
  result.Watch(send());
  const std::optional<std::tuple<int, Results...>> values = result.Wait(kResolveBound);
  ZARN_FUZZ_CHECK(values.has_value(), "the promise did not resolve");
  ZARN_FUZZ_CHECK(service.WaitIdle(), "the service did not settle");
  // Draining the IM looper, then the default executor, then the IM looper again lets continuations
  // that hop between the two finish. A late second resolution is then counted by `runs()` instead
  // of slipping past the check.
  get_im_executor()->get_looper()->wait_idle();
  qorv::get_default_executor()->get_looper()->wait_idle();
  get_im_executor()->get_looper()->wait_idle();
  ZARN_FUZZ_CHECK(result.runs() == 1, "the promise resolved more than once");
  // Exactly one request per input: a retry or an extra request fails the run, and the message
  // carries the code to help triage.
  const std::size_t sent = service.Requests(kAppId).size();
  ZARN_FUZZ_CHECK(sent == 1, std::to_string(sent) + " requests sent, code " +
                                 std::to_string(std::get<0>(*values)));
  *calls = service.Calls();
  service.Reset();
  return std::get<0>(*values);
}

// Whether a response names its base response `BaseResponse` or `Baseresponse` rather than
// `BaseResp`.
template <typename Resp, typename = void>
struct NamesBaseResponse : std::false_type {};
// This specialization is chosen only when `baseresponse()` is a valid expression on `Resp`;
// otherwise the primary template's `false_type` applies.
template <typename Resp>
struct NamesBaseResponse<Resp, std::void_t<decltype(std::declval<Resp&>().baseresponse())>>
    : std::true_type {};

template <typename Resp>
auto* MutableBase(Resp* response) {
  // With `if constexpr` only the taken branch is instantiated, so a response type that lacks one
  // of the two accessors still compiles.
  if constexpr (NamesBaseResponse<Resp>::value) {
    return response->mutable_baseresponse();
  } else {
    return response->mutable_baseresp();
  }
}

// One request type: how to send it, an independent reading of a reply (1 when it does not
// parse, else its base response's `Ret`) and a reply with a given `Ret`.
struct Unit {
  std::string name;
  // Sends through the shared harness and returns the promise's code; the third argument receives
  // the library calls.
  std::function<int(Harness&, const std::string&, std::vector<FakeCall>*)> send;
  std::function<int(const std::string&)> expected;
  std::function<std::string(int)> reply;
};

template <typename Resp, typename... Results, typename Send>
Unit MakeUnit(Send send) {
  // The unit's name is the response's protobuf type name, used only in failure messages.
  return {Resp::default_instance().GetTypeName(),
          [send](Harness& h, const std::string& reply, std::vector<FakeCall>* calls) {
            // The inner lambda captures by reference, which holds because `Answer` calls it before
            // returning.
            return Answer<Results...>([&] { return send(&h.network, &h.account, h); }, reply,
                                      calls);
          },
          [](const std::string& reply) {
            Resp response;
            // A reply that does not parse is expected to resolve with 1. That is the value the
            // unit's handler must match.
            if (!response.ParseFromString(reply)) return 1;
            ZARN_FUZZ_CHECK_PARSED(response);
            // The base response's `ret` is widened to int; this is the code the promise must
            // resolve with for a reply that parses.
            return static_cast<int>(MutableBase(&response)->ret());
          },
          [](int ret) {
            Resp response;
            // A reply with only `ret` set; `Seeds` uses it with 0 and -5.
            MutableBase(&response)->set_ret(ret);
            return response.SerializeAsString();
          }};
}

const std::vector<Unit>& Units() {
  // Built once. The order of the list fixes each unit's index, and index 0 must stay the login,
  // which `LLVMFuzzerTestOneInput` and `Seeds` rely on.
  static const std::vector<Unit>* const units = [] {
    ImAuthParams auth;
    auth.set_appid(kAppId);
    ImApiSendMsgParams msg;
    msg.set_tozarnimid("peer");
    ImOplogParams oplog;
    oplog.set_type(4);
    // With these 16 units a first byte of 17 selects index 17 % 16 = 1, the friend-accept unit.
    return new std::vector<Unit>{
        MakeUnit<zarn::ImAuthResponse>(
            [auth](ImNetwork* n, ImAccount* a, Harness&) { return ZarnImLoginAsync(n, a, auth); }),
        MakeUnit<zarn::ImAcceptFriendRequestResponse>([](ImNetwork* n, ImAccount* a, Harness&) {
          return ZarnImAcceptFriendRequestAsync(n, a, "friend", "ticket");
        }),
        MakeUnit<zarn::CreateRoomResponse, ImApiCreateRoomResp>(
            [](ImNetwork* n, ImAccount* a, Harness&) {
              return ZarnImCreateRoomAsync(n, a, ImApiCreateRoomParams());
            }),
        MakeUnit<zarn::ImGetImTicketResponse, ImApiGetImTicketResp>(
            [](ImNetwork* n, ImAccount* a, Harness&) { return ZarnImGetTicketAsync(n, a); }),
        MakeUnit<zarn::ImGetProfileResponse, zarn::ModUserInfo>(
            [](ImNetwork* n, ImAccount* a, Harness&) { return ZarnImGetProfileAsync(n, a); }),
        MakeUnit<zarn::ImGetPublicAccountQrCodeResponse, ImApiGetPublicAccountQrcodeResp>(
            [](ImNetwork* n, ImAccount* a, Harness&) {
              return ZarnImGetPublicAccountQrcodeAsync(n, a, zarn::IM_TICKET_SCENE_1);
            }),
        MakeUnit<zarn::ImInitResponse, ImApiInitResponse>([](ImNetwork* n, ImAccount* a, Harness&) {
          return ZarnImInitAsync(n, a, ImInitParams());
        }),
        MakeUnit<zarn::VoipInviteResponse>([](ImNetwork* n, ImAccount* a, Harness&) {
          return ZarnImInviteVoipAsync(n, a, ImApiInviteVoipParams());
        }),
        MakeUnit<zarn::JoinRoomRespesponse, unsigned long, bool>(
            [](ImNetwork* n, ImAccount* a, Harness&) {
              return ZarnImJoinRoomAsync(n, a, ImApiJoinRoomParams());
            }),
        MakeUnit<zarn::ImOplogResponse>([oplog](ImNetwork* n, ImAccount* a, Harness&) {
          return ZarnImOplogsAsync(n, a, oplog);
        }),
        MakeUnit<zarn::ImRefreshHeadPicResponse>([](ImNetwork* n, ImAccount* a, Harness&) {
          return ZarnImRefreshAvatarAsync(n, a, "https://pic.example/a.png");
        }),
        MakeUnit<zarn::SendIotCmdResponse, unsigned long>(
            [msg](ImNetwork* n, ImAccount* a, Harness&) {
              return ZarnImSendIotCmdAsync(n, a, msg);
            }),
        MakeUnit<zarn::SendTextResponse, unsigned long>(
            [msg](ImNetwork* n, ImAccount* a, Harness&) {
              return ZarnImSendTextMsgAsync(n, a, msg);
            }),
        MakeUnit<zarn::ImSyncResponse, ImApiSyncResponse>([](ImNetwork* n, ImAccount* a, Harness&) {
          return ZarnImSyncAsync(n, a, ImApiSyncParams());
        }),
        MakeUnit<zarn::ImUploadFileResponse, ImUploadFileResponseData>(
            [](ImNetwork* n, ImAccount* a, Harness& h) {
              // The upload unit sends the file info the harness prepared, so it shares the one
              // scratch file across inputs.
              return ZarnImUploadFileAsync(n, a, h.upload);
            }),
        MakeUnit<zarn::VoipHangUpResponse>([](ImNetwork* n, ImAccount* a, Harness&) {
          return ZarnImVoipHangupAsync(n, a, ImApiVoipHangupParams());
        }),
    };
  }();
  return *units;
}

// This is a successful login with its session part, so the success branch of `CheckLogin` has a
// seed. The uin 777 and id "im-after" are what that branch then expects stored.
std::string LoginSuccess() {
  zarn::ImAuthResponse response;
  response.mutable_baseresp()->set_ret(0);
  zarn::ImAuthSectResponse* auth = response.mutable_authsectresp();
  auth->set_clientsessionkey("client-key");
  auth->set_svrsessionkey("server-key");
  auth->set_uin(777);
  auth->set_sessiontype(2);
  auth->set_sessionversion(3);
  response.mutable_acctsectresp()->set_zarnimid("im-after");
  return response.SerializeAsString();
}

// The pointers point into `calls` and stay valid only while that vector lives and is not resized.
std::vector<const FakeCall*> Sessions(const std::vector<FakeCall>& calls) {
  std::vector<const FakeCall*> sessions;
  for (const FakeCall& call : calls) {
    if (call.op == FakeCall::Op::kUpdateSession || call.op == FakeCall::Op::kAppUpdateSession) {
      sessions.push_back(&call);
    }
  }
  return sessions;
}

// Compares against the values set before each input, so any write by the handler shows up as a
// mismatch.
void CheckNothingStored(const std::vector<FakeCall>& calls, const ImAccount& account) {
  ZARN_FUZZ_CHECK(Sessions(calls).empty(), "a session was installed");
  ZARN_FUZZ_CHECK(account.Get(kImKeyZarnImUin) == kUinBefore, "a uin was stored");
  ZARN_FUZZ_CHECK(account.Get(kImKeyZarnImId) == kImIdBefore, "an IM id was stored");
}

// The login's effects: the account and the session change exactly when the login succeeded.
void CheckLogin(int code, const zarn::ImAuthResponse& response, const std::vector<FakeCall>& calls,
                const ImAccount& account) {
  // A login that did not resolve with 0 must leave no session and the pre-set uin and id.
  if (code != 0) {
    CheckNothingStored(calls, account);
    return;
  }
  const std::vector<const FakeCall*> sessions = Sessions(calls);
  const zarn::ImAuthSectResponse& auth = response.authsectresp();
  // Exactly one session must be installed. It must be the plain update of kind 3, not the
  // app-session variant.
  ZARN_FUZZ_CHECK(sessions.size() == 1, std::to_string(sessions.size()) + " sessions installed");
  ZARN_FUZZ_CHECK(sessions[0]->op == FakeCall::Op::kUpdateSession && sessions[0]->kind == 3,
                  "session of kind " + std::to_string(sessions[0]->kind));
  zarn::AppSessionInfo session;
  // The installed bytes are read as `AppSessionInfo` and checked field by field against the
  // reply's session part.
  ZARN_FUZZ_CHECK(session.ParseFromString(sessions[0]->bytes), "installed session unreadable");
  ZARN_FUZZ_CHECK(session.clientsessionkey() == auth.clientsessionkey(), "client session key");
  ZARN_FUZZ_CHECK(session.serversessionkey() == auth.svrsessionkey(), "server session key");
  ZARN_FUZZ_CHECK(session.uin() == auth.uin(), "session uin");
  // The uin is read back through the typed index getter and compared numerically with the reply's
  // uin.
  ZARN_FUZZ_CHECK(account.Get<kImIndexZarnImUin>() == auth.uin(), "stored uin");
  ZARN_FUZZ_CHECK(account.Get(kImKeyZarnImId) == response.acctsectresp().zarnimid(), "stored id");
}

}  // namespace

std::vector<std::string> zarn_fuzz::Seeds() {
  std::vector<std::string> seeds;
  // Each unit gets three seeds: its index byte alone (an empty reply), a reply with `ret` 0 and
  // one with `ret` -5.
  for (std::size_t i = 0; i < Units().size(); ++i) {
    const std::string unit(1, static_cast<char>(i));
    seeds.push_back(unit);
    seeds.push_back(unit + Units()[i].reply(0));
    seeds.push_back(unit + Units()[i].reply(-5));
  }
  // A leading zero byte selects the login unit. The second seed is the same reply followed by
  // three extra bytes.
  seeds.push_back(std::string(1, '\0') + LoginSuccess());
  seeds.push_back(std::string(1, '\0') + LoginSuccess() + std::string("\xc0\x3e\x05", 3));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte and is skipped.
  if (size == 0) return 0;
  Harness& harness = Instance();
  const std::size_t index = data[0] % Units().size();
  const Unit& unit = Units()[index];
  // Everything after the selector byte is the reply, and it may be empty.
  const std::string reply = zarn_fuzz::Bytes(data + 1, size - 1);
  {
    // Resetting the account before each input keeps an earlier successful login from leaking its
    // uin and id into this input's checks. The block ends the commiter's lifetime before the
    // request goes out.
    ImAccount::Commiter commiter(&harness.account);
    harness.account.Set(kImKeyZarnImUin, kUinBefore);
    harness.account.Set(kImKeyZarnImId, kImIdBefore);
  }

  std::vector<FakeCall> calls;
  const int code = unit.send(harness, reply, &calls);

  // A login reply without its session part cannot log in.
  zarn::ImAuthResponse login;
  // The login unit can parse a reply with `ret` 0 that still lacks its session part. The
  // expectation then becomes 1, and the reply is reparsed here so `CheckLogin` sees the same
  // fields.
  int expected = unit.expected(reply);
  if (index == 0 && expected == 0) {
    // `expected` already parsed this reply successfully, so a failed reparse means the same bytes
    // read two ways.
    ZARN_FUZZ_CHECK(login.ParseFromString(reply), "the login reply read twice differently");
    if (!login.has_authsectresp()) expected = 1;
  }
  ZARN_FUZZ_CHECK(code == expected, unit.name + " resolved " + std::to_string(code) +
                                        ", expected " + std::to_string(expected));
  // Only the login may store anything, and only on success. Every other unit must leave the
  // session and account untouched.
  if (index == 0) {
    CheckLogin(code, login, calls, harness.account);
  } else {
    CheckNothingStored(calls, harness.account);
  }
  return 0;
}
