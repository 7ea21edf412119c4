// Every IM operation that talks to the server against every fault the fake service can make,
// driven through the public facades and the core object's exports on the looper test clock:
// each operation reports exactly once (a cancelled one, and any after Uninit, not at all), and
// the account and the database keep what the row says.
//
// A row's timeline is what the server and the application saw, one segment per action of the
// row: "<action>: <events>" with the actions "start" (the operation is called), "cancel",
// "release" (held replies are delivered), "uninit", "destroy" (every holder is released, the
// last one taking the core object), "@<ms>" (the test clock has moved that far since the start)
// and "after uninit" (held replies released, the clock moved on and pushes injected once the
// stop has returned). A segment in which nothing happened is left out. The events: "send
// <cmdid>" per request that reached the server, then one per report, "<report> <code>".
//
// A row's leftover is what the stopped object left in "im_account.ini" (the IM id, nickname,
// small avatar and sync key) and in "main.sqlite" (contacts with their remarks, friend
// requests), and whether the QR code image is in the cache directory. Every row starts with
// the contact "c1" and the friend request of "asker" stored.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qorv/base64.h"
#include "tests/support/account_copy.h"
#include "tests/support/capture_appender.h"
#include "tests/support/event_log.h"
#include "tests/support/fault_timeline.h"
#include "tests/support/im_contact_store.h"
#include "tests/support/im_replies.h"
#include "tests/support/raw_sqlite.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"
#include "tests/support/wait_ceiling.h"
#include "zarn_im.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_im_interface/zarn_im_interface.h"
#include "zarn_im_interface/zarn_im_voip_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakePushFilter;
using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;

constexpr char kApp[] = "app-fault-matrix";
constexpr unsigned long kUin = 4294967301UL;
constexpr char kPicUrl[] = "http://pic/new";

enum class Op {
  kLogin,          // Login: the authentication (3160), then the profile
  kProfile,        // Login whose authentication succeeds: the profile (3200)
  kInitContacts,   // InitImContact: the download (3172), then a sync
  kSync,           // StartSync (3135)
  kTextMsg,        // SendImTextMsg (3111)
  kIotCmd,         // SendImIotCmd (3033)
  kAppRequest,     // SendAppRequest (9001)
  kTicket,         // GetImTicket (3489)
  kQrcode,         // GetImPublicAccountQrcode (3083)
  kCreateRoom,     // voice-call facade CreateImVoipRoom (3258)
  kJoinRoom,       // core object JoinImVoipRoom (3078)
  kHangup,         // voice-call facade HangupImVoip (3255)
  kInvite,         // voice-call facade InviteImVoip (3508)
  kNickname,       // UpdateImNickname (oplog 3005)
  kAlias,          // UpdateContactAlias of "c1" (oplog 3005), retried on the clock
  kAcceptFriend,   // AcceptImFriendRequest of "asker" (3336), 2 s later, retried on the clock
  kAvatarUpload,   // UploadImAvatarFile (3131), then the refresh
  kAvatarRefresh,  // core object RefreshImAvatar (3478)
};

enum class Fault {
  kTransportError,        // every request of the operation fails in transport
  kGarbage,               // every reply is unreadable
  kNoReplyThenCancel,     // the reply waits; the operation is cancelled; the reply comes late
  kNoReplyThenCancelAll,  // the same with the core object's Cancel(0), of everything in flight
  // The operation is cancelled from inside its request's send, before the call has registered
  // the request; the reply waits, then comes late.
  kCancelInSend,
  kEarly,            // the reply overtakes SendRequest
  kUninitInFlight,   // Uninit while the reply waits
  kDestroyInFlight,  // every holder released, the core object with the last, while the reply waits
  // The network library's teardown returns at once; Uninit is called while the operation's
  // report runs (held inside the application's callback).
  kUninitInReport,
  // The same with every holder released, the core object with the last.
  kDestroyInReport,
};

struct Row {
  Op op;
  Fault fault;
  const char* timeline;
  const char* leftover;
};

// An operation that the core object's `Cancel` does not reach by a type of its own.
constexpr ImCancelType kNoCancel = IM_CANCEL_TYPE_RESERVED_MINUS_1;

// The name of each operation, the request of it that gets the row's fault and its cancel type,
// in the order of `Op`.
struct OpInfo {
  const char* name;
  unsigned int cmdid;
  ImCancelType cancel;
};
constexpr OpInfo kOps[] = {
    {"Login", 3160, kNoCancel},
    {"Profile", 3200, kNoCancel},
    {"InitContacts", 3172, kNoCancel},
    {"Sync", 3135, kNoCancel},
    {"TextMsg", 3111, kNoCancel},
    {"IotCmd", 3033, kNoCancel},
    {"AppRequest", 9001, kNoCancel},
    {"Ticket", 3489, IM_CANCEL_TYPE_GET_IM_TICKET},
    {"Qrcode", 3083, IM_CANCEL_TYPE_GET_PUBLIC_ACCOUNT_QRCODE},
    {"CreateRoom", 3258, IM_CANCEL_TYPE_CREATE_VOIP_ROOM},
    {"JoinRoom", 3078, IM_CANCEL_TYPE_JOIN_VOIP_ROOM},
    {"Hangup", 3255, IM_CANCEL_TYPE_HANGUP_VOIP},
    {"Invite", 3508, IM_CANCEL_TYPE_INVITE_VOIP},
    {"Nickname", 3005, IM_CANCEL_TYPE_UPDATE_NICKNAME},
    {"Alias", 3005, kNoCancel},
    {"AcceptFriend", 3336, kNoCancel},
    {"AvatarUpload", 3131, kNoCancel},
    {"AvatarRefresh", 3478, IM_CANCEL_TYPE_REFRESH_AVATAR},
};

const OpInfo& Info(Op op) { return kOps[static_cast<int>(op)]; }
const char* OpName(Op op) { return Info(op).name; }
unsigned int CmdidOf(Op op) { return Info(op).cmdid; }

