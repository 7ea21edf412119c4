// A child of fork() of a process whose device half and an IM id are started, forked again and
// again while threads of the parent log, make and free the pools' blocks, take the registries'
// locks, make and delete objects of their own and call the exports: the child has the parent's
// state but none of its threads, and a lock one of them held at the fork stays held in the child
// for ever. Every call of the child ends at once, taking no lock at all (counted, since one that
// happened to be free at this fork would not show) and allocating nothing (the allocator of
// AddressSanitizer keeps its locks across a fork); the parent goes on as before. A child that
// hangs is reported with its stacks and the call it was in.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_end.h"
#include "tests/support/dev_callback_recorder.h"
#include "tests/support/dev_login_replies.h"
#include "tests/support/env_number.h"
#include "tests/support/event_log.h"
#include "tests/support/im_replies.h"
#include "tests/support/lock_count.h"
#include "tests/support/scope_end.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_ceiling.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_im_interface/zarn_im_brief_interface.h"
#include "zarn_im_interface/zarn_im_interface.h"
#include "zarn_im_interface/zarn_im_voip_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;
using zarn_test::DevEvent;

// The id the parent starts its IM object with and answers IM requests for; the child passes the
// same id, held in ChildArgs::appid, to each factory and expects nothing back.
constexpr char kAppId[] = "app-fork";
// The ids of the objects of the application's own that the parent makes: one the child deletes,
// and those its threads make and delete while it forks.
constexpr char kOwnedAppId[] = "app-fork-owned";
// Differs from kAppId and kOwnedAppId, so the objects the churn threads make and delete are never
// the ones the child is handed in ChildArgs.
constexpr char kChurnAppId[] = "app-fork-churn";
// The fake service answers this path with "echo:" followed by the request's body, so the closing
// check after the forks expects "echo:ping".
constexpr char kEchoCgi[] = "/device/echo";

// Keeps the error code of each finished IM login in order. The test hands it to the parent's IM
// object and to the child's calls that take a callback, and then waits for exactly one entry, 0.
class ImLoginRecorder : public ZarnImAppCallback, public zarn_test::EventLog<int> {
 public:
  void OnImLoginComplete(int error) override { Add(error); }
};

// Registered and removed again and again by the parent's threads, and never called meanwhile.
class QuietImCallback : public ZarnImAppCallback {};

// Made once for the device's SendDevRequest: the parent's load thread, the child's two sends and
// the final check all use it. Its body "ping" is what the echo path sends back with the "echo:"
// prefix.
ZarnDevRequest EchoRequest() {
  ZarnDevRequest request;
  request.set_cmdid(2001);
  request.set_url(kEchoCgi);
  request.set_body("ping");
  return request;
}

// All the child's calls take, made by the parent before the fork: the child makes nothing, since
// it must not allocate, and reaches the objects the parent had.
struct ChildArgs {
  // These pointers are set by the test before the first fork, and the child's calls use them
  // without a null check. The ASSERT_NE checks on full, brief, voip and owned stop the test before
  // any fork if one is missing.
  ZarnDevInterface* dev = nullptr;
  ZarnImAppInterface* im = nullptr;
  ZarnImInterface* full = nullptr;
  ZarnImBriefInterface* brief = nullptr;
  ZarnImVoipInterface* voip = nullptr;
  // A second object of an id, which the application deletes.
  ZarnImAppInterface* owned = nullptr;
  // Built from the temporary directory before the fork, so the child's Init reuses it and builds
  // no parameter of its own.
  ZarnDevInitParameter param;
  ZarnDevRequest echo;
  // Only its cmdid, 7, is set by the test; the child's three SendAppRequest calls expect 0 from
  // it.
  ImAppRequest app_request;
  ParsedImAppMessage message;
  zarnim::Contact contact;
  // The temporary directory's path, passed by the child to the Init of the IM object and of the
  // full facade.
  std::string dir;
  std::string appid = kAppId;
  // At 37 characters it is longer than the inline buffer of common standard-library strings, so a
  // call that copied it would have to allocate rather than keep it inline.
  std::string text = "child-text-longer-than-a-short-string";
  // Set to the parent's login recorder, so the child's SetCallback and SendAppRequest pass a live
  // object.
  ZarnImAppCallback* callback = nullptr;
};

// One call of the child, and whether it ended as a child's call does: with its empty value,
// without effect. A call without a value has ended as it should once it returns.
struct ChildCall {
  // Shown in the parent's failure messages when the child hangs, dies, has an effect or takes a
  // lock in this call.
  const char* name;
  // Returns true when the call ended as a child's should. A call that returns nothing is written
  // as (call, true), so it counts as ended once it returns.
  bool (*call)(const ChildArgs& a);
};

