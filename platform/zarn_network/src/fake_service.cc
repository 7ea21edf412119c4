/*
 * Implements the process-wide fake service. A State behind one mutex holds the answers, the
 * records, the held replies and the live network objects, and the library's objects call in
 * through Register, HandleRequest, Record and Unregister. HandleRequest picks an answer under the
 * lock and runs a handler without it. It then records the request and passes the reply on by its
 * timing: to the object's queue, to the held list, or to the timer looper. A delayed reply checks
 * the Reset generation and its object's creation serial when it fires. Waits sleep on a version
 * counter that every record bumps.
 */
#include "zarn_network/fake_service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "qorv/async_invokable.h"
#include "qorv/executor.h"
#include "qorv/looper.h"
#include "zarn_app_interface_impl.h"
#include "zarn_network_impl.h"

namespace zarn_network {

// What the response report of one task carries. The bytes are shared with the reply they come
// from, which nobody changes. Outside the anonymous namespace, since
// FakeService::State holds it.
struct Delivery {
  int errcode = 0;
  // Null for a transport error.
  std::shared_ptr<const std::string> data;
};

namespace {

using Clock = std::chrono::steady_clock;

// How often `WaitUntil` looks again when nothing was recorded, for conditions on state that
// the service does not see change.
constexpr std::chrono::milliseconds kPollInterval{5};

// A delayed reply on the service's timer looper; its owner is the network object, so that
// deleting the object drops it.
class DelayedReply final : public qorv::async_invokable {
 public:
  // The owner is the object's address, which Unregister hands to remove_owner_tasks to drop this
  // item.
  DelayedReply(const void* network, std::function<void()> fire) : fire_(std::move(fire)) {
    owner = network;
  }
  void invoke() override {
    before_invoke();
    fire_();
    after_invoke();
  }
  const qorv::function_base* func() const override { return nullptr; }

 private:
  std::function<void()> fire_;
};

// For a non-error reply this is an aliasing shared_ptr: it points at reply->body but keeps the
// whole reply alive, so the body is never copied and stays valid while any report holds it.
Delivery Deliver(const std::shared_ptr<const FakeReply>& reply) {
  if (reply->kind == FakeReply::Kind::kError) return Delivery{reply->errcode(), nullptr};
  return Delivery{0, std::shared_ptr<const std::string>(reply, &reply->body)};
}

// A new reply for each call; Reset uses it to restore the default.
std::shared_ptr<const FakeReply> NoHandlerReply() {
  return std::make_shared<const FakeReply>(FakeReply::Error(kFakeErrorNoHandler));
}

// Clamped at zero, so a deadline that has passed gives a zero wait instead of a negative one.
Clock::duration Remaining(Clock::time_point deadline) {
  return std::max(Clock::duration::zero(), deadline - Clock::now());
}

// duration_cast truncates: 2.9 ms left becomes 2 ms.
std::chrono::milliseconds RemainingMs(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Remaining(deadline));
}

}  // namespace

// Every member is read and written under `mutex`; `cond` is woken by Touch.
struct FakeService::State {
  // How a request is answered: by a handler, or by a fixed reply that every request shares, so
  // that its bytes reach each report without being copied.
  struct Answer {
    // Exactly one of the two is set: a handler, or a fixed reply that is shared by every request
    // it answers.
    FakeHandler handler;
    std::shared_ptr<const FakeReply> fixed;
  };
  struct Held {
    // The pointer is valid for as long as the entry exists, since Unregister removes the object's
    // entries before the object goes.
    ZarnNetworkImpl* network;
    unsigned int taskid;
    Delivery delivery;
  };

