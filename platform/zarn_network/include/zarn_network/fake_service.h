#ifndef ZARN_NETWORK_FAKE_SERVICE_H_
#define ZARN_NETWORK_FAKE_SERVICE_H_

// The fake service behind libzarn_network.so, for tests and the demo.
//
// The stand-in library has no transport: every request that a network object sends goes to
// this in-process service, which answers it as the test has arranged, and the test injects
// pushes and session and connection events through it. It is compiled into libzarn_network.so
// (include "zarn_network/fake_service.h" and link the target zarn::standins of the installed
// package, or pkg-config's module zarn-standins). All state is process-wide; call
// `FakeService::Instance().Reset()` at the start of every test. The SDK's own requests carry
// messages that are not installed: the ready-made replies of "zarn_fake_replies/fake_replies.h"
// answer them; an application's own requests (a device request, an IM raw request) are answered
// here directly, by their CGI path.
//
// Answering requests. A request of application id A ("" is the device half) is answered by the
// first of these that exists:
//   1. `AnswerCgi(A, cgi, ...)`      when the request's CGI path equals `cgi` (not "");
//   2. `AnswerCmdid(A, cmdid, ...)`  when the request's command id equals `cmdid`;
//   3. `AnswerOthers(A, handler)`    any other request of A;
//   4. the default reply: the transport error kFakeErrorNoHandler, or `SetDefaultReply`.
// A handler is a `FakeHandler` (it gets the recorded request, body bytes included, and returns
// a `FakeReply`; use it for replies that depend on the request or change from call to call) or
// a fixed `FakeReply` (shared by every request it answers: its bytes reach each report without a
// copy, and no request body is copied for it unless the records keep bodies). Handlers run on
// the sending thread inside `SendRequest`, after the descriptor has been copied and without any
// lock of the library held; they must not wait for a report. The reply kinds and timings are
// listed in fake_reply.h:
//   - kNow: the response is queued to the network object's report thread at once (it still
//     never runs inside `SendRequest`, but may overtake its return).
//   - kEarly: when the object's report thread is idle, `SendRequest` returns only after that
//     thread has begun delivering the response, so an adapter that stores its response
//     function after `SendRequest` returns meets the response first (the early-response race).
//     A CancelTask after such a return no longer stops the response. When the report thread is
//     busy (a report running or queued, or a send from inside a report) it acts as kNow, since
//     waiting could deadlock an adapter whose earlier report waits for the sender's lock.
//   - kDelayed: delivered `delay_ms` later on the support library's looper clock, which runs in
//     real time (the SDK's own tests replace it with a clock they advance by hand).
//   - kHeld: kept until `ReleaseHeld(taskid)` or `ReleaseAllHeld()`.
// A cancelled task (CancelTask, CancelAllTask, DeleteZarnNetwork) gets no response, whatever
// its reply: releasing or advancing past it later delivers nothing. A task whose answer cannot be
// handled or reported for lack of memory (on any thread, at any timing) ends with the transport
// error kFakeTransportError instead, as on a lost connection: the report that carries it is made
// when the request is sent, so that no shortage leaves a task without an end.
//
// Records. Every request is kept as a `FakeRequest` (a deep copy of the descriptor, so the test
// can parse `body` after the sender's buffers are gone), once its handler has returned: when
// `WaitForRequests` sees it, its reply is already queued, held or scheduled (an early one is about
// to be). Every other call into the library is kept, in call order, as a `FakeCall`: the
// application object's Init (with the start_conf bytes), Uninit, Stop, UpdateSession (bytes and
// kind), SetCallback and SetProxyInfo (bytes), and each network object's creation, deletion,
// SetCallback, SendRequest, CancelTask, CancelAllTask, the four subscription calls (with their ids)
// and UpdateSession (bytes, kind).
//
// Injecting events. `PushNotify` and `PushSyncMessage` go to every live network object of the
// application id that has subscribed the command id (respectively type), or to all of them
// with FakePushFilter::kAll; `AppSessionTimeout` goes to every live object of the id.
// `SessionTimeout`, `LonglinkConnected` and `LonglinkDisconnected` go to the application
// object's callback, and only between its Init and Stop. Each returns how many objects the
// event was queued for (or whether it was queued); delivery follows on the report threads.
//
// Acting when a network object appears: `SetNetworkHook` is called with the record of each
// network object's creation, once the object takes pushes, and of each SetCallback, once later
// reports go to the new callback, on the thread that made the call (without the service's lock),
// so that a test can push to an object the moment it is attached.
//
// Other settings: `SetRecordBodies(false)` (records keep the metadata only), `SetUins` (what
// GetRealUin and GetShowUin return), `SetCreateFails` (makes CreateZarnNetwork return null),
// `SetDefaultReply`, `SetTeardownWaits(false)`: a network object's SetCallback and
// DeleteZarnNetwork and the application object's SetCallback and Stop then return at once while a
// report of theirs may still be running (the library promises no more than that no report starts
// afterwards), and so does the support library's removal of an owner's pending work items while
// one of them runs (it promises only that pending items are dropped); by default they wait for it.
// `Reset` leaves the application object as it is (started or not, its callback): a test that calls
// its Init calls Stop and SetCallback(nullptr) before it ends.
//
// Waiting. Tests never sleep: `WaitForRequests`, `WaitForCalls` and `WaitUntil` wait with a
// bound (kFakeWait unless given) and return false on time-out; `WaitIdle` returns once the
// delayed replies that are due and every queued report have been delivered, so that "nothing
// arrived" can be asserted after it.
//
// Threads. Reports of one network object run on that object's own thread, one at a time; the
// application object's events on another. Every function here may be called from any thread,
// also from inside a report or a handler (except the waits, from inside a report).
//
// Example, for a device half that logs in and relays two requests of the application's own:
//   auto& service = zarn_network::FakeService::Instance();
//   service.Reset();
//   zarn_fake_replies::AnswerDeviceLogin("zid_lamp");  // the SDK's own requests
//   service.AnswerCgi("", "/lamp/echo", [](const zarn_network::FakeRequest& r) {
//     return zarn_network::FakeReply::Response("echo of " + r.body);  // the response's body()
//   });
//   service.AnswerCgi("", "/lamp/slow", zarn_network::FakeReply::Error(-13).Held());
//   ... Init, StartDevLogin, SendDevRequest to both paths ...
//   ASSERT_TRUE(service.WaitUntil([&] { return service.HeldTasks().size() == 1; }));
//   service.ReleaseAllHeld();  // the slow request now fails with -13

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zarn_network/fake_reply.h"
#include "zarn_network/zarn_network_export.h"