// Every export the application may call, with each object the parent had.
constexpr ChildCall kChildCalls[] = {
    // The device half.
    {"GetZarnDevInterface", [](const ChildArgs& a) { return GetZarnDevInterface() == a.dev; }},
    {"ZarnDevInterface::SetCallback",
     [](const ChildArgs& a) { return a.dev->SetCallback(nullptr), true; }},
    {"ZarnDevInterface::GetCallback",
     [](const ChildArgs& a) { return a.dev->GetCallback() == nullptr; }},
    {"ZarnDevInterface::InitLog",
     [](const ChildArgs& a) { return a.dev->InitLog(a.text, 0), true; }},
    {"ZarnDevInterface::GetAccountState",
     [](const ChildArgs& a) { return a.dev->GetAccountState() == 0; }},
    {"ZarnDevInterface::Logout", [](const ChildArgs& a) { return a.dev->Logout(), true; }},
    {"ZarnDevInterface::GetToken", [](const ChildArgs& a) { return a.dev->GetToken().empty(); }},
    {"ZarnDevInterface::GetRealUin", [](const ChildArgs& a) { return a.dev->GetRealUin() == 0; }},
    {"ZarnDevInterface::Cancel",
     [](const ChildArgs& a) { return a.dev->Cancel(ZarnDevCancelType_All), true; }},
    {"ZarnDevInterface::SendDevRequest",
     [](const ChildArgs& a) { return a.dev->SendDevRequest(a.echo) == 0; }},
    {"ZarnDevInterface::CancelDevRequest",
     [](const ChildArgs& a) { return a.dev->CancelDevRequest(1), true; }},
    {"ZarnDevInterface::StartDevLogin",
     [](const ChildArgs& a) { return a.dev->StartDevLogin(), true; }},
    {"ZarnDevInterface::GetZarnId", [](const ChildArgs& a) { return a.dev->GetZarnId().empty(); }},
    {"ZarnDevInterface::SetProxyInfo",
     [](const ChildArgs& a) { return a.dev->SetProxyInfo(a.text), true; }},
    {"ZarnDevInterface::Uninit", [](const ChildArgs& a) { return a.dev->Uninit(), true; }},
    {"ZarnDevInterface::Init", [](const ChildArgs& a) { return a.dev->Init(a.param), true; }},
    {"ZarnDevInterface::SendDevRequest after Init",
     [](const ChildArgs& a) { return a.dev->SendDevRequest(a.echo) == 0; }},
    // The IM core object.
    {"CreateImAppInterface",
     [](const ChildArgs& a) { return CreateImAppInterface(a.appid) == nullptr; }},
    {"GetImAppInterface", [](const ChildArgs& a) { return GetImAppInterface(a.appid) == nullptr; }},
    {"ZarnImAppInterface::SetCallback",
     [](const ChildArgs& a) { return a.im->SetCallback(a.callback), true; }},
    {"ZarnImAppInterface::RemoveCallback",
     [](const ChildArgs& a) { return a.im->RemoveCallback(1), true; }},
    {"ZarnImAppInterface::Logout", [](const ChildArgs& a) { return a.im->Logout(), true; }},
    {"ZarnImAppInterface::AppId", [](const ChildArgs& a) { return a.im->AppId().empty(); }},
    {"ZarnImAppInterface::AppAccount",
     [](const ChildArgs& a) { return a.im->AppAccount() == nullptr; }},
    {"ZarnImAppInterface::AppNetwork",
     [](const ChildArgs& a) { return a.im->AppNetwork() == nullptr; }},
    {"ZarnImAppInterface::AppContact",
     [](const ChildArgs& a) { return a.im->AppContact() == nullptr; }},
    {"ZarnImAppInterface::GetRealUin", [](const ChildArgs& a) { return a.im->GetRealUin() == 0; }},
    {"ZarnImAppInterface::Cancel",
     [](const ChildArgs& a) { return a.im->Cancel(IM_CANCEL_TYPE_ALL), true; }},
    {"ZarnImAppInterface::SendAppRequest",
     [](const ChildArgs& a) { return a.im->SendAppRequest(a.app_request, a.callback) == 0; }},
    {"ZarnImAppInterface::CancelAppRequest",
     [](const ChildArgs& a) { return a.im->CancelAppRequest(1), true; }},
    {"ZarnImAppInterface::StartImLogin",
     [](const ChildArgs& a) { return a.im->StartImLogin(), true; }},
    {"ZarnImAppInterface::CancelImLogin",
     [](const ChildArgs& a) { return a.im->CancelImLogin(), true; }},
    {"ZarnImAppInterface::InitImContact",
     [](const ChildArgs& a) { return a.im->InitImContact(), true; }},
    {"ZarnImAppInterface::GetAllImContact",
     [](const ChildArgs& a) { return a.im->GetAllImContact().empty(); }},
    {"ZarnImAppInterface::GetContactByZarnimId",
     [](const ChildArgs& a) { return a.im->GetContactByZarnimId(a.text).empty(); }},
    {"ZarnImAppInterface::DeleteContactByZarnimId",
     [](const ChildArgs& a) { return a.im->DeleteContactByZarnimId(a.text), true; }},
    {"ZarnImAppInterface::DeleteAllContacts",
     [](const ChildArgs& a) { return a.im->DeleteAllContacts(), true; }},
    {"ZarnImAppInterface::UpdateContactAlias",
     [](const ChildArgs& a) { return a.im->UpdateContactAlias(a.text, a.text), true; }},
    {"ZarnImAppInterface::UploadImAvatarFile",
     [](const ChildArgs& a) { return a.im->UploadImAvatarFile(a.text), true; }},
    {"ZarnImAppInterface::RefreshImAvatar",
     [](const ChildArgs& a) { return a.im->RefreshImAvatar(a.text), true; }},
    {"ZarnImAppInterface::GetImProfile",
     [](const ChildArgs& a) { return a.im->GetImProfile().empty(); }},
    {"ZarnImAppInterface::UpdateImNickname",
     [](const ChildArgs& a) { return a.im->UpdateImNickname(a.text), true; }},
    {"ZarnImAppInterface::AcceptImFriendRequest",
     [](const ChildArgs& a) { return a.im->AcceptImFriendRequest(a.text, true), true; }},
    {"ZarnImAppInterface::GetAllUnVerifyRequests",
     [](const ChildArgs& a) { return a.im->GetAllUnVerifyRequests().empty(); }},
    {"ZarnImAppInterface::StartImSync",
     [](const ChildArgs& a) { return a.im->StartImSync(3, 1), true; }},
    {"ZarnImAppInterface::GetImTicket",
     [](const ChildArgs& a) { return a.im->GetImTicket(), true; }},
    {"ZarnImAppInterface::GetImPublicAccountQrcode",
     [](const ChildArgs& a) { return a.im->GetImPublicAccountQrcode(1), true; }},
    {"ZarnImAppInterface::SendImTextMsg",
     [](const ChildArgs& a) { return a.im->SendImTextMsg(a.text, a.text).empty(); }},
    {"ZarnImAppInterface::SendImIotCmd",
     [](const ChildArgs& a) { return a.im->SendImIotCmd(a.text, a.text, a.text).empty(); }},
    {"ZarnImAppInterface::SetVoipAppid",
     [](const ChildArgs& a) { return a.im->SetVoipAppid(a.text), true; }},
    {"ZarnImAppInterface::CreateImVoipRoom",
     [](const ChildArgs& a) { return a.im->CreateImVoipRoom(a.text), true; }},
    {"ZarnImAppInterface::JoinImVoipRoom",
     [](const ChildArgs& a) { return a.im->JoinImVoipRoom(a.text, a.text), true; }},
    {"ZarnImAppInterface::HangupImVoip",
     [](const ChildArgs& a) { return a.im->HangupImVoip(a.text, 1, a.text), true; }},
    {"ZarnImAppInterface::InviteImVoip",
     [](const ChildArgs& a) { return a.im->InviteImVoip(a.text, a.text), true; }},
    {"ZarnImAppInterface::SubscribeNotifyCmdids",
     [](const ChildArgs& a) { return a.im->SubscribeNotifyCmdids(1, {}), true; }},
    {"ZarnImAppInterface::onReceiveImMessage",
     [](const ChildArgs& a) { return a.im->onReceiveImMessage(1, a.text), true; }},
    {"ZarnImAppInterface::onAvatarUpdate",
     [](const ChildArgs& a) { return a.im->onAvatarUpdate(0, a.text), true; }},
    {"ZarnImAppInterface::onContactVerifyRequestUpdate",
     [](const ChildArgs& a) { return a.im->onContactVerifyRequestUpdate(a.text, a.text), true; }},
    {"ZarnImAppInterface::onHandleContactVerifyRequestComplete",
     [](const ChildArgs& a) {
       return a.im->onHandleContactVerifyRequestComplete(a.text, 0), true;
     }},
    {"ZarnImAppInterface::onUpdateContactAlias",
     [](const ChildArgs& a) { return a.im->onUpdateContactAlias(0, a.text, a.text), true; }},
    {"ZarnImAppInterface::onReceiveCertainMessage",
     [](const ChildArgs& a) { return a.im->onReceiveCertainMessage(1, a.message), true; }},
    {"ZarnImAppInterface::onContactUpdate",
     [](const ChildArgs& a) { return a.im->onContactUpdate(1, a.text, a.contact), true; }},
    {"ZarnImAppInterface::Uninit", [](const ChildArgs& a) { return a.im->Uninit(), true; }},
    {"ZarnImAppInterface::Init", [](const ChildArgs& a) { return a.im->Init(a.dir), true; }},
    {"ZarnImAppInterface::AppAccount after Init",
     [](const ChildArgs& a) { return a.im->AppAccount() == nullptr; }},
    // The full facade.
    {"CreateZarnImInterface",
     [](const ChildArgs& a) {
       // The child must get no new facade. The one the parent made before the fork is reached
       // through args.full instead.
       return CreateZarnImInterface(a.appid, kZarnImInterfaceVersion) == nullptr;
     }},
    {"ZarnImInterface::SetCallback",
     [](const ChildArgs& a) { return a.full->SetCallback(nullptr), true; }},
    {"ZarnImInterface::Login", [](const ChildArgs& a) { return a.full->Login(), true; }},
    {"ZarnImInterface::InitImContact",
     [](const ChildArgs& a) { return a.full->InitImContact(), true; }},
    {"ZarnImInterface::GetAllImContact",
     [](const ChildArgs& a) { return a.full->GetAllImContact().empty(); }},
    {"ZarnImInterface::GetContactByZarnimId",
     [](const ChildArgs& a) { return a.full->GetContactByZarnimId(a.text).empty(); }},
    {"ZarnImInterface::DeleteContactByZarnimId",
     [](const ChildArgs& a) { return a.full->DeleteContactByZarnimId(a.text), true; }},
    {"ZarnImInterface::DeleteAllContacts",
     [](const ChildArgs& a) { return a.full->DeleteAllContacts(), true; }},
    {"ZarnImInterface::UpdateContactAlias",
     [](const ChildArgs& a) { return a.full->UpdateContactAlias(a.text, a.text), true; }},
    {"ZarnImInterface::UploadImAvatarFile",
     [](const ChildArgs& a) { return a.full->UploadImAvatarFile(a.text), true; }},
    {"ZarnImInterface::GetImProfile",
     [](const ChildArgs& a) { return a.full->GetImProfile().empty(); }},
    {"ZarnImInterface::UpdateImNickname",
     [](const ChildArgs& a) { return a.full->UpdateImNickname(a.text), true; }},
    {"ZarnImInterface::AcceptImFriendRequest",
     [](const ChildArgs& a) { return a.full->AcceptImFriendRequest(a.text, false), true; }},
    {"ZarnImInterface::GetAllUnVerifyRequests",
     [](const ChildArgs& a) { return a.full->GetAllUnVerifyRequests().empty(); }},
    {"ZarnImInterface::GetImTicket",
     [](const ChildArgs& a) { return a.full->GetImTicket(0), true; }},
    {"ZarnImInterface::GetImPublicAccountQrcode",
     [](const ChildArgs& a) { return a.full->GetImPublicAccountQrcode(1), true; }},
    {"ZarnImInterface::SendImTextMsg",
     [](const ChildArgs& a) { return a.full->SendImTextMsg(a.text, a.text).empty(); }},
    {"ZarnImInterface::SendImIotCmd",
     [](const ChildArgs& a) { return a.full->SendImIotCmd(a.text, a.text, a.text).empty(); }},
    {"ZarnImInterface::SendAppRequest",
     [](const ChildArgs& a) { return a.full->SendAppRequest(a.app_request) == 0; }},
    {"ZarnImInterface::CancelAppRequest",
     [](const ChildArgs& a) { return a.full->CancelAppRequest(1), true; }},
    {"ZarnImInterface::CancelAllAppTask",
     [](const ChildArgs& a) { return a.full->CancelAllAppTask(), true; }},
    {"ZarnImInterface::GetRealUin", [](const ChildArgs& a) { return a.full->GetRealUin() == 0; }},
    {"ZarnImInterface::GetShowUin", [](const ChildArgs& a) { return a.full->GetShowUin() == 0; }},
    {"ZarnImInterface::SubscribeNotifyCmdids",
     [](const ChildArgs& a) { return a.full->SubscribeNotifyCmdids(nullptr, 0), true; }},
    {"ZarnImInterface::UnsubscribeNotifyCmdids",
     [](const ChildArgs& a) { return a.full->UnsubscribeNotifyCmdids(nullptr, 0), true; }},
    {"ZarnImInterface::SubscribeSyncMessageTypes",
     [](const ChildArgs& a) { return a.full->SubscribeSyncMessageTypes(nullptr, 0), true; }},
    {"ZarnImInterface::UnsubscribeSyncMessageTypes",
     [](const ChildArgs& a) { return a.full->UnsubscribeSyncMessageTypes(nullptr, 0), true; }},
    {"ZarnImInterface::CancelLogin",
     [](const ChildArgs& a) { return a.full->CancelLogin(), true; }},
    {"ZarnImInterface::Logout", [](const ChildArgs& a) { return a.full->Logout(), true; }},
    {"ZarnImInterface::SetVoipAppid",
     [](const ChildArgs& a) { return a.full->SetVoipAppid(a.text), true; }},
    {"ZarnImInterface::StartSync", [](const ChildArgs& a) { return a.full->StartSync(), true; }},
    {"ZarnImInterface::Uninit", [](const ChildArgs& a) { return a.full->Uninit(), true; }},
    {"ZarnImInterface::Init", [](const ChildArgs& a) { return a.full->Init(a.dir), true; }},
    // The brief and the voice-call facades.
    {"CreateZarnImBriefInterface",
     [](const ChildArgs& a) {
       // The same rule as the full facade: a factory called in the child returns null, even with
       // the version constant the parent used.
       return CreateZarnImBriefInterface(a.appid, kZarnImBriefInterfaceVersion) == nullptr;
     }},
    {"ZarnImBriefInterface::Login", [](const ChildArgs& a) { return a.brief->Login(), true; }},
    {"ZarnImBriefInterface::SetCallback",
     [](const ChildArgs& a) { return a.brief->SetCallback(nullptr), true; }},
    {"ZarnImBriefInterface::SendAppRequest",
     [](const ChildArgs& a) { return a.brief->SendAppRequest(a.app_request) == 0; }},
    {"ZarnImBriefInterface::CancelAppRequest",
     [](const ChildArgs& a) { return a.brief->CancelAppRequest(1), true; }},
    {"ZarnImBriefInterface::CancelAllAppTask",
     [](const ChildArgs& a) { return a.brief->CancelAllAppTask(), true; }},
    {"ZarnImBriefInterface::GetRealUin",
     [](const ChildArgs& a) { return a.brief->GetRealUin() == 0; }},
    {"ZarnImBriefInterface::GetShowUin",
     [](const ChildArgs& a) { return a.brief->GetShowUin() == 0; }},
    {"ZarnImBriefInterface::SubscribeNotifyCmdids",
     [](const ChildArgs& a) { return a.brief->SubscribeNotifyCmdids(nullptr, 0), true; }},
    {"ZarnImBriefInterface::UnsubscribeNotifyCmdids",
     [](const ChildArgs& a) { return a.brief->UnsubscribeNotifyCmdids(nullptr, 0), true; }},
    {"ZarnImBriefInterface::SubscribeSyncMessageTypes",
     [](const ChildArgs& a) { return a.brief->SubscribeSyncMessageTypes(nullptr, 0), true; }},
    {"ZarnImBriefInterface::UnsubscribeSyncMessageTypes",
     [](const ChildArgs& a) { return a.brief->UnsubscribeSyncMessageTypes(nullptr, 0), true; }},
    {"CreateZarnImVoipInterface",
     [](const ChildArgs&
            a) { return CreateZarnImVoipInterface(a.appid, kZarnImVoipInterfaceVersion) == nullptr; }},
    {"ZarnImVoipInterface::SetCallback",
     [](const ChildArgs& a) { return a.voip->SetCallback(nullptr), true; }},
    {"ZarnImVoipInterface::CreateImVoipRoom",
     [](const ChildArgs& a) { return a.voip->CreateImVoipRoom(a.text), true; }},
    {"ZarnImVoipInterface::HangupImVoip",
     [](const ChildArgs& a) { return a.voip->HangupImVoip(a.text, 1, a.text), true; }},
    {"ZarnImVoipInterface::InviteImVoip",
     [](const ChildArgs& a) { return a.voip->InviteImVoip(a.text, a.text), true; }},
    // The releases and deletes leave the parent's objects to the child's exit.
    {"delete of an object of the application's own",
     [](const ChildArgs& a) { return delete a.owned, true; }},
    {"DestroyZarnImVoipInterface",
     [](const ChildArgs& a) { return DestroyZarnImVoipInterface(a.voip), true; }},
    {"DestroyZarnImBriefInterface",
     [](const ChildArgs& a) { return DestroyZarnImBriefInterface(a.brief), true; }},
    {"DestroyZarnImInterface",
     [](const ChildArgs& a) { return DestroyZarnImInterface(a.full), true; }},
    {"DestroyImAppInterface",
     [](const ChildArgs& a) { return DestroyImAppInterface(a.appid), true; }},
    {"DestroyZarnDevInterface",
     [](const ChildArgs& a) { return DestroyZarnDevInterface(a.dev), true; }},
};
// The table's length, taken from its size. It also serves as the in_call value that marks a child
// which finished every call, which is why the parent checks in_call < kCallCount before it looks
// up a name.
constexpr int kCallCount = static_cast<int>(sizeof kChildCalls / sizeof kChildCalls[0]);