// In the order of `Fault`.
constexpr const char* kFaultNames[] = {
    "TransportError", "Garbage",         "NoReplyThenCancel", "NoReplyThenCancelAll",
    "CancelInSend",   "Early",           "UninitInFlight",    "DestroyInFlight",
    "UninitInReport", "DestroyInReport",
};

const char* FaultName(Fault fault) { return kFaultNames[static_cast<int>(fault)]; }

// The stored state every row starts from.
constexpr char kUntouched[] = "id= nick= avatar= key= | contacts=c1: | requests=asker | qr=0";

const Row kRows[] = {
    // The login: 0 once the authentication succeeded, then the profile is fetched.
    {Op::kLogin, Fault::kTransportError, "start: send 3160, login -30000", kUntouched},
    {Op::kLogin, Fault::kGarbage, "start: send 3160, login 1", kUntouched},
    {Op::kLogin, Fault::kNoReplyThenCancel, "start: send 3160", kUntouched},
    {Op::kLogin, Fault::kNoReplyThenCancelAll, "start: send 3160", kUntouched},
    {Op::kLogin, Fault::kEarly, "start: send 3160, send 3200, login 0",
     "id=im-id nick=Nick avatar=http://small key= | contacts=c1: | requests=asker | qr=0"},
    {Op::kLogin, Fault::kUninitInFlight, "start: send 3160", kUntouched},
    {Op::kLogin, Fault::kDestroyInFlight, "start: send 3160", kUntouched},
    {Op::kLogin, Fault::kUninitInReport, "start: send 3160 | release: login 0",
     "id=im-id nick= avatar= key= | contacts=c1: | requests=asker | qr=0"},
    {Op::kLogin, Fault::kDestroyInReport, "start: send 3160 | release: login 0",
     "id=im-id nick= avatar= key= | contacts=c1: | requests=asker | qr=0"},
    // The profile after a successful login: its failure is logged, not reported, and stores
    // nothing; the login's cancel cancels it.
    {Op::kProfile, Fault::kTransportError, "start: send 3160, send 3200, login 0",
     "id=im-id nick= avatar= key= | contacts=c1: | requests=asker | qr=0"},
    {Op::kProfile, Fault::kGarbage, "start: send 3160, send 3200, login 0",
     "id=im-id nick= avatar= key= | contacts=c1: | requests=asker | qr=0"},
    {Op::kProfile, Fault::kNoReplyThenCancel, "start: send 3160, send 3200, login 0",
     "id=im-id nick= avatar= key= | contacts=c1: | requests=asker | qr=0"},
    {Op::kProfile, Fault::kEarly, "start: send 3160, send 3200, login 0",
     "id=im-id nick=Nick avatar=http://small key= | contacts=c1: | requests=asker | qr=0"},
    {Op::kProfile, Fault::kUninitInFlight, "start: send 3160, send 3200, login 0",
     "id=im-id nick= avatar= key= | contacts=c1: | requests=asker | qr=0"},
    {Op::kProfile, Fault::kDestroyInFlight, "start: send 3160, send 3200, login 0",
     "id=im-id nick= avatar= key= | contacts=c1: | requests=asker | qr=0"},
    // The contact download: the page's contacts, then the sync that follows it.
    {Op::kInitContacts, Fault::kTransportError, "start: send 3172, init -30000", kUntouched},
    {Op::kInitContacts, Fault::kGarbage, "start: send 3172, init 1", kUntouched},
    {Op::kInitContacts, Fault::kEarly,
     "start: send 3172, send 3135, contact1-n1 0, init 0, contact1-s1 0",
     "id= nick= avatar= key=sync-key | contacts=c1: n1: s1: | requests=asker | qr=0"},
    {Op::kInitContacts, Fault::kUninitInFlight, "start: send 3172", kUntouched},
    {Op::kInitContacts, Fault::kDestroyInFlight, "start: send 3172", kUntouched},
    {Op::kInitContacts, Fault::kUninitInReport, "start: send 3172 | release: contact1-n1 0",
     "id= nick= avatar= key= | contacts=c1: n1: | requests=asker | qr=0"},
    {Op::kInitContacts, Fault::kDestroyInReport, "start: send 3172 | release: contact1-n1 0",
     "id= nick= avatar= key= | contacts=c1: n1: | requests=asker | qr=0"},
    // A sync reports nothing of its own; a failed one stores no key.
    {Op::kSync, Fault::kTransportError, "start: send 3135", kUntouched},
    {Op::kSync, Fault::kGarbage, "start: send 3135", kUntouched},
    {Op::kSync, Fault::kEarly, "start: send 3135, contact1-s1 0",
     "id= nick= avatar= key=sync-key | contacts=c1: s1: | requests=asker | qr=0"},
    {Op::kSync, Fault::kUninitInFlight, "start: send 3135", kUntouched},
    {Op::kSync, Fault::kDestroyInFlight, "start: send 3135", kUntouched},
    {Op::kSync, Fault::kUninitInReport, "start: send 3135 | release: contact1-s1 0",
     "id= nick= avatar= key= | contacts=c1: s1: | requests=asker | qr=0"},
    {Op::kSync, Fault::kDestroyInReport, "start: send 3135 | release: contact1-s1 0",
     "id= nick= avatar= key= | contacts=c1: s1: | requests=asker | qr=0"},
    // Messages have no cancel of their own.
    {Op::kTextMsg, Fault::kTransportError, "start: send 3111, msg -30000", kUntouched},
    {Op::kTextMsg, Fault::kGarbage, "start: send 3111, msg 1", kUntouched},
    {Op::kTextMsg, Fault::kEarly, "start: send 3111, msg 0", kUntouched},
    {Op::kTextMsg, Fault::kUninitInFlight, "start: send 3111", kUntouched},
    {Op::kTextMsg, Fault::kDestroyInFlight, "start: send 3111", kUntouched},
    {Op::kTextMsg, Fault::kUninitInReport, "start: send 3111 | release: msg 0", kUntouched},
    {Op::kTextMsg, Fault::kDestroyInReport, "start: send 3111 | release: msg 0", kUntouched},
    {Op::kIotCmd, Fault::kTransportError, "start: send 3033, msg -30000", kUntouched},
    {Op::kIotCmd, Fault::kGarbage, "start: send 3033, msg 1", kUntouched},
    {Op::kIotCmd, Fault::kEarly, "start: send 3033, msg 0", kUntouched},
    {Op::kIotCmd, Fault::kUninitInFlight, "start: send 3033", kUntouched},
    {Op::kIotCmd, Fault::kDestroyInFlight, "start: send 3033", kUntouched},
    {Op::kIotCmd, Fault::kUninitInReport, "start: send 3033 | release: msg 0", kUntouched},
    {Op::kIotCmd, Fault::kDestroyInReport, "start: send 3033 | release: msg 0", kUntouched},
    // The application's request: its bytes are not examined.
    {Op::kAppRequest, Fault::kTransportError, "start: send 9001, app -30000", kUntouched},
    {Op::kAppRequest, Fault::kGarbage, "start: send 9001, app 0", kUntouched},
    {Op::kAppRequest, Fault::kNoReplyThenCancel, "start: send 9001", kUntouched},
    {Op::kAppRequest, Fault::kEarly, "start: send 9001, app 0", kUntouched},
    {Op::kAppRequest, Fault::kUninitInFlight, "start: send 9001", kUntouched},
    {Op::kAppRequest, Fault::kDestroyInFlight, "start: send 9001", kUntouched},
    {Op::kAppRequest, Fault::kUninitInReport, "start: send 9001 | release: app 0", kUntouched},
    {Op::kAppRequest, Fault::kDestroyInReport, "start: send 9001 | release: app 0", kUntouched},
    // Ticket, QR code and voice-call rooms.
    {Op::kTicket, Fault::kTransportError, "start: send 3489, ticket -30000", kUntouched},
    {Op::kTicket, Fault::kGarbage, "start: send 3489, ticket 1", kUntouched},
    {Op::kTicket, Fault::kNoReplyThenCancel, "start: send 3489", kUntouched},
    {Op::kTicket, Fault::kNoReplyThenCancelAll, "start: send 3489", kUntouched},
    {Op::kTicket, Fault::kEarly, "start: send 3489, ticket 0", kUntouched},
    {Op::kTicket, Fault::kUninitInFlight, "start: send 3489", kUntouched},
    {Op::kTicket, Fault::kDestroyInFlight, "start: send 3489", kUntouched},
    {Op::kTicket, Fault::kUninitInReport, "start: send 3489 | release: ticket 0", kUntouched},
    {Op::kTicket, Fault::kDestroyInReport, "start: send 3489 | release: ticket 0", kUntouched},
    {Op::kQrcode, Fault::kTransportError, "start: send 3083, qrcode -30000", kUntouched},
    {Op::kQrcode, Fault::kGarbage, "start: send 3083, qrcode 1", kUntouched},
    {Op::kQrcode, Fault::kNoReplyThenCancel, "start: send 3083", kUntouched},
    {Op::kQrcode, Fault::kNoReplyThenCancelAll, "start: send 3083", kUntouched},
    {Op::kQrcode, Fault::kEarly, "start: send 3083, qrcode 0",
     "id= nick= avatar= key= | contacts=c1: | requests=asker | qr=1"},
    {Op::kQrcode, Fault::kUninitInFlight, "start: send 3083", kUntouched},
    {Op::kQrcode, Fault::kDestroyInFlight, "start: send 3083", kUntouched},
    {Op::kQrcode, Fault::kUninitInReport, "start: send 3083 | release: qrcode 0",
     "id= nick= avatar= key= | contacts=c1: | requests=asker | qr=1"},
    {Op::kQrcode, Fault::kDestroyInReport, "start: send 3083 | release: qrcode 0",
     "id= nick= avatar= key= | contacts=c1: | requests=asker | qr=1"},
    {Op::kCreateRoom, Fault::kTransportError, "start: send 3258, create -30000", kUntouched},
    {Op::kCreateRoom, Fault::kGarbage, "start: send 3258, create 1", kUntouched},
    {Op::kCreateRoom, Fault::kNoReplyThenCancel, "start: send 3258", kUntouched},
    {Op::kCreateRoom, Fault::kNoReplyThenCancelAll, "start: send 3258", kUntouched},
    {Op::kCreateRoom, Fault::kEarly, "start: send 3258, create 0", kUntouched},
    {Op::kCreateRoom, Fault::kUninitInFlight, "start: send 3258", kUntouched},
    {Op::kCreateRoom, Fault::kDestroyInFlight, "start: send 3258", kUntouched},
    {Op::kCreateRoom, Fault::kUninitInReport, "start: send 3258 | release: create 0", kUntouched},
    {Op::kCreateRoom, Fault::kDestroyInReport, "start: send 3258 | release: create 0", kUntouched},
    // Joining reports no code: a failure reads as a room that is not valid.
    {Op::kJoinRoom, Fault::kTransportError, "start: send 3078, join 0", kUntouched},
    {Op::kJoinRoom, Fault::kGarbage, "start: send 3078, join 0", kUntouched},
    {Op::kJoinRoom, Fault::kNoReplyThenCancel, "start: send 3078", kUntouched},
    {Op::kJoinRoom, Fault::kNoReplyThenCancelAll, "start: send 3078", kUntouched},
    {Op::kJoinRoom, Fault::kEarly, "start: send 3078, join 1", kUntouched},
    {Op::kJoinRoom, Fault::kUninitInFlight, "start: send 3078", kUntouched},
    {Op::kJoinRoom, Fault::kDestroyInFlight, "start: send 3078", kUntouched},
    {Op::kJoinRoom, Fault::kUninitInReport, "start: send 3078 | release: join 1", kUntouched},
    {Op::kJoinRoom, Fault::kDestroyInReport, "start: send 3078 | release: join 1", kUntouched},
    {Op::kHangup, Fault::kTransportError, "start: send 3255, hangup -30000", kUntouched},
    {Op::kHangup, Fault::kGarbage, "start: send 3255, hangup 1", kUntouched},
    {Op::kHangup, Fault::kNoReplyThenCancel, "start: send 3255", kUntouched},
    {Op::kHangup, Fault::kNoReplyThenCancelAll, "start: send 3255", kUntouched},
    {Op::kHangup, Fault::kEarly, "start: send 3255, hangup 0", kUntouched},
    {Op::kHangup, Fault::kUninitInFlight, "start: send 3255", kUntouched},
    {Op::kHangup, Fault::kDestroyInFlight, "start: send 3255", kUntouched},
    {Op::kHangup, Fault::kUninitInReport, "start: send 3255 | release: hangup 0", kUntouched},
    {Op::kHangup, Fault::kDestroyInReport, "start: send 3255 | release: hangup 0", kUntouched},
    {Op::kInvite, Fault::kTransportError, "start: send 3508, invite -30000", kUntouched},
    {Op::kInvite, Fault::kGarbage, "start: send 3508, invite 1", kUntouched},
    {Op::kInvite, Fault::kNoReplyThenCancel, "start: send 3508", kUntouched},
    {Op::kInvite, Fault::kNoReplyThenCancelAll, "start: send 3508", kUntouched},
    {Op::kInvite, Fault::kEarly, "start: send 3508, invite 0", kUntouched},
    {Op::kInvite, Fault::kUninitInFlight, "start: send 3508", kUntouched},
    {Op::kInvite, Fault::kDestroyInFlight, "start: send 3508", kUntouched},
    {Op::kInvite, Fault::kUninitInReport, "start: send 3508 | release: invite 0", kUntouched},
    {Op::kInvite, Fault::kDestroyInReport, "start: send 3508 | release: invite 0", kUntouched},
    // The nickname change is sent, not stored.
    {Op::kNickname, Fault::kTransportError, "start: send 3005, nickname -30000", kUntouched},
    {Op::kNickname, Fault::kGarbage, "start: send 3005, nickname 1", kUntouched},
    {Op::kNickname, Fault::kNoReplyThenCancel, "start: send 3005", kUntouched},
    {Op::kNickname, Fault::kNoReplyThenCancelAll, "start: send 3005", kUntouched},
    {Op::kNickname, Fault::kEarly, "start: send 3005, nickname 0", kUntouched},
    {Op::kNickname, Fault::kUninitInFlight, "start: send 3005", kUntouched},
    {Op::kNickname, Fault::kDestroyInFlight, "start: send 3005", kUntouched},
    {Op::kNickname, Fault::kUninitInReport, "start: send 3005 | release: nickname 0", kUntouched},
    {Op::kNickname, Fault::kDestroyInReport, "start: send 3005 | release: nickname 0", kUntouched},
    // The alias: retried three times 2 s apart before the failure is reported.
    {Op::kAlias, Fault::kTransportError,
     "start: send 3005 | @2000: send 3005 | @4000: send 3005 | @6000: send 3005, alias -30000",
     kUntouched},
    {Op::kAlias, Fault::kGarbage,
     "start: send 3005 | @2000: send 3005 | @4000: send 3005 | @6000: send 3005, alias 1",
     kUntouched},
    {Op::kAlias, Fault::kEarly, "start: send 3005, alias 0",
     "id= nick= avatar= key= | contacts=c1:Alias | requests=asker | qr=0"},
    {Op::kAlias, Fault::kUninitInFlight, "start: send 3005", kUntouched},
    {Op::kAlias, Fault::kDestroyInFlight, "start: send 3005", kUntouched},
    {Op::kAlias, Fault::kUninitInReport, "start: send 3005 | release: alias 0",
     "id= nick= avatar= key= | contacts=c1:Alias | requests=asker | qr=0"},
    {Op::kAlias, Fault::kDestroyInReport, "start: send 3005 | release: alias 0",
     "id= nick= avatar= key= | contacts=c1:Alias | requests=asker | qr=0"},
    // The friend acceptance: 2 s after the call, retried after 2, 20, 30, 40 and 50 s; a request
    // given up stays stored.
    {Op::kAcceptFriend, Fault::kTransportError,
     "@2000: send 3336 | @4000: send 3336 | @28000: send 3336 | @58000: send 3336 | @98000: send "
     "3336 | @148000: send 3336, verified -30000",
     kUntouched},
    {Op::kAcceptFriend, Fault::kGarbage,
     "@2000: send 3336 | @4000: send 3336 | @28000: send 3336 | @58000: send 3336 | @98000: send "
     "3336 | @148000: send 3336, verified 1",
     kUntouched},
    {Op::kAcceptFriend, Fault::kEarly, "@2000: send 3336, verified 0",
     "id= nick= avatar= key= | contacts=c1: | requests= | qr=0"},
    {Op::kAcceptFriend, Fault::kUninitInFlight, "@2000: send 3336", kUntouched},
    {Op::kAcceptFriend, Fault::kDestroyInFlight, "@2000: send 3336", kUntouched},
    {Op::kAcceptFriend, Fault::kUninitInReport, "@2000: send 3336 | release: verified 0",
     "id= nick= avatar= key= | contacts=c1: | requests= | qr=0"},
    {Op::kAcceptFriend, Fault::kDestroyInReport, "@2000: send 3336 | release: verified 0",
     "id= nick= avatar= key= | contacts=c1: | requests= | qr=0"},
    // The avatar: the upload, then the refresh that makes it the account's.
    {Op::kAvatarUpload, Fault::kTransportError, "start: send 3131, avatar -30000", kUntouched},
    {Op::kAvatarUpload, Fault::kGarbage, "start: send 3131, avatar 1", kUntouched},
    {Op::kAvatarUpload, Fault::kEarly, "start: send 3131, send 3478, avatar 0", kUntouched},
    {Op::kAvatarUpload, Fault::kUninitInFlight, "start: send 3131", kUntouched},
    {Op::kAvatarUpload, Fault::kDestroyInFlight, "start: send 3131", kUntouched},
    {Op::kAvatarUpload, Fault::kUninitInReport, "start: send 3131 | release: send 3478, avatar 0",
     kUntouched},
    {Op::kAvatarUpload, Fault::kDestroyInReport, "start: send 3131 | release: send 3478, avatar 0",
     kUntouched},
    {Op::kAvatarRefresh, Fault::kTransportError, "start: send 3478, avatar -30000", kUntouched},
    {Op::kAvatarRefresh, Fault::kGarbage, "start: send 3478, avatar 1", kUntouched},
    {Op::kAvatarRefresh, Fault::kNoReplyThenCancel, "start: send 3478", kUntouched},
    {Op::kAvatarRefresh, Fault::kNoReplyThenCancelAll, "start: send 3478", kUntouched},
    {Op::kAvatarRefresh, Fault::kEarly, "start: send 3478, avatar 0", kUntouched},
    {Op::kAvatarRefresh, Fault::kUninitInFlight, "start: send 3478", kUntouched},
    {Op::kAvatarRefresh, Fault::kDestroyInFlight, "start: send 3478", kUntouched},
    {Op::kAvatarRefresh, Fault::kUninitInReport, "start: send 3478 | release: avatar 0",
     kUntouched},
    {Op::kAvatarRefresh, Fault::kDestroyInReport, "start: send 3478 | release: avatar 0",
     kUntouched},
    // Cancelled from inside the request's send, before the call has registered the request:
    // the cancel still reaches it, and nothing is reported.
    {Op::kTicket, Fault::kCancelInSend, "start: send 3489", kUntouched},
    {Op::kQrcode, Fault::kCancelInSend, "start: send 3083", kUntouched},
    {Op::kCreateRoom, Fault::kCancelInSend, "start: send 3258", kUntouched},
    {Op::kJoinRoom, Fault::kCancelInSend, "start: send 3078", kUntouched},
    {Op::kHangup, Fault::kCancelInSend, "start: send 3255", kUntouched},
    {Op::kInvite, Fault::kCancelInSend, "start: send 3508", kUntouched},
    {Op::kNickname, Fault::kCancelInSend, "start: send 3005", kUntouched},
    {Op::kAvatarRefresh, Fault::kCancelInSend, "start: send 3478", kUntouched},
};

