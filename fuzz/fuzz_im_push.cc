// Notifications and sync messages pushed by the fake service to a started IM core object: the
// notification 3490 with its inner notices built from the input (or raw bytes under any command
// id), and the sync message 1 with an IoT message (or raw bytes). Each report the application
// hears is one an independent reading of the push gives, exactly once; nothing is reported once
// an `Uninit` that the input may make right after the push has returned.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/support/zarn_fuzz.h"
#include "qorv/executor.h"
#include "tests/support/im_notify.h"
#include "zarn_im.pb.h"
#include "zarn_im_api.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"
#include "zarnim/zarn_im_transport/im_manager.h"

namespace {

using zarn_network::FakePushFilter;
using zarn_network::FakeService;

// The object is created for this id, and every push is addressed to it. A notice or message naming
// another id inside must give nothing.
constexpr char kAppId[] = "app-im-push";
constexpr unsigned int kNotifyCmdid = 3490;
// The third-party command id the object subscribes to at each start; it is also the fifth inner id
// a built notification can pick.
constexpr unsigned int kThirdNotify = 4800;
// The account never logs in: its uin reads as 0.
constexpr std::uint64_t kUin = 0;
// A built notification's selector modulo 5 picks from this list: 0 is 3092, 1 is 3155, and 4 is
// 4800. 3155 matches no case of ReadNotify, so it is expected to give nothing.
const unsigned int kInnerCmdids[] = {3092, 3155, 3235, 3236, kThirdNotify};

// Every report, as a line; a report once `Uninit` returned fails the input at once.
class Recorder : public ZarnImAppCallback {
 public:
  // Each override turns its report into one line that an expectation can compare whole. Fields
  // that may hold any bytes go through Join.
  void OnReceiveAppResponse(unsigned int taskid, int error, const ImAppResponse*) override {
    Add("response " + std::to_string(taskid) + " " + std::to_string(error));
  }
  void OnReceiveAppMessage(unsigned int cmdid, const ImAppMessage& message) override {
    // The line carries the whole ImAppMessage, partially serialized, the same form ReadSyncMessage
    // builds.
    Add("message " + std::to_string(cmdid) + " " + message.SerializePartialAsString());
  }
  void OnReceiveCertainMessage(unsigned int type, const ParsedImAppMessage&) override {
    Add("certain " + std::to_string(type));
  }
  void OnAppSessionTimeout() override { Add("timeout"); }
  void OnImLoginComplete(int error) override { Add("login " + std::to_string(error)); }
  void OnLogoutComplete(int error) override { Add("logout " + std::to_string(error)); }
  void OnGetThingTicket(int error, const std::string&, unsigned int) override {
    Add("ticket " + std::to_string(error));
  }
  void OnGetPublicAccountQrCode(int error, const std::string&, unsigned int) override {
    Add("qrcode " + std::to_string(error));
  }
  void OnThingTicketAndQrCodeTimeout() override { Add("ticket timeout"); }
  void OnCreateImVoipRoom(int error, unsigned long, const std::string&) override {
    Add("create room " + std::to_string(error));
  }
  void OnReceiveZarnVoipNotify(unsigned long roomid, const std::string& groupid,
                               const std::string& from, bool valid) override {
    // The room id is printed as a number, so a join that gets no room reads "0", as ReadNotify
    // expects.
    Add(Join({"join", std::to_string(roomid), groupid, from, valid ? "valid" : "invalid"}));
  }
  void OnReceiveZarnThirdNotify(unsigned int cmdid, const std::string& body) override {
    Add(Join({"third", std::to_string(cmdid), body}));
  }
  void OnHandupVoipComplete(int error, const std::string&) override {
    Add("hangup " + std::to_string(error));
  }
  void OnSendMsgResult(int error, const std::string&) override {
    Add("sent " + std::to_string(error));
  }
  void OnAvatarUpdate(int error, const std::string&) override {
    Add("avatar " + std::to_string(error));
  }
  void OnNicknameUpdate(int error, const std::string&) override {
    Add("nickname " + std::to_string(error));
  }
  void OnUpdateContactAlias(int error, const std::string&, const std::string&) override {
    Add("alias " + std::to_string(error));
  }
  void OnContactVerifyRequestUpdate(const std::string& id, const std::string&) override {
    Add("verify " + id);
  }
  void OnHandleContactVerifyRequestComplete(const std::string& id, int) override {
    Add("verified " + id);
  }
  void OnInitContactsComplete(int error) override { Add("init " + std::to_string(error)); }
  void OnContactUpdate(int type, const std::string& id, const std::string&) override {
    Add("contact " + std::to_string(type) + " " + id);
  }
  void OnContactsCleared() override { Add("cleared"); }
  void OnInviteVoipComplete(int error, const std::string&, const std::string&) override {
    Add("invite " + std::to_string(error));
  }
  void OnVoipHanguped(const std::string& from, const std::string& openid,
                      const std::string& groupid, int type) override {
    Add(Join({"hanguped", from, openid, groupid, std::to_string(type)}));
  }