  mutable std::mutex mutex;
  std::condition_variable cond;
  std::uint64_t version = 0;     // changes with every record, for `WaitUntil`
  std::uint64_t generation = 0;  // changes with every `Reset`; older delayed replies are dropped
  // Keyed by (appid, cmdid); by_cgi by (appid, cgi) and others by appid, so answers of different
  // ids never meet.
  std::map<std::pair<std::string, unsigned int>, Answer> by_cmdid;
  std::map<std::pair<std::string, std::string>, Answer> by_cgi;
  std::map<std::string, Answer> others;
  std::shared_ptr<const FakeReply> default_reply = NoHandlerReply();
  bool create_fails = false;
  bool record_bodies = true;
  // Held through a shared_ptr so that RunNetworkHook can call a copy without the lock while
  // SetNetworkHook or Reset replaces it.
  std::shared_ptr<const FakeNetworkHook> network_hook;
  std::map<std::string, std::pair<unsigned long, unsigned long>> uins;
  std::vector<FakeRequest> requests;
  std::vector<FakeCall> calls;
  std::vector<Held> held;
  // In order of registration; pushes and WaitIdle walk it.
  std::vector<ZarnNetworkImpl*> networks;
  // The live objects by the number of their creation: a delayed reply that fires as its object
  // is deleted (without the teardown waits) finds it gone, also when a newer one took its place.
  std::map<const ZarnNetworkImpl*, std::uint64_t> serials;
  // Pre-incremented, so the first serial is 1 and 0 never matches a live object.
  std::uint64_t next_serial = 0;
  qorv::looper* timer = nullptr;  // runs the delayed replies; lives as long as the process

  // Called with the mutex held, after any change that a WaitUntil condition might see.
  void Touch() {
    ++version;
    cond.notify_all();
  }
};

namespace {
// Atomic because the library reads it through TeardownWaitsForReports without the service's lock.
std::atomic<bool> g_teardown_waits{true};
}  // namespace

bool TeardownWaitsForReports() { return g_teardown_waits.load(); }

// The library's flag and the looper's owner-removal flag are set together; Reset restores both to
// true.
void FakeService::SetTeardownWaits(bool waits) {
  g_teardown_waits.store(waits);
  qorv::set_owner_removal_waits(waits);
}

// Made with new and never deleted, so report threads still running at exit find it.
FakeService& FakeService::Instance() {
  static auto* instance = new FakeService;
  return *instance;
}

FakeService::FakeService() : state_(new State) {
  state_->timer = qorv::create_looper_thread()->get_looper();
}

// `hook` is declared before the lock too, so the old hook and what it captures are destroyed after
// the mutex is released. Networks and their serials survive.
void FakeService::Reset() {
  std::vector<State::Held> dropped;  // destroyed after the lock is released
  std::shared_ptr<const FakeNetworkHook> hook;
  std::lock_guard<std::mutex> lock(state_->mutex);
  State& s = *state_;
  // Pending delayed replies captured the old generation, so when they fire they deliver nothing.
  ++s.generation;
  s.by_cmdid.clear();
  s.by_cgi.clear();
  s.others.clear();
  s.default_reply = NoHandlerReply();
  s.create_fails = false;
  s.record_bodies = true;
  hook.swap(s.network_hook);
  g_teardown_waits.store(true);
  qorv::set_owner_removal_waits(true);
  s.uins.clear();
  s.requests.clear();
  s.calls.clear();
  dropped.swap(s.held);
  // Wakes waiters so their conditions see the cleared records.
  s.Touch();
}

// Replaces any earlier answer for the same key, whether it was a handler or a fixed reply.
void FakeService::AnswerCmdid(const std::string& appid, unsigned int cmdid, FakeHandler handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->by_cmdid[{appid, cmdid}] = State::Answer{std::move(handler), nullptr};
}

void FakeService::AnswerCmdid(const std::string& appid, unsigned int cmdid,
                              const FakeReply& reply) {
  // The copy is made before the lock is taken; every request this key answers shares it.
  auto fixed = std::make_shared<const FakeReply>(reply);
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->by_cmdid[{appid, cmdid}] = State::Answer{nullptr, std::move(fixed)};
}

void FakeService::AnswerCgi(const std::string& appid, const std::string& cgi, FakeHandler handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->by_cgi[{appid, cgi}] = State::Answer{std::move(handler), nullptr};
}

void FakeService::AnswerCgi(const std::string& appid, const std::string& cgi,
                            const FakeReply& reply) {
  auto fixed = std::make_shared<const FakeReply>(reply);
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->by_cgi[{appid, cgi}] = State::Answer{nullptr, std::move(fixed)};
}

void FakeService::AnswerOthers(const std::string& appid, FakeHandler handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->others[appid] = State::Answer{std::move(handler), nullptr};
}

void FakeService::SetDefaultReply(const FakeReply& reply) {
  auto fixed = std::make_shared<const FakeReply>(reply);
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->default_reply = std::move(fixed);
}

void FakeService::SetCreateFails(bool fails) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->create_fails = fails;
}

void FakeService::SetRecordBodies(bool record) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->record_bodies = record;
}