// What a child writes where the parent reads it after the child's end: the call it is in, the
// first call that did not end as a child's should, and the first that took a lock.
struct ChildTrace {
  // The parent sets -1 before each fork. The child sets i while call i runs and kCallCount after
  // the last call, so a hung child's value names the call it is stuck in.
  std::atomic<int> in_call{-1};
  // -1 means no call went wrong. The check before the store keeps only the first wrong call.
  std::atomic<int> wrong_call{-1};
  // -1 means no call took a lock. As with wrong_call, only the first such call is kept.
  std::atomic<int> locking_call{-1};
};
// The trace lives in a shared page that the child writes and the parent reads. Lock-free atomics
// work across the two processes, and the child's own stores to them add no lock.
static_assert(std::atomic<int>::is_always_lock_free, "the child's trace takes no lock");

// Every call of the child, then its exit; nothing here may wait for the parent's threads.
[[noreturn]] void RunChild(const ChildArgs& args, ChildTrace* trace) {
  // The table's order matters. The child calls Uninit before Init, uses the objects, and deletes
  // and destroys them only at the end, after their last use.
  for (int i = 0; i < kCallCount; ++i) {
    // Stored before the call starts, so if the child hangs or dies inside it the parent can still
    // name it.
    trace->in_call.store(i);
    // Start and Stop bracket only the call, so the trace's own loads and stores are left out of
    // the count.
    zarn_test::LockCount::Start();
    const bool ended = kChildCalls[i].call(args);
    const long locks = zarn_test::LockCount::Stop();
    if (!ended && trace->wrong_call.load() < 0) trace->wrong_call.store(i);
    if (locks > 0 && trace->locking_call.load() < 0) trace->locking_call.store(i);
  }
  // kCallCount marks that every call returned; the parent then reports "no call" for a child that
  // failed afterwards.
  trace->in_call.store(kCallCount);
  // _exit ends the process without running atexit handlers or static destructors and without
  // flushing stdio buffers copied from the parent. Any of those could run the parent's teardown in
  // the child and meet a lock that stays held.
  _exit(0);
}