namespace zarn_network {

class ZarnNetworkImpl;
class ZarnAppInterfaceImpl;

// The bound of every wait of the fake service unless a test gives its own. It costs nothing when
// what is waited for comes, so it is set for the slowest run: under ThreadSanitizer on a loaded
// machine of two cores, replies come many times later than in an optimised build.
constexpr std::chrono::milliseconds kFakeWait{60000};

// One request as the service received it.
struct FakeRequest {
  std::string appid;
  unsigned int taskid = 0;
  unsigned int cmdid = 0;
  std::string cgi;
  std::string body;
  unsigned int timeout = 0;
  unsigned int flags = 0;
  unsigned int crypto_algo = 0;
};

// One call into the library other than a request's content.
struct FakeCall {
  enum class Op {
    // Network objects; `appid` is the object's.
    kCreate,
    kDelete,
    kSetCallback,  // has_callback: false for SetCallback(nullptr)
    kSendRequest,  // ids: the task id
    kCancelTask,   // ids: the task id
    kCancelAllTask,
    kSubscribeNotify,    // ids: the command ids
    kUnsubscribeNotify,  // ids: the command ids
    kSubscribeSync,      // ids: the types
    kUnsubscribeSync,    // ids: the types
    kUpdateSession,      // bytes, kind
    // The application object; `appid` is empty.
    kAppInit,  // bytes: start_conf
    kAppUninit,
    kAppStop,
    kAppUpdateSession,  // bytes, kind
    kAppSetCallback,    // has_callback
    kAppSetProxyInfo,   // bytes
  };
  Op op = Op::kCreate;
  std::string appid;
  std::string bytes;
  int kind = 0;
  std::vector<unsigned int> ids;
  bool has_callback = false;
};

enum class FakePushFilter {
  kSubscribed,  // only to objects that subscribed the command id or type
  kAll,         // to every object of the application id
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;
using FakeNetworkHook = std::function<void(const FakeCall&)>;

// The process-wide fake service; see the top of this file. Thread-safe: `state_` is guarded by
// its own mutex, which is never held while a handler or a report runs.
class ZARN_NETWORK_EXPORT FakeService {
 public:
  static FakeService& Instance();

  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Forgets handlers, records, held and delayed replies, uins and settings. Live network
  // objects stay (with their subscriptions); their unanswered tasks stay pending.
  void Reset();