void FakeService::SetUins(const std::string& appid, unsigned long real_uin,
                          unsigned long show_uin) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->uins[appid] = {real_uin, show_uin};
}

std::vector<unsigned int> FakeService::HeldTasks() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<unsigned int> ids;
  for (const State::Held& h : state_->held) ids.push_back(h.taskid);
  return ids;
}

// Takes the first entry with the id. The data is moved out before the entry is erased, and Queue
// runs with the service's lock held.
bool FakeService::ReleaseHeld(unsigned int taskid) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto& held = state_->held;
  auto it = std::find_if(held.begin(), held.end(),
                         [taskid](const State::Held& h) { return h.taskid == taskid; });
  if (it == held.end()) return false;
  Queue(it->network, it->taskid, it->delivery.errcode, std::move(it->delivery.data), false);
  held.erase(it);
  return true;
}

// Swaps the whole list out and queues each entry in the order it was held; returns 0 when nothing
// was held.
std::size_t FakeService::ReleaseAllHeld() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<State::Held> held;
  held.swap(state_->held);
  for (State::Held& h : held)
    Queue(h.network, h.taskid, h.delivery.errcode, std::move(h.delivery.data), false);
  return held.size();
}

void FakeService::Queue(ZarnNetworkImpl* network, unsigned int taskid, int errcode,
                        std::shared_ptr<const std::string> data, bool early) {
  network->QueueResponse(taskid, errcode, std::move(data), early);
}

std::size_t FakeService::PushNotify(const std::string& appid, unsigned int cmdid,
                                    const std::string& data, FakePushFilter filter) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::size_t queued = 0;
  for (ZarnNetworkImpl* n : state_->networks) {
    // The filter reaches the object as a flag: true asks it to check its own subscriptions. The
    // count is of objects that accepted the push.
    if (n->appid() == appid && n->QueueNotify(cmdid, data, filter == FakePushFilter::kSubscribed))
      ++queued;
  }
  return queued;
}

std::size_t FakeService::PushSyncMessage(const std::string& appid, unsigned int type,
                                         const std::string& data, FakePushFilter filter) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::size_t queued = 0;
  for (ZarnNetworkImpl* n : state_->networks) {
    if (n->appid() == appid &&
        n->QueueSyncMessage(type, data, filter == FakePushFilter::kSubscribed))
      ++queued;
  }
  return queued;
}

std::size_t FakeService::AppSessionTimeout(const std::string& appid) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::size_t queued = 0;
  for (ZarnNetworkImpl* n : state_->networks) {
    if (n->appid() == appid && n->QueueAppSessionTimeout()) ++queued;
  }
  return queued;
}

// Forwards to the application object, whose result says whether the event was queued.
bool FakeService::SessionTimeout(const std::string& data) {
  return ZarnAppInterfaceImpl::Instance().QueueSessionTimeout(data);
}

bool FakeService::LonglinkConnected() {
  return ZarnAppInterfaceImpl::Instance().QueueLonglinkEvent(true);
}

bool FakeService::LonglinkDisconnected() {
  return ZarnAppInterfaceImpl::Instance().QueueLonglinkEvent(false);
}

// Returns a copy, so the caller reads it without the lock.
std::vector<FakeRequest> FakeService::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

std::vector<FakeRequest> FakeService::Requests(const std::string& appid) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<FakeRequest> out;
  for (const FakeRequest& r : state_->requests) {
    if (r.appid == appid) out.push_back(r);
  }
  return out;
}

std::vector<FakeCall> FakeService::Calls() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->calls;
}

std::vector<FakeCall> FakeService::Calls(FakeCall::Op op) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<FakeCall> out;
  for (const FakeCall& c : state_->calls) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

std::set<unsigned int> FakeService::NotifySubscriptions(const std::string& appid) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::set<unsigned int> out;
  for (ZarnNetworkImpl* n : state_->networks) {
    // merge keeps one copy of each id, so a command id that two objects subscribed appears once.
    if (n->appid() == appid) out.merge(n->NotifyCmdids());
  }
  return out;
}

std::set<unsigned int> FakeService::SyncSubscriptions(const std::string& appid) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::set<unsigned int> out;
  for (ZarnNetworkImpl* n : state_->networks) {
    if (n->appid() == appid) out.merge(n->SyncTypes());
  }
  return out;
}

std::size_t FakeService::NetworkCount(const std::string& appid) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return static_cast<std::size_t>(
      std::count_if(state_->networks.begin(), state_->networks.end(),
                    [&appid](const ZarnNetworkImpl* n) { return n->appid() == appid; }));
}