// Threads of the parent that, until told to stop, hold the locks that a child could meet: the
// logger's and the log file's (every export logs at level 0), the registries' (the factories, the
// callback registrations), the pools' depots and the allocator (requests whose promises are made
// and freed on other threads), the tables of the operations (cancels).
class ParentLoad {
 public:
  // Starts five threads at once: device calls, registry and callback traffic, two object churners
  // and a reader. They run until the destructor, so each fork happens while they are busy.
  ParentLoad(ZarnDevInterface* dev, ZarnImAppInterface* im, ZarnImInterface* full,
             const ZarnDevRequest& echo) {
    // echo is captured by value, so this thread sends its own copy of the request.
    threads_.emplace_back([this, dev, echo] {
      while (!stop_.load()) {
        dev->SendDevRequest(echo);
        dev->SetProxyInfo("proxy");
        dev->Cancel(ZarnDevCancelType_Logout);
        static_cast<void>(dev->GetZarnId());
      }
    });
    threads_.emplace_back([this, im] {
      // Lives on this thread's stack for the whole loop, so each registration refers to an object
      // that is still alive.
      QuietImCallback quiet;
      while (!stop_.load()) {
        static_cast<void>(GetImAppInterface(kAppId));
        static_cast<void>(GetZarnDevInterface());
        im->SetCallback(&quiet);
        // Passes the callback's address, cast to unsigned long, as the id of the registration to
        // remove.
        im->RemoveCallback(reinterpret_cast<unsigned long>(&quiet));
        im->Cancel(IM_CANCEL_TYPE_GET_IM_TICKET);
      }
    });
    // An application's own objects, made and deleted: a delete meets the locks of the parked
    // reports and lines that every object has.
    for (int i = 0; i < 2; ++i) {
      // Two threads make and delete objects of the same id at the same time, so the factory and
      // the delete path meet each other's locks.
      threads_.emplace_back([this] {
        while (!stop_.load()) delete CreateImAppInterface(kChurnAppId);
      });
    }
    // Read-only calls on the parent's IM object and its full facade, run while the other threads
    // write.
    threads_.emplace_back([this, im, full] {
      while (!stop_.load()) {
        static_cast<void>(im->GetAllImContact());
        static_cast<void>(im->GetImProfile());
        static_cast<void>(full->GetAllUnVerifyRequests());
        static_cast<void>(full->GetRealUin());
      }
    });
  }
  // Each thread checks stop_ only at the top of its loop, so it first finishes its current round.
  // The join returns only when all have ended, before the trace page is unmapped and the final
  // checks run.
  ~ParentLoad() {
    stop_.store(true);
    for (std::thread& thread : threads_) thread.join();
  }
  // The threads capture this. A copy would hold no threads and share no stop flag, so copying is
  // ruled out.
  ParentLoad(const ParentLoad&) = delete;
  ParentLoad& operator=(const ParentLoad&) = delete;