  // --- Answers ---
  void AnswerCmdid(const std::string& appid, unsigned int cmdid, FakeHandler handler);
  void AnswerCmdid(const std::string& appid, unsigned int cmdid, const FakeReply& reply);
  void AnswerCgi(const std::string& appid, const std::string& cgi, FakeHandler handler);
  void AnswerCgi(const std::string& appid, const std::string& cgi, const FakeReply& reply);
  void AnswerOthers(const std::string& appid, FakeHandler handler);
  void SetDefaultReply(const FakeReply& reply);
  // While set, `CreateZarnNetwork` returns null.
  void SetCreateFails(bool fails);
  // What `GetRealUin` and `GetShowUin` of the objects of `appid` return (0 until set).
  void SetUins(const std::string& appid, unsigned long real_uin, unsigned long show_uin);
  // False: requests are recorded without their body (handlers still get it), so that long runs
  // of large requests do not keep every body until `Reset`.
  void SetRecordBodies(bool record);
  // False: tearing down does not wait for a running report, nor removing an owner's looper items
  // for one that runs (see the top of this file).
  void SetTeardownWaits(bool waits);
  // Called at each network object's creation and SetCallback (see the top of this file); null
  // removes it, and so does `Reset`.
  void SetNetworkHook(FakeNetworkHook hook);

  // --- Held replies ---
  std::vector<unsigned int> HeldTasks() const;
  // Queues the held reply of the task now; false when none is held under that id.
  bool ReleaseHeld(unsigned int taskid);
  std::size_t ReleaseAllHeld();

  // --- Events ---
  std::size_t PushNotify(const std::string& appid, unsigned int cmdid, const std::string& data,
                         FakePushFilter filter = FakePushFilter::kSubscribed);
  std::size_t PushSyncMessage(const std::string& appid, unsigned int type, const std::string& data,
                              FakePushFilter filter = FakePushFilter::kSubscribed);
  std::size_t AppSessionTimeout(const std::string& appid);
  bool SessionTimeout(const std::string& data);
  bool LonglinkConnected();
  bool LonglinkDisconnected();

  // --- Records ---
  std::vector<FakeRequest> Requests() const;
  std::vector<FakeRequest> Requests(const std::string& appid) const;
  std::vector<FakeCall> Calls() const;
  std::vector<FakeCall> Calls(FakeCall::Op op) const;
  // Current subscriptions of the live objects of `appid` (their union).
  std::set<unsigned int> NotifySubscriptions(const std::string& appid) const;
  std::set<unsigned int> SyncSubscriptions(const std::string& appid) const;
  // Live network objects of `appid`.
  std::size_t NetworkCount(const std::string& appid) const;

  // --- Waits (false on time-out) ---
  // `condition` is evaluated without the service's lock, at every recorded call and at least
  // every few milliseconds; it may read anything, the service's records included.
  bool WaitUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = kFakeWait);
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout = kFakeWait);
  bool WaitForRequests(const std::string& appid, std::size_t count,
                       std::chrono::milliseconds timeout = kFakeWait);
  bool WaitForCalls(FakeCall::Op op, std::size_t count,
                    std::chrono::milliseconds timeout = kFakeWait);
  bool WaitIdle(std::chrono::milliseconds timeout = kFakeWait);

 private:
  friend class ZarnNetworkImpl;
  friend class ZarnAppInterfaceImpl;
  struct State;

  FakeService();
  ~FakeService() = delete;  // lives until the process ends: report threads may still use it

  // Hooks of the library objects.
  bool CreateFails() const;
  void Register(ZarnNetworkImpl* network);
  void Unregister(ZarnNetworkImpl* network);
  void Record(FakeCall call);
  void RunNetworkHook(const FakeCall& call);
  // `request` comes without its body, which is copied only when a handler or the record reads
  // it.
  void HandleRequest(ZarnNetworkImpl* network, FakeRequest request, const char* body,
                     unsigned int body_length);
  unsigned long Uin(const std::string& appid, bool real) const;
  // `data` is null for a transport error.
  void Queue(ZarnNetworkImpl* network, unsigned int taskid, int errcode,
             std::shared_ptr<const std::string> data, bool early);

  std::unique_ptr<State> state_;
};

}  // namespace zarn_network

#endif  // ZARN_NETWORK_FAKE_SERVICE_H_