// Names the row in a failure message.
void PrintTo(const Row& row, std::ostream* os) {
  *os << OpName(row.op) << "/" << FaultName(row.fault);
}

template <typename Response>
std::string WithRet(Response response) {
  response.mutable_baseresponse()->set_ret(0);
  return response.SerializeAsString();
}

// The server's answer to each request when all goes well.
std::string SuccessBody(unsigned int cmdid) {
  switch (cmdid) {
    case 3160:
      return zarn_test::ImAuthReply(kUin, "im-id");
    case 3200: {
      zarn::ModUserInfo profile;
      profile.set_uin(kUin);
      profile.set_nickname("Nick");
      profile.set_smallheadimgurl("http://small");
      return zarn_test::ImProfileReply(0, &profile);
    }
    case 3172: {
      zarn::ImInitResponse response;
      response.set_currentsynckey("init-key");
      response.set_maxsynckey("init-key");
      *response.add_cmdlist() = zarn_test::ImContactCmd("n1", "nick-n1");
      return WithRet(response);
    }
    case 3135: {
      zarn::ImSyncResponse response;
      response.set_keybuf("sync-key");
      *response.add_cmdlist() = zarn_test::ImContactCmd("s1", "nick-s1");
      return WithRet(response);
    }
    case 3111: {
      zarn::SendTextResponse response;
      response.set_msgid(71);
      return WithRet(response);
    }
    case 3033: {
      zarn::SendIotCmdResponse response;
      response.set_msgid(72);
      return WithRet(response);
    }
    case 3489:
      return zarn_test::ImTicketReply();
    case 3083: {
      zarn::ImGetPublicAccountQrCodeResponse response;
      response.set_qrcode("qr-image");
      response.set_expirestime(900);
      return WithRet(response);
    }
    case 3258: {
      zarn::CreateRoomResponse response;
      response.set_roomid(4242);
      response.set_groupid("group");
      return WithRet(response);
    }
    case 3078: {
      zarn::JoinRoomRespesponse response;
      response.set_roomid(4243);
      response.set_roomvalid(true);
      return WithRet(response);
    }
    case 3255:
      return WithRet(zarn::VoipHangUpResponse());
    case 3508:
      return WithRet(zarn::VoipInviteResponse());
    case 3005:
      return WithRet(zarn::ImOplogResponse());
    case 3336:
      return WithRet(zarn::ImAcceptFriendRequestResponse());
    case 3131: {
      zarn::ImUploadFileResponse response;
      response.set_startpos(4);
      response.set_picurl(kPicUrl);
      return WithRet(response);
    }
    case 3478:
      return WithRet(zarn::ImRefreshHeadPicResponse());
    default:
      return "raw-reply";
  }
}