 private:
  // Read by every load thread once per round, and written only by the destructor.
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

TEST(ZarnForkChildTest, TheChildsCallsEndAtOnceAndTheParentGoesOn) {
  // The fake service is shared state, so the test starts by resetting it before registering its
  // answers.
  FakeService& service = FakeService::Instance();
  service.Reset();
  const zarn_test::LoginReplyParts parts = zarn_test::SampleLoginParts();
  // The device half's answers are registered under an empty app id, the IM answers under kAppId.
  // This one answers the bind cmdid with a login reply built from the sample parts.
  service.AnswerCmdid(
      "", zarn_test::kBindIotCmdid,
      FakeReply::Response(zarn_test::LoginReply(zarn_test::kBindIotCmdid, 0, &parts)));
  service.AnswerCgi("", kEchoCgi, [](const FakeRequest& request) {
    return FakeReply::Response("echo:" + request.body);
  });
  service.AnswerCmdid(kAppId, zarn_test::kImAuthCmdid,
                      FakeReply::Response(zarn_test::ImAuthReply(4294967301UL, "im-fork")));
  service.AnswerCmdid(kAppId, zarn_test::kImProfileCmdid,
                      FakeReply::Response(zarn_test::ImProfileReply("Fork")));
  // Declared before the ScopeEnd and so destroyed after it: the halves stop before the temporary
  // directory they log and store into goes away.
  const zarn_test::TempDir dir;
  zarn_test::DevCallbackRecorder dev_recorder;
  ImLoginRecorder im_recorder;
  ChildArgs args;
  // The parent's halves stop before the recorders go, also when a failed check ends the test.
  const zarn_test::ScopeEnd stop([&args] {
    // Deletes the owned object and destroys the three facades first, then the IM object they were
    // made for, then the device half. im and dev are checked for null because a failed check early
    // on could leave them unset.
    delete args.owned;
    DestroyZarnImVoipInterface(args.voip);
    DestroyZarnImBriefInterface(args.brief);
    DestroyZarnImInterface(args.full);
    if (args.im != nullptr) args.im->Uninit();
    DestroyImAppInterface(kAppId);
    if (args.dev != nullptr) args.dev->Uninit();
    DestroyZarnDevInterface(args.dev);
  });
  args.dir = dir.path();
  args.param = zarn_test::MakeDevInitParameter(dir.path());
  args.echo = EchoRequest();
  args.app_request.set_cmdid(7);
  args.contact.set_zarnimid("child-contact");
  args.callback = &im_recorder;
  // The device half is reached through a getter. The child's first call checks that the same
  // getter still returns this pointer.
  args.dev = GetZarnDevInterface();
  args.dev->SetCallback(&dev_recorder);
  // Every statement on: the child's calls would meet the logger's locks first.
  args.dev->InitLog(dir.file("zarn.log"), 0);
  // Init uses the parameter stored in args, so the child's later Init passes exactly what the
  // parent passed.
  args.dev->Init(args.param);
  // The parent's object for kAppId. In the child, the same getter with the same id must return
  // null.
  args.im = GetImAppInterface(kAppId);
  args.im->Init(dir.path());
  args.im->SetCallback(&im_recorder);
  args.full = CreateZarnImInterface(kAppId, kZarnImInterfaceVersion);
  args.brief = CreateZarnImBriefInterface(kAppId, kZarnImBriefInterfaceVersion);
  args.voip = CreateZarnImVoipInterface(kAppId, kZarnImVoipInterfaceVersion);
  ASSERT_NE(args.full, nullptr);
  ASSERT_NE(args.brief, nullptr);
  ASSERT_NE(args.voip, nullptr);
  // After a fork each process deletes only its own copy of this object, so the child's delete
  // leaves the parent's object for the ScopeEnd to delete.
  args.owned = CreateImAppInterface(kOwnedAppId);
  ASSERT_NE(args.owned, nullptr);
  // The login finishes and the service goes idle before the first fork, so every child starts from
  // a logged-in state with no login request in flight.
  args.dev->StartDevLogin();
  ASSERT_TRUE(dev_recorder.WaitFor(DevEvent::Kind::kLogin));
  ASSERT_TRUE(service.WaitIdle());

  // A shared anonymous mapping is the only memory here that both processes see after the fork. A
  // trace on the heap would be a private copy in the child, and the child's writes would be lost.
  void* shared = ::mmap(nullptr, sizeof(ChildTrace), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  // Placement new sets up the three atomics at -1 in the shared page. The page is unmapped after
  // the last round without a destructor call.
  auto* trace = new (shared) ChildTrace;
  // The number of forks is read from ZARN_FORK_ROUNDS and is 60 when the variable is not set.
  const unsigned long forks = zarn_test::EnvNumber("ZARN_FORK_ROUNDS", 60);
  {
    // Built after the login and before the first fork, and destroyed at the end of this block, so
    // every fork happens while its threads run.
    const ParentLoad load(args.dev, args.im, args.full, args.echo);
    for (unsigned long round = 0; round < forks; ++round) {
      // Reset before each fork, so a value read after this round's child comes from that child
      // alone.
      trace->in_call.store(-1);
      trace->wrong_call.store(-1);
      trace->locking_call.store(-1);
      // The child gets only this thread. Any lock one of the load threads held at this instant
      // stays held in the child.
      const pid_t child = fork();
      ASSERT_NE(child, -1);
      // RunChild never returns, so the child never goes back into the test framework's code.
      if (child == 0) RunChild(args, trace);
      // Waits for the child up to the shared ceiling. If it has not ended by then, end.ended is
      // false and end.stacks holds its stacks for the message below.
      const zarn_test::ChildEnd end = zarn_test::WaitForChild(child, zarn_test::kWaitCeiling);
      const int in_call = trace->in_call.load();
      // in_call is -1 if the child died before its first call and kCallCount after its last, so
      // neither value is used as an index.
      const char* call =
          in_call >= 0 && in_call < kCallCount ? kChildCalls[in_call].name : "no call";
      ASSERT_TRUE(end.ended) << "the child of fork " << round << " hung in " << call
                             << "; its stacks:\n"
                             << end.stacks;
      // A child that was killed by a signal, and so did not exit, is reported with the signal
      // number and the call it was in.
      ASSERT_TRUE(WIFEXITED(end.status)) << "the child of fork " << round << " ended by signal "
                                         << WTERMSIG(end.status) << " in " << call;
      ASSERT_EQ(WEXITSTATUS(end.status), 0);
      const int wrong = trace->wrong_call.load();
      // The message is only built when the assertion fails, so kChildCalls is never indexed with
      // -1.
      ASSERT_EQ(wrong, -1) << kChildCalls[wrong].name << " had an effect in the child of fork "
                           << round;
      const int locking = trace->locking_call.load();
      ASSERT_EQ(locking, -1) << kChildCalls[locking].name << " took a lock in the child of fork "
                             << round;
    }
  }
  ::munmap(shared, sizeof(ChildTrace));

  // The parent's halves are untouched.
  ASSERT_TRUE(service.WaitIdle());
  // Clears the responses the load thread's sends left behind, so the WaitFor below can only be met
  // by this request.
  dev_recorder.Clear();
  const unsigned int taskid = args.dev->SendDevRequest(args.echo);
  // Unlike the child's sends, which must return 0, the parent's send must still get a nonzero task
  // id.
  ASSERT_NE(taskid, 0u);
  ASSERT_TRUE(dev_recorder.WaitFor(DevEvent::Kind::kResponse));
  EXPECT_EQ(dev_recorder.Events(DevEvent::Kind::kResponse)[0].body, "echo:ping");
  // Logs in with the IM answers registered at the start. The recorder must then hold exactly one
  // completion, with error 0.
  args.im->StartImLogin();
  ASSERT_TRUE(im_recorder.WaitForSize(1));
  EXPECT_EQ(im_recorder.Events(), std::vector<int>{0});
}

}  // namespace