// The version is read before the condition is evaluated, so a record made while the condition runs
// wakes the next wait at once. With a timeout of 20 ms and no records, the condition runs about
// every 5 ms, roughly five times, then false is returned. A condition that already holds returns
// true even with a zero timeout.
bool FakeService::WaitUntil(const std::function<bool()>& condition,
                            std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(state_->mutex);
  while (true) {
    const std::uint64_t seen = state_->version;
    lock.unlock();
    if (condition()) return true;
    lock.lock();
    if (Clock::now() >= deadline) return false;
    // Sleeps until the version changes, for at most kPollInterval or the time left, whichever is
    // shorter.
    state_->cond.wait_for(lock, std::min<Clock::duration>(Remaining(deadline), kPollInterval),
                          [&] { return state_->version != seen; });
  }
}

bool FakeService::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) {
  // `count` is captured by reference, which holds because WaitUntil returns before this frame
  // does.
  return WaitUntil([&] { return Requests().size() >= count; }, timeout);
}

bool FakeService::WaitForRequests(const std::string& appid, std::size_t count,
                                  std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return Requests(appid).size() >= count; }, timeout);
}

bool FakeService::WaitForCalls(FakeCall::Op op, std::size_t count,
                               std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return Calls(op).size() >= count; }, timeout);
}

// The timer's wait_idle is not bounded by `timeout`. Waiters are made under the lock but run
// without it, each given the time that is left; the first one that times out ends the wait with
// false. Objects created after the snapshot are not waited for.
bool FakeService::WaitIdle(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  // Due delayed replies first: they queue reports.
  state_->timer->wait_idle();
  std::vector<std::function<bool(std::chrono::milliseconds)>> waiters;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (ZarnNetworkImpl* n : state_->networks) waiters.push_back(n->MakeIdleWaiter());
  }
  waiters.push_back(ZarnAppInterfaceImpl::Instance().MakeIdleWaiter());
  for (const auto& wait : waiters) {
    // Once the deadline has passed, RemainingMs gives 0, so the rest can only check without
    // waiting.
    if (!wait(RemainingMs(deadline))) return false;
  }
  return true;
}

bool FakeService::CreateFails() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->create_fails;
}

// The record is built before the lock is taken, and the hook gets the same record after the object
// is registered and the lock is released.
void FakeService::Register(ZarnNetworkImpl* network) {
  FakeCall call;
  call.op = FakeCall::Op::kCreate;
  call.appid = network->appid();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->networks.push_back(network);
    // Also replaces the serial of an earlier object that had the same address.
    state_->serials[network] = ++state_->next_serial;
    state_->calls.push_back(call);
    state_->Touch();
  }
  RunNetworkHook(call);
}

void FakeService::Unregister(ZarnNetworkImpl* network) {
  // Allocates nothing but the record of the call, which is dropped when there is no memory for
  // it: an object's deletion must end whole.
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto& networks = state_->networks;
    networks.erase(std::remove(networks.begin(), networks.end(), network), networks.end());
    // Without a serial, a delayed reply of this object that fires later finds no match and
    // delivers nothing.
    state_->serials.erase(network);
    // A held reply shares its bytes with the reply it came from; nothing it frees takes a lock.
    auto& held = state_->held;
    // Held entries of the object are dropped, so releasing them later cannot reach a deleted
    // object.
    held.erase(std::remove_if(held.begin(), held.end(),
                              [network](const State::Held& h) { return h.network == network; }),
               held.end());
    try {
      FakeCall call;
      call.op = FakeCall::Op::kDelete;
      call.appid = network->appid();
      state_->calls.push_back(std::move(call));
    } catch (const std::bad_alloc&) {
    }
    state_->Touch();
  }
  // Waits for a delayed reply of this object that is firing right now.
  state_->timer->remove_owner_tasks(network);
}

// Touch still runs when the record was dropped, so waiters look again.
void FakeService::Record(FakeCall call) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // A call that the library made goes on when there is no memory to record it.
  try {
    state_->calls.push_back(std::move(call));
  } catch (const std::bad_alloc&) {
  }
  state_->Touch();
}

void FakeService::SetNetworkHook(FakeNetworkHook hook) {
  // An empty function is stored as null, so RunNetworkHook calls nothing. The old hook is swapped
  // into `shared` and destroyed after the lock is released.
  auto shared = hook ? std::make_shared<const FakeNetworkHook>(std::move(hook)) : nullptr;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->network_hook.swap(shared);
}