// Every report as "<report> <code>" in arrival order. One report can be held inside the
// callback, so that the test can stop the object while it runs.
class Recorder : public ZarnImCallback, public zarn_test::EventLog<> {
 public:
  void OnImLoginComplete(int error) override { Add("login", error); }
  void OnReceiveAppResponse(unsigned int, int error, const ImAppResponse*) override {
    Add("app", error);
  }
  void OnGetThingTicket(int error, const std::string&, unsigned int) override {
    Add("ticket", error);
  }
  void OnGetPublicAccountQrCode(int error, const std::string&, unsigned int) override {
    Add("qrcode", error);
  }
  void OnCreateImVoipRoom(int error, unsigned long, const std::string&) override {
    Add("create", error);
  }
  void OnReceiveZarnVoipNotify(unsigned long, const std::string&, const std::string&,
                               bool valid) override {
    Add("join", valid ? 1 : 0);
  }
  void OnHandupVoipComplete(int error, const std::string&) override { Add("hangup", error); }
  void OnInviteVoipComplete(int error, const std::string&, const std::string&) override {
    Add("invite", error);
  }
  void OnSendMsgResult(int error, const std::string&) override { Add("msg", error); }
  void OnAvatarUpdate(int error, const std::string&) override { Add("avatar", error); }
  void OnNicknameUpdate(int error, const std::string&) override { Add("nickname", error); }
  void OnUpdateContactAlias(int error, const std::string&, const std::string&) override {
    Add("alias", error);
  }
  void OnHandleContactVerifyRequestComplete(const std::string&, int error) override {
    Add("verified", error);
  }
  void OnInitContactsComplete(int error) override { Add("init", error); }
  void OnContactUpdate(int type, const std::string& id, const std::string&) override {
    Add("contact" + std::to_string(type) + "-" + id, 0);
  }