  // Each part is prefixed by its length. Example: {"third", "4800", "a b"} gives "5:third 4:4800
  // 3:a b ", so spaces or colons inside a body cannot shift a boundary.
  static std::string Join(const std::vector<std::string>& parts) {
    std::string line;
    for (const std::string& part : parts) line += std::to_string(part.size()) + ":" + part + " ";
    return line;
  }

  // Returns the lines heard so far and leaves the list empty for the next input.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }
  void SetStopped(bool stopped) {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = stopped;
  }

 private:
  // The stopped test and the append share SetStopped's lock. So a report racing a stop either
  // lands before the flag is set or fails the input.
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    ZARN_FUZZ_CHECK(!stopped_, "reported after Uninit returned: " + line);
    lines_.push_back(line);
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
  bool stopped_ = false;
};

// The started core object, made once and never destroyed: the loopers and the network library's
// report threads outlive static destruction.
struct Im {
  Recorder recorder;
  // The interface is created once with the object and kept across Uninit and Start, which stopping
  // inputs repeat.
  ZarnImAppInterface* im = CreateImAppInterface(kAppId);

  // After a stop, the recorder refuses reports until the last step here. Any report during Init,
  // SetCallback or the subscription therefore fails the input.
  void Start() {
    im->Init(zarn_fuzz::ScratchDir());
    im->SetCallback(&recorder);
    // The recorder's address serves as the subscriber key for the subscription.
    im->SubscribeNotifyCmdids(reinterpret_cast<unsigned long>(&recorder), {kThirdNotify});
    recorder.SetStopped(false);
  }
};

Im& StartedIm() {
  // The lambda runs once, on the first input. Later inputs reuse the same object, restarted by
  // each input that stops it.
  static Im* const im = [] {
    auto* made = new Im;
    made->Start();
    return made;
  }();
  return *im;
}

// Lets the push and whatever it started (a request and its reply) run to their end.
void Settle() {
  FakeService& service = FakeService::Instance();
  // Runs three rounds so that work a reply posts onto another looper also finishes. Each round
  // waits for the service, then for the dispatch, IM and default loopers, skipping any executor
  // that does not exist yet.
  for (int round = 0; round < 3; ++round) {
    ZARN_FUZZ_CHECK(service.WaitIdle(), "the service did not settle");
    for (qorv::executor* exec :
         {ImManager::Instance()->dispatch_executor(), ImManager::Instance()->im_executor(),
          qorv::get_default_executor()}) {
      if (exec != nullptr) exec->get_looper()->wait_idle();
    }
  }
}

// What an independent reading of a notification expects: the reports, and the number of server
// requests it starts.
struct Expected {
  // The report lines in the order they must be heard.
  std::vector<std::string> reports;
  // How many requests the service must have received for kAppId.
  std::size_t requests = 0;
};

// Only a push under 3490 qualifies: its outer notice must parse and name kAppId and uin 0, and its
// body must parse as the inner notice. Any other input expects no report and no request.
Expected ReadNotify(unsigned int cmdid, const std::string& data) {
  Expected expected;
  ZarnIMSDKUinNotify notice;
  ZarnIMSDKUinNotifyBody inner;
  if (cmdid != kNotifyCmdid || !notice.ParseFromString(data) || notice.appid() != kAppId ||
      notice.uin() != kUin || !inner.ParseFromString(notice.body())) {
    return expected;
  }
  switch (inner.cmdid()) {
    case 3092: {
      zarn::ImNotify sync;
      // A sync notice that parses starts one request and gives no report.
      if (sync.ParseFromString(inner.body())) expected.requests = 1;
      break;
    }
    case 3235: {
      zarn::ImQuappVoipNotifyData room;
      if (!room.ParseFromString(inner.body())) break;
      // The fake service answers no request: the transport error, no room.
      expected.requests = 1;
      // The join is reported with room id 0 and "invalid", since no room comes back.
      expected.reports.push_back(
          Recorder::Join({"join", "0", room.groupid(), room.fromzarnimid(), "invalid"}));
      break;
    }
    case 3236: {
      zarn::ImQuappVoipNotifyHangUpData hangup;
      if (!hangup.ParseFromString(inner.body())) break;
      // The hang-up is reported straight from the parsed fields, with the hang-up type as a
      // number.
      expected.reports.push_back(
          Recorder::Join({"hanguped", hangup.fromzarnid(), hangup.fromopenid(), hangup.groupid(),
                          std::to_string(hangup.hanguptype())}));
      break;
    }
    case kThirdNotify:
      // The subscribed third-party notice passes its inner body on unparsed, under 4800.
      expected.reports.push_back(Recorder::Join({"third", "4800", inner.body()}));
      break;
    // 3155 and every unlisted inner id give neither a report nor a request.
    default:
      break;
  }
  return expected;
}

// Only one push gives a report: command id 1 carrying an added message of type 10004, whose
// content is an IoT message naming kAppId and uin 0. It gives a single "message 0" line built from
// the command's id, its create time and the IoT body.
Expected ReadSyncMessage(unsigned int cmdid, const std::string& data) {
  Expected expected;
  zarn::AddMsgCmd command;
  zarn::MsgIotAppMsg iot;
  if (cmdid != 1 || !command.ParseFromString(data) || command.msgtype() != 10004 ||
      !iot.ParseFromString(command.content()) || iot.appid() != kAppId || iot.uin() != kUin) {
    return expected;
  }
  ImAppMessage message;
  message.set_msgid(command.id());
  message.set_createtime(command.createtime());
  message.set_body(iot.appbody());
  expected.reports.push_back("message 0 " + message.SerializePartialAsString());
  return expected;
}

// Wraps an IoT message in an added-message command with a fixed id of 77 and a fixed create time,
// so only the type, ids and body vary.
std::string IotMessageOf(unsigned int type, const std::string& appid, std::uint64_t uin,
                         const std::string& body) {
  zarn::MsgIotAppMsg iot;
  iot.set_appid(appid);
  iot.set_uin(uin);
  iot.set_appbody(body);
  zarn::AddMsgCmd command;
  command.set_id(77);
  command.set_msgtype(type);
  command.set_createtime(1700000000);
  command.set_content(iot.SerializeAsString());
  return command.SerializeAsString();
}

// The input's layout: the kind of push, flags (own application id, own uin, stop right after
// the push), a selector (the inner notice, the message type or the command id: 0 picks the one
// the object acts on) and the body.
enum Kind : std::uint8_t { kBuiltNotify, kRawNotify, kBuiltMessage, kRawMessage, kKinds };
// The flag bits of the input's second byte; each can be set independently, e.g. 7 sets all three.
constexpr std::uint8_t kOwnApp = 1;
constexpr std::uint8_t kOwnUin = 2;
constexpr std::uint8_t kStop = 4;

// The three header bytes in input order, then the body. Example: SeedOf(kBuiltNotify, 3, 0, b) is
// bytes 0, 3, 0 followed by b.
std::string SeedOf(Kind kind, std::uint8_t flags, std::uint8_t select, const std::string& body) {
  return std::string{static_cast<char>(kind), static_cast<char>(flags), static_cast<char>(select)} +
         body;
}

}  // namespace