// The hook is copied under the lock and called without it, so it may call back into the service.
void FakeService::RunNetworkHook(const FakeCall& call) {
  std::shared_ptr<const FakeNetworkHook> hook;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    hook = state_->network_hook;
  }
  if (hook) (*hook)(call);
}

// Returns 0 for an id that SetUins never set; `real` selects the first of the pair.
unsigned long FakeService::Uin(const std::string& appid, bool real) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->uins.find(appid);
  if (it == state_->uins.end()) return 0;
  return real ? it->second.first : it->second.second;
}

void FakeService::HandleRequest(ZarnNetworkImpl* network, FakeRequest request, const char* body,
                                unsigned int body_length) {
  State::Answer answer;
  bool record_body = true;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    State& s = *state_;
    // An empty path never matches, so an AnswerCgi for "" is never used.
    auto by_cgi =
        request.cgi.empty() ? s.by_cgi.end() : s.by_cgi.find({request.appid, request.cgi});
    auto by_cmdid = s.by_cmdid.find({request.appid, request.cmdid});
    auto others = s.others.find(request.appid);
    // All three are looked up; the first found wins in the order path, command id, others, then
    // the default reply.
    if (by_cgi != s.by_cgi.end()) {
      answer = by_cgi->second;
    } else if (by_cmdid != s.by_cmdid.end()) {
      answer = by_cmdid->second;
    } else if (others != s.others.end()) {
      answer = others->second;
    } else {
      answer.fixed = s.default_reply;
    }
    // Read here to decide on the first copy; it is read again later, since the setting may change
    // while the handler runs.
    record_body = s.record_bodies;
  }
  // The body is copied only for whom reads it: a handler, or the record.
  if ((answer.handler || record_body) && body != nullptr) request.body.assign(body, body_length);
  std::shared_ptr<const FakeReply> reply = std::move(answer.fixed);
  // Test code: it may call back into the service, so no lock is held.
  if (answer.handler) reply = std::make_shared<const FakeReply>(answer.handler(request));

  const unsigned int taskid = request.taskid;
  Delivery delivery = Deliver(reply);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Swapping with an empty string also frees the body's capacity.
    if (!state_->record_bodies) std::string().swap(request.body);
    // The request is recorded before its reply is queued, held or scheduled, but under the same
    // lock, so a waiter that sees the record also sees the reply in place.
    state_->requests.push_back(std::move(request));
    state_->Touch();
    // A silent reply is recorded, and nothing is ever queued, so the task stays pending.
    if (reply->kind == FakeReply::Kind::kSilence) return;
    switch (reply->timing) {
      case FakeReply::Timing::kNow:
        Queue(network, taskid, delivery.errcode, std::move(delivery.data), false);
        return;
      case FakeReply::Timing::kHeld:
        state_->held.push_back(State::Held{network, taskid, std::move(delivery)});
        return;
      case FakeReply::Timing::kDelayed: {
        // The fire checks both the generation and the serial. For example, if object A had serial
        // 3 and was deleted, and a new object at the same address got serial 4, then 4 differs
        // from 3 and the reply is dropped.
        const std::uint64_t generation = state_->generation;
        const auto registered = state_->serials.find(network);
        // An object that is not registered gets 0, which never matches, since serials start at 1.
        const std::uint64_t serial = registered != state_->serials.end() ? registered->second : 0;
        auto fire = [this, network, taskid, delivery = std::move(delivery), generation, serial] {
          std::lock_guard<std::mutex> lock(state_->mutex);
          const auto live = state_->serials.find(network);
          if (state_->generation == generation && live != state_->serials.end() &&
              live->second == serial) {
            Queue(network, taskid, delivery.errcode, delivery.data, false);
          }
        };
        // The looper's delay is reply->delay_ms milliseconds.
        state_->timer->post_delayed(new DelayedReply(network, std::move(fire)), reply->delay_ms);
        return;
      }
      case FakeReply::Timing::kEarly:
        // Breaking out of the switch releases the lock before the early Queue, which may block
        // until the report begins.
        break;
    }
  }
  // Outside the lock: an early reply waits here until its report has begun.
  Queue(network, taskid, delivery.errcode, std::move(delivery.data), true);
}

}  // namespace zarn_network