  // The next report waits inside the callback until `Unblock`.
  void BlockNext() {
    std::lock_guard<std::mutex> lock(mutex_);
    block_ = true;
  }
  bool Blocked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocked_;
  }
  void Unblock() {
    std::lock_guard<std::mutex> lock(mutex_);
    block_ = false;
    changed_.notify_all();
  }

 private:
  void Add(const std::string& kind, int code) {
    EventLog::Add(kind + " " + std::to_string(code));
    std::unique_lock<std::mutex> lock(mutex_);
    if (!block_) return;
    blocked_ = true;
    changed_.wait(lock, [this] { return !block_; });
  }

  mutable std::mutex mutex_;  // guards block_ and blocked_
  std::condition_variable changed_;
  bool block_ = false;
  bool blocked_ = false;
};

// How many events a timeline has under each action.
std::map<std::string, std::size_t> EventCounts(const std::string& timeline) {
  std::map<std::string, std::size_t> counts;
  std::stringstream stream(timeline);
  for (std::string segment; std::getline(stream, segment, '|');) {
    const std::size_t colon = segment.find(':');
    if (colon == std::string::npos) continue;
    std::string label = segment.substr(0, colon);
    label.erase(0, label.find_first_not_of(' '));
    counts[label] = 1 + std::count(segment.begin(), segment.end(), ',');
  }
  return counts;
}

class ImFaultMatrixTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    service().Reset();
    service().SetTeardownWaits(row().fault != Fault::kUninitInReport &&
                               row().fault != Fault::kDestroyInReport);
    expected_counts_ = EventCounts(row().timeline);
    AnswerRequests();
    core_ = GetImAppInterface(kApp);
    full_.reset(CreateZarnImInterface(kApp, kZarnImInterfaceVersion));
    voip_.reset(CreateZarnImVoipInterface(kApp, kZarnImVoipInterfaceVersion));
    ASSERT_NE(full_, nullptr);
    ASSERT_NE(voip_, nullptr);
    std::filesystem::copy(template_->path(), dir_.path(), std::filesystem::copy_options::recursive);
    full_->Init(dir_.path());
    full_->SetCallback(&recorder_);
    // Registered on the core object itself, so that releasing the facades does not remove it.
    core_->SetCallback(&witness_);
    std::ofstream(dir_.path() + "/avatar.jpg", std::ios::binary) << "jpeg";
  }

  // The files every row starts from, made once: an account and a database with the contact
  // "c1" and the friend request of "asker".
  static void SetUpTestSuite() {
    template_ = new zarn_test::TempDir;
    ZarnImAppInterface* im = GetImAppInterface(kApp);
    im->Init(template_->path());
    const std::string db_path = template_->path() + "/zarnim_cache/" + kApp + "/main.sqlite";
    zarn_test::StoreContact(db_path, "c1");
    zarn_test::StoreVerifyRequest(db_path, "asker");
    DestroyImAppInterface(kApp);
  }
  static void TearDownTestSuite() {
    delete template_;
    template_ = nullptr;
  }

  void TearDown() override {
    voip_.reset();
    full_.reset();
    DestroyImAppInterface(kApp);
    service().SetTeardownWaits(true);
  }

  static FakeService& service() { return FakeService::Instance(); }
  static const Row& row() { return GetParam(); }
  std::string CacheDir() const { return dir_.path() + "/zarnim_cache/" + kApp; }
  std::string DbPath() const { return CacheDir() + "/main.sqlite"; }

  // The reply of the operation's own request.
  static FakeReply FaultReply(unsigned int cmdid) {
    const FakeReply success = FakeReply::Response(SuccessBody(cmdid));
    switch (row().fault) {
      case Fault::kTransportError:
        return FakeReply::Error();
      case Fault::kGarbage:
        return FakeReply::Garbage();
      case Fault::kEarly:
        return success.Early();
      case Fault::kNoReplyThenCancel:
      case Fault::kNoReplyThenCancelAll:
      case Fault::kCancelInSend:
      case Fault::kUninitInFlight:
      case Fault::kDestroyInFlight:
      case Fault::kUninitInReport:
      case Fault::kDestroyInReport:
        return success.Held();
    }
    return FakeReply::Silence();
  }

  // The operation's request gets the row's fault, every other request succeeds at once.
  void AnswerRequests() {
    service().AnswerOthers(kApp, [this](const FakeRequest& request) {
      if (request.cmdid != CmdidOf(row().op)) {
        return FakeReply::Response(SuccessBody(request.cmdid));
      }
      if (row().fault == Fault::kCancelInSend) {
        EXPECT_TRUE(CancelOperation());
      }
      return FaultReply(request.cmdid);
    });
  }

  void StartOperation() {
    switch (row().op) {
      case Op::kLogin:
      case Op::kProfile:
        full_->Login();
        break;
      case Op::kInitContacts:
        full_->InitImContact();
        break;
      case Op::kSync:
        full_->StartSync();
        break;
      case Op::kTextMsg:
        full_->SendImTextMsg("peer", "hello");
        break;
      case Op::kIotCmd:
        full_->SendImIotCmd("device-peer", "switch", "on");
        break;
      case Op::kAppRequest: {
        ImAppRequest request;
        request.set_cmdid(CmdidOf(Op::kAppRequest));
        request.set_url("/fault/matrix");
        request.set_body("raw-request");
        taskid_ = full_->SendAppRequest(request);
        EXPECT_NE(taskid_, 0u);
        break;
      }
      case Op::kTicket:
        full_->GetImTicket(0);
        break;
      case Op::kQrcode:
        full_->GetImPublicAccountQrcode(1);
        break;
      case Op::kCreateRoom:
        voip_->CreateImVoipRoom("binder");
        break;
      case Op::kJoinRoom:
        core_->JoinImVoipRoom("group", "caller");
        break;
      case Op::kHangup:
        voip_->HangupImVoip("binder", 1, "group");
        break;
      case Op::kInvite:
        voip_->InviteImVoip("group", "callee");
        break;
      case Op::kNickname:
        full_->UpdateImNickname("New");
        break;
      case Op::kAlias:
        full_->UpdateContactAlias("c1", "Alias");
        break;
      case Op::kAcceptFriend:
        full_->AcceptImFriendRequest("asker", true);
        break;
      case Op::kAvatarUpload:
        full_->UploadImAvatarFile(dir_.path() + "/avatar.jpg");
        break;
      case Op::kAvatarRefresh:
        core_->RefreshImAvatar(kPicUrl);
        break;
    }
  }

  // False for an operation that has no cancel of its own.
  // The network task of the operation's own request (0 before it went out).
  unsigned int OpTaskId() const {
    unsigned int taskid = 0;
    for (const FakeRequest& request : service().Requests(kApp)) {
      if (request.cmdid == CmdidOf(row().op)) taskid = request.taskid;
    }
    return taskid;
  }

  bool CancelOperation() {
    switch (row().op) {
      case Op::kLogin:
      case Op::kProfile:
        full_->CancelLogin();
        return true;
      case Op::kAppRequest:
        full_->CancelAppRequest(taskid_);
        return true;
      default:
        break;
    }
    if (Info(row().op).cancel == kNoCancel) return false;
    core_->Cancel(Info(row().op).cancel);
    return true;
  }

  // How many events so far: requests and reports.
  std::size_t Observed() const {
    return service().Requests(kApp).size() + recorder_.Events().size();
  }

  // Lets what the action started happen: waits for as many events as the row expects under
  // `label`, then until nothing more arrives for a moment.
  void Settle(const std::string& label) {
    const auto expected = expected_counts_.find(label);
    const std::size_t want = seen_ + (expected == expected_counts_.end() ? 0 : expected->second);
    service().WaitUntil([&] { return Observed() >= want; }, zarn_test::kWaitCeiling);
    for (std::size_t before = Observed();;) {
      ASSERT_TRUE(service().WaitIdle());
      service().WaitUntil([&] { return Observed() != before; }, std::chrono::milliseconds(5));
      const std::size_t after = Observed();
      if (after == before) return;
      before = after;
    }
  }

  // A contact queue schedules its next attempt when the end of the last one has run on the IM
  // looper, after the reply's report: the clock must not move before every answered attempt has
  // ended, or the retry would be due later than its gap.
  void AwaitQueueEnds() {
    const bool answered = row().fault == Fault::kTransportError || row().fault == Fault::kGarbage ||
                          row().fault == Fault::kEarly;
    const char* end = row().op == Op::kAlias          ? "__onUpdateContactAliasEnd leave"
                      : row().op == Op::kAcceptFriend ? "__onAddContactVerifyEnd leave"
                                                      : nullptr;
    if (!answered || end == nullptr) return;
    std::size_t attempts = 0;
    for (const FakeRequest& request : service().Requests(kApp)) {
      attempts += request.cmdid == CmdidOf(row().op) ? 1 : 0;
    }
    EXPECT_TRUE(service().WaitUntil([&] {
      const std::vector<std::string> lines = capture_.messages();
      return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), end)) >= attempts;
    }));
  }

  // Adds what happened since the last step to the timeline under `label`.
  void Step(const std::string& label) {
    Settle(label);
    AwaitQueueEnds();
    std::vector<std::string> events;
    const std::vector<FakeRequest> requests = service().Requests(kApp);
    for (; seen_requests_ < requests.size(); ++seen_requests_) {
      events.push_back("send " + std::to_string(requests[seen_requests_].cmdid));
    }
    const std::vector<std::string> reports = recorder_.Events();
    for (; seen_reports_ < reports.size(); ++seen_reports_)
      events.push_back(reports[seen_reports_]);
    seen_ = seen_requests_ + seen_reports_;
    timeline_.Add(zarn_test::FaultTimeline::Segment(label, events));
  }

  void Advance(std::uint64_t ms) {
    clock_.advance(ms);
    elapsed_ += ms;
    Step("@" + std::to_string(elapsed_));
  }

  // Runs the clock through the retry schedules of the contact queues, then far beyond.
  void RunTheClock() {
    if (row().op == Op::kAlias || row().op == Op::kAcceptFriend) {
      while (elapsed_ < 8000) Advance(2000);
      while (elapsed_ < 160000) Advance(10000);
    }
    Advance(600000);
  }

  void Stop() {
    if (row().fault == Fault::kDestroyInFlight || row().fault == Fault::kDestroyInReport) {
      DestroyImAppInterface(kApp);
      voip_.reset();
      full_.reset();
    } else {
      full_->Uninit();
    }
    stopped_ = true;
    reports_at_stop_ = recorder_.Events().size();
    witnessed_at_stop_ = witness_.Events().size();
  }

  // Stops the object from another thread while the operation's report is held in the callback:
  // the stop must wait for that report, although the network library does not.
  void StopInReport() {
    recorder_.BlockNext();
    service().ReleaseAllHeld();
    ASSERT_TRUE(service().WaitUntil([&] { return recorder_.Blocked(); }));
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
      Stop();
      returned = true;
    });
    EXPECT_FALSE(
        service().WaitUntil([&] { return returned.load(); }, std::chrono::milliseconds(50)))
        << "the stop returned while a report ran";
    recorder_.Unblock();
    stopper.join();
  }

  // What the library may still try once the stop has returned.
  void PokeAfterStop() {
    service().ReleaseAllHeld();
    clock_.advance(600000);
    service().PushNotify(kApp, 3490, "late", FakePushFilter::kAll);
    service().AppSessionTimeout(kApp);
    Step("after uninit");
  }

  // The object's files, as the row's leftover states them.
  std::string Leftover() const {
    const std::string file = CacheDir() + "/im_account.ini";
    const auto value = [&file](const char* key) { return zarn_test::AccountValue(file, key); };
    std::string text = "id=" + value("kImKeyZarnImId") + " nick=" + value("kImKeyZarnImNickname") +
                       " avatar=" + value("kImKeyZarnImSmallAvatar") +
                       " key=" + qorv::base64_decode(value("kImKeyImSyncKey"));
    zarn_test::RawSqlite db(DbPath());
    text += " | contacts=";
    for (const auto& contact : db.Query("SELECT zarnimid, remark FROM ContactDB ORDER BY 1")) {
      text += contact[0] + ":" + qorv::base64_decode(contact[1]) + " ";
    }
    if (text.back() == ' ') text.pop_back();
    text += " | requests=";
    for (const auto& request : db.Query("SELECT zarnimid FROM verfiycontactInfoDB ORDER BY 1")) {
      text += request[0] + " ";
    }
    if (text.back() == ' ') text.pop_back();
    const bool qr =
        std::filesystem::exists(CacheDir() + "/public-account_" + qorv::base64_encode(kApp));
    return text + " | qr=" + (qr ? "1" : "0");
  }

  static zarn_test::TempDir* template_;
  zarn_test::ScopedManualClock clock_;
  zarn_test::CaptureAppender capture_{0};
  zarn_test::TempDir dir_;
  Recorder recorder_;
  Recorder witness_;
  ZarnImAppInterface* core_ = nullptr;
  std::unique_ptr<ZarnImInterface, void (*)(ZarnImInterface*)> full_{nullptr,
                                                                     DestroyZarnImInterface};
  std::unique_ptr<ZarnImVoipInterface, void (*)(ZarnImVoipInterface*)> voip_{
      nullptr, DestroyZarnImVoipInterface};
  std::map<std::string, std::size_t> expected_counts_;
  unsigned int taskid_ = 0;
  std::uint64_t elapsed_ = 0;
  bool stopped_ = false;
  std::size_t seen_ = 0;
  std::size_t seen_requests_ = 0;
  std::size_t seen_reports_ = 0;
  std::size_t reports_at_stop_ = 0;
  std::size_t witnessed_at_stop_ = 0;
  zarn_test::FaultTimeline timeline_;
};