// There are two seeds for each of the five inner notices, one with both own ids and one that also
// stops. Further seeds have one foreign id, an unknown inner id, raw notifications under 3490 and
// under 9, and sync messages of the right and a wrong type.
std::vector<std::string> zarn_fuzz::Seeds() {
  zarn::ImQuappVoipNotifyHangUpData hangup;
  hangup.set_fromzarnid("im-a");
  hangup.set_fromopenid("open-a");
  hangup.set_groupid("g-1");
  hangup.set_hanguptype(zarn::HANG_UP_TYPE_2);
  zarn::ImQuappVoipNotifyData room;
  room.set_groupid("g-2");
  room.set_fromzarnimid("im-b");
  zarn::ImNotify sync;
  sync.set_selector(5);
  // bodies[i] goes with inner selector i. A sync notice goes with 3092, arbitrary bytes with 3155,
  // a room with 3235, a hang-up with 3236, and bytes with a NUL with 4800.
  const std::string bodies[] = {sync.SerializeAsString(), "voip", room.SerializeAsString(),
                                hangup.SerializeAsString(), std::string("third\0party", 11)};
  const std::uint8_t own = kOwnApp | kOwnUin;
  std::vector<std::string> seeds;
  for (std::uint8_t inner = 0; inner < 5; ++inner) {
    seeds.push_back(SeedOf(kBuiltNotify, own, inner, bodies[inner]));
    seeds.push_back(SeedOf(kBuiltNotify, own | kStop, inner, bodies[inner]));
  }
  seeds.push_back(SeedOf(kBuiltNotify, kOwnUin, 4, "other application"));
  seeds.push_back(SeedOf(kBuiltNotify, kOwnApp, 3, bodies[3]));
  // 0xf7 is not below 0xf0, so it becomes the inner id itself, which no case handles.
  seeds.push_back(SeedOf(kBuiltNotify, own, 0xf7, "unknown inner"));
  seeds.push_back(SeedOf(kRawNotify, 0, 0, zarn_test::ImNotify(kAppId, kUin, kThirdNotify, "raw")));
  seeds.push_back(SeedOf(kRawNotify, 0, 9, "not the notification"));
  seeds.push_back(SeedOf(kBuiltMessage, own, 0, "iot body"));
  seeds.push_back(SeedOf(kBuiltMessage, own | kStop, 0, "iot body"));
  seeds.push_back(SeedOf(kBuiltMessage, kOwnApp, 0, "other uin"));
  // Selector 1 makes the message type 1 rather than 10004, so nothing is expected.
  seeds.push_back(SeedOf(kBuiltMessage, own, 1, "a text message"));
  seeds.push_back(SeedOf(kRawMessage, 0, 0, IotMessageOf(10004, kAppId, kUin, "raw iot")));
  seeds.push_back(SeedOf(kRawMessage, 0, 0, "\xff\xff"));
  seeds.push_back(SeedOf(kRawMessage, 0, 2, "not an added message"));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The header takes three bytes; shorter inputs are ignored.
  if (size < 3) return 0;
  // A pushed invitation joins its room, and a newer one replaces (cancels) a join still in
  // flight, whose reply may then race the cancel.
  zarn_fuzz::AllowSettledTwice();
  Im& im = StartedIm();
  // Drops earlier inputs' log lines, so the failure text below shows only this input's.
  zarn_fuzz::TakeLogLines();
  // Example: header bytes 0x05, 0x07, 0x02 give kind 5 % 4, which is kRawNotify. The flags set own
  // app, own uin and stop, and the selector is 2.
  const Kind kind = static_cast<Kind>(data[0] % kKinds);
  const std::uint8_t flags = data[1];
  const std::uint8_t select = data[2];
  const std::string body(reinterpret_cast<const char*>(data) + 3, size - 3);
  const char* appid = (flags & kOwnApp) != 0 ? kAppId : "app-other";
  const std::uint64_t uin = (flags & kOwnUin) != 0 ? kUin : 4242;
  const bool stop = (flags & kStop) != 0;
  const bool notify = kind == kBuiltNotify || kind == kRawNotify;
  unsigned int cmdid = notify ? kNotifyCmdid : 1;
  std::string push = body;
  switch (kind) {
    case kBuiltNotify:
      // A selector below 0xf0 picks from kInnerCmdids modulo 5, so 7 gives 3235. From 0xf0 up, the
      // selector is used as the inner id unchanged.
      push =
          zarn_test::ImNotify(appid, uin, select < 0xf0 ? kInnerCmdids[select % 5] : select, body);
      break;
    case kBuiltMessage:
      // Selector 0 gives the IoT type 10004; any other value becomes the message type.
      push = IotMessageOf(select == 0 ? 10004 : select, appid, uin, body);
      break;
    default:
      // For raw pushes, a nonzero selector replaces the command id. So selector 9 sends the body
      // under 9 instead of 3490 or 1.
      if (select != 0) cmdid = select;
      break;
  }
  // The expectation is computed from the exact bytes about to be pushed, without asking the object
  // anything.
  const Expected expected = notify ? ReadNotify(cmdid, push) : ReadSyncMessage(cmdid, push);

  FakeService& service = FakeService::Instance();
  // Pushes go to kAppId whatever the flags say; foreign ids exist only inside the pushed bytes.
  // Exactly one object must receive the push.
  const std::size_t queued =
      notify ? service.PushNotify(kAppId, cmdid, push, FakePushFilter::kAll)
             : service.PushSyncMessage(kAppId, cmdid, push, FakePushFilter::kAll);
  ZARN_FUZZ_CHECK(queued == 1, "the push reached " + std::to_string(queued) + " objects");
  // Uninit follows the push at once. The recorder is marked stopped only after Uninit returns, so
  // reports while it runs are allowed.
  if (stop) {
    im.im->Uninit();
    im.recorder.SetStopped(true);
  }
  Settle();
  const std::vector<std::string> heard = im.recorder.Take();
  // Only requests made for kAppId are counted.
  const std::size_t requests = service.Requests(kAppId).size();
  if (stop) {
    // Whatever was heard came before Uninit returned, and is no more than the push gives.
    std::vector<std::string> rest = expected.reports;
    // Each heard line removes one matching expected line. A report heard twice fails even if it is
    // expected once, while fewer reports than expected, in any order, pass.
    for (const std::string& line : heard) {
      const auto it = std::find(rest.begin(), rest.end(), line);
      ZARN_FUZZ_CHECK(it != rest.end(), "a report the push does not give: " + line);
      rest.erase(it);
    }
    ZARN_FUZZ_CHECK(requests <= expected.requests, std::to_string(requests) + " requests");
    // Clears the service and restarts the object, so the next input finds it running.
    service.Reset();
    im.Start();
    return 0;
  }
  std::string lines;
  for (const zarn_fuzz::LoggedLine& line : zarn_fuzz::TakeLogLines()) {
    // Lines that mention Join or have level 4 or above are gathered only to explain a failure.
    if (line.text.find("Join") != std::string::npos || line.level >= 4) lines += "\n  " + line.text;
  }
  // Without a stop, the reports must equal the expectation exactly, in order and in count.
  ZARN_FUZZ_CHECK(heard == expected.reports,
                  lines + "\n" + std::to_string(heard.size()) + " reports, " +
                      std::to_string(expected.reports.size()) + " expected" +
                      (heard.empty() ? "" : ": " + heard[0]));
  // The request count must match too: one for a parsed sync notice or a join, none otherwise.
  ZARN_FUZZ_CHECK(
      requests == expected.requests,
      std::to_string(requests) + " requests, " + std::to_string(expected.requests) + " expected");
  service.Reset();
  return 0;
}