zarn_test::TempDir* ImFaultMatrixTest::template_ = nullptr;

TEST_P(ImFaultMatrixTest, ReportsAndLeavesWhatTheRowSays) {
  StartOperation();
  Step("start");
  // The friend acceptance goes out 2 s after it was asked for.
  if (row().op == Op::kAcceptFriend) Advance(2000);
  switch (row().fault) {
    case Fault::kNoReplyThenCancel:
    case Fault::kNoReplyThenCancelAll:
      if (row().fault == Fault::kNoReplyThenCancelAll) {
        core_->Cancel(IM_CANCEL_TYPE_ALL);
      } else {
        ASSERT_TRUE(CancelOperation()) << "the operation has no cancel";
      }
      Step("cancel");
      // A cancel that comes between the send and the request's registration reaches the request
      // when it registers, on the dispatch looper: a reply let go before then would settle it
      // first, and the cancel would find nothing left to cancel.
      service().WaitUntil([&] { return zarn_test::TaskCancelled(OpTaskId()); },
                          zarn_test::kWaitCeiling);
      service().ReleaseAllHeld();
      Step("release");
      break;
    case Fault::kCancelInSend:
      // The cancel made inside the send reaches the request once the send has returned, on the
      // sending thread: the held reply is let go only then, or it could end the task first.
      service().WaitUntil([&] { return zarn_test::TaskCancelled(OpTaskId()); },
                          zarn_test::kWaitCeiling);
      service().ReleaseAllHeld();
      Step("release");
      break;
    case Fault::kUninitInFlight:
      Stop();
      Step("uninit");
      break;
    case Fault::kDestroyInFlight:
      Stop();
      Step("destroy");
      break;
    case Fault::kUninitInReport:
    case Fault::kDestroyInReport:
      StopInReport();
      Step("release");
      break;
    case Fault::kTransportError:
    case Fault::kGarbage:
    case Fault::kEarly:
      break;
  }
  if (!stopped_) {
    RunTheClock();
    // A reply's last writes may follow its report.
    service().WaitUntil([&] { return Leftover() == row().leftover; }, zarn_test::kWaitCeiling);
    Stop();
  }
  PokeAfterStop();

  EXPECT_EQ(timeline_.text(), row().timeline);
  EXPECT_EQ(recorder_.Events().size(), reports_at_stop_) << "a report after the stop";
  EXPECT_EQ(witness_.Events().size(), witnessed_at_stop_) << "a report after the stop";
  EXPECT_EQ(service().NetworkCount(kApp), 0u);
  EXPECT_EQ(Leftover(), row().leftover);

  // The cancel reached the network library for the operation's own request.
  if (row().fault == Fault::kNoReplyThenCancel || row().fault == Fault::kNoReplyThenCancelAll ||
      row().fault == Fault::kCancelInSend) {
    EXPECT_TRUE(zarn_test::TaskCancelled(OpTaskId()));
  }
}

INSTANTIATE_TEST_SUITE_P(AllOperationsAndFaults, ImFaultMatrixTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(OpName(info.param.op)) + "_" +
                                  FaultName(info.param.fault);
                         });

}  // namespace
