/*
 * Implements one network object per application id: calls are recorded with the fake service,
 * requests are handed to it, and its answers, pushes and timeouts come back through the object's
 * report thread. Sending puts each task in pending_ together with a transport-error report
 * reserved in advance. A response, or that failure, is delivered only if its admission removes the
 * task from pending_ at delivery, so cancelling a task silences whatever is still queued for it.
 * Under a memory shortage a request is either refused with task id 0 or ends with at most one
 * report.
 */
#include "zarn_network_impl.h"

#include <atomic>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

namespace zarn_network {
namespace {

// Task ids are unique in the process and never 0, which callers read as "not sent".
unsigned int NextTaskId() {
  static std::atomic<unsigned int> last{0};
  // The counter wraps to 0 after the largest unsigned value, and the loop skips it: after
  // 4294967295 comes 0, skipped, then 1.
  unsigned int id = ++last;
  while (id == 0) id = ++last;
  return id;
}

std::string Bytes(const char* data, unsigned int length) {
  return data != nullptr ? std::string(data, length) : std::string();
}

std::vector<unsigned int> Ids(const unsigned int* ids, unsigned int count) {
  // A null array gives no ids, whatever count says.
  return ids != nullptr ? std::vector<unsigned int>(ids, ids + count) : std::vector<unsigned int>();
}

}  // namespace

ZarnNetworkImpl::ZarnNetworkImpl(std::string appid) : appid_(std::move(appid)) {}

void ZarnNetworkImpl::SetCallback(ZarnNetworkCallback* callback) {
  FakeCall call;
  call.op = FakeCall::Op::kSetCallback;
  call.appid = appid_;
  call.has_callback = callback != nullptr;
  FakeService::Instance().Record(call);
  reports_.SetCallback(callback);
  FakeService::Instance().RunNetworkHook(call);
}

unsigned int ZarnNetworkImpl::SendRequest(const ZarnRequestInfo& info) {
  FakeRequest request;
  unsigned int taskid = 0;
  // A request that the library has no memory to take is refused whole: task id 0, nothing
  // pending, nothing recorded.
  try {
    request.appid = appid_;
    request.taskid = NextTaskId();
    request.cmdid = info.cmdid;
    request.cgi = info.cgi != nullptr ? info.cgi : "";
    request.timeout = info.timeout;
    request.flags = info.flags;
    request.crypto_algo = info.crypto_algo;
    taskid = request.taskid;
    FakeCall call;
    call.op = FakeCall::Op::kSendRequest;
    call.appid = appid_;
    call.ids = {taskid};
    // Reserved before the task becomes pending, so FailTask can later post it without allocating.
    auto failure = reports_.Reserve(
        [taskid](ZarnNetworkCallback* callback) {
          callback->OnReceiveResponse(taskid, kFakeTransportError, nullptr, 0);
        },
        Admission(taskid));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Pending before the request is recorded and handled, so an answer that the service queues
      // during HandleRequest finds its task.
      pending_.emplace(taskid, std::move(failure));
    }
    try {
      FakeService::Instance().Record(std::move(call));
    } catch (const std::bad_alloc&) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Undone so that a refused request leaves no pending task; the rethrow reaches the outer
      // handler, which returns 0.
      pending_.erase(taskid);
      throw;
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // The request is out: the service answering it is the far side. One that cannot answer for
  // lack of memory fails the task as a lost connection would, rather than leaving it pending.
  try {
    FakeService::Instance().HandleRequest(this, std::move(request), info.body, info.body_length);
  } catch (const std::bad_alloc&) {
    // Posts the failure reserved above, without waiting; nothing happens if the task is no longer
    // pending.
    FailTask(taskid, false);
  }
  return taskid;
}

unsigned long ZarnNetworkImpl::GetRealUin() { return FakeService::Instance().Uin(appid_, true); }

unsigned long ZarnNetworkImpl::GetShowUin() { return FakeService::Instance().Uin(appid_, false); }

void ZarnNetworkImpl::CancelTask(unsigned int taskid) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Frees the reserved failure and makes any queued response for this id fail its admission. An
    // unknown id changes nothing, but the call is still recorded.
    pending_.erase(taskid);
  }
  FakeCall call;
  call.op = FakeCall::Op::kCancelTask;
  call.appid = appid_;
  call.ids = {taskid};
  FakeService::Instance().Record(std::move(call));
}

void ZarnNetworkImpl::CancelAllTask() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every queued response of this object is silenced the same way.
    pending_.clear();
  }
  FakeCall call;
  call.op = FakeCall::Op::kCancelAllTask;
  call.appid = appid_;
  FakeService::Instance().Record(std::move(call));
}

void ZarnNetworkImpl::Subscribe(std::set<unsigned int>* set, bool add, const unsigned int* ids,
                                unsigned int count, FakeCall::Op op) {
  FakeCall call;
  call.op = op;
  call.appid = appid_;
  // The ids are copied before the lock is taken; the set itself changes only under mutex_ because
  // QueuePush and the getters read it from other threads.
  call.ids = Ids(ids, count);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (unsigned int id : call.ids) {
      if (add) {
        // Adding a present id or erasing an absent one changes nothing.
        set->insert(id);
      } else {
        set->erase(id);
      }
    }
  }
  FakeService::Instance().Record(std::move(call));
}

void ZarnNetworkImpl::SubscribeNotifyCmdids(const unsigned int* cmdids, unsigned int count) {
  Subscribe(&notify_cmdids_, true, cmdids, count, FakeCall::Op::kSubscribeNotify);
}

void ZarnNetworkImpl::UnsubscribeNotifyCmdids(const unsigned int* cmdids, unsigned int count) {
  Subscribe(&notify_cmdids_, false, cmdids, count, FakeCall::Op::kUnsubscribeNotify);
}

void ZarnNetworkImpl::SubscribeSyncMessageTypes(const unsigned int* types, unsigned int count) {
  Subscribe(&sync_types_, true, types, count, FakeCall::Op::kSubscribeSync);
}

void ZarnNetworkImpl::UnsubscribeSyncMessageTypes(const unsigned int* types, unsigned int count) {
  Subscribe(&sync_types_, false, types, count, FakeCall::Op::kUnsubscribeSync);
}

void ZarnNetworkImpl::UpdateSession(const char* session, unsigned int length, int kind) {
  FakeCall call;
  call.op = FakeCall::Op::kUpdateSession;
  call.appid = appid_;
  call.bytes = Bytes(session, length);
  call.kind = kind;
  FakeService::Instance().Record(std::move(call));
}

// Taking the task out of `pending_` at delivery is what keeps a cancelled task silent, and a task
// answered twice (its answer, then its failure) reported once.
ReportThread<ZarnNetworkCallback>::Admit ZarnNetworkImpl::Admission(unsigned int taskid) {
  // Run calls this while holding the report thread's own lock, so mutex_ is always taken inside
  // that lock and never the other way round. erase returns 1 only for the first report of a task
  // to reach delivery.
  return [this, taskid] {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.erase(taskid) == 1;
  };
}

void ZarnNetworkImpl::QueueResponse(unsigned int taskid, int errcode,
                                    std::shared_ptr<const std::string> data, bool early) noexcept {
  try {
    auto report = [taskid, errcode, data = std::move(data)](ZarnNetworkCallback* callback) {
      // For an error, data may be null, and this branch never dereferences it.
      if (errcode != 0) {
        callback->OnReceiveResponse(taskid, errcode, nullptr, 0);
      } else {
        callback->OnReceiveResponse(taskid, 0, data->data(),
                                    static_cast<unsigned int>(data->size()));
      }
    };
    // If Make throws std::bad_alloc, nothing has been posted yet, so the catch below can end the
    // task with its reserved failure.
    if (early) {
      reports_.PostAndAwaitStart(std::move(report), Admission(taskid));
    } else {
      reports_.Post(std::move(report), Admission(taskid));
    }
  } catch (const std::bad_alloc&) {
    // Uses the report reserved at send time, which needs no memory. With early set, it waits as
    // the response would have.
    FailTask(taskid, early);
  }
}

void ZarnNetworkImpl::FailTask(unsigned int taskid, bool early) noexcept {
  ReportThread<ZarnNetworkCallback>::Reserved failure;  // freed after the lock is released
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = pending_.find(taskid);
    // Already answered, cancelled or failed: there is nothing to post.
    if (it == pending_.end()) return;
    // The swap takes the report and leaves an empty Reserved in the map. The task therefore stays
    // pending, and the failure's own admission removes it at delivery.
    std::swap(failure, it->second);
  }
  reports_.PostReserved(failure, early);
}

bool ZarnNetworkImpl::QueuePush(Push push, const std::set<unsigned int>& set, unsigned int id,
                                std::string data, bool subscribed_only) {
  if (subscribed_only) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unsubscribed id is dropped here and reports false.
    if (set.count(id) == 0) return false;
  }
  // The subscription is checked only when posting, so an unsubscribe made after this point still
  // lets the push through.
  return reports_.Post([push, id, data = std::move(data)](ZarnNetworkCallback* callback) {
    (callback->*push)(id, data.data(), static_cast<unsigned int>(data.size()));
  });
}

bool ZarnNetworkImpl::QueueNotify(unsigned int cmdid, std::string data, bool subscribed_only) {
  return QueuePush(&ZarnNetworkCallback::OnReceiveNotify, notify_cmdids_, cmdid, std::move(data),
                   subscribed_only);
}

bool ZarnNetworkImpl::QueueSyncMessage(unsigned int type, std::string data, bool subscribed_only) {
  return QueuePush(&ZarnNetworkCallback::OnReceiveSyncMessage, sync_types_, type, std::move(data),
                   subscribed_only);
}

bool ZarnNetworkImpl::QueueAppSessionTimeout() {
  return reports_.Post([](ZarnNetworkCallback* callback) { callback->OnAppSessionTimeout(); });
}

std::set<unsigned int> ZarnNetworkImpl::NotifyCmdids() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return notify_cmdids_;
}

std::set<unsigned int> ZarnNetworkImpl::SyncTypes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sync_types_;
}

ReportThread<ZarnNetworkCallback>::IdleWaiter ZarnNetworkImpl::MakeIdleWaiter() const {
  return reports_.MakeIdleWaiter();
}

ZarnNetwork* ZarnNetworkImpl::Create(const char* appid) {
  FakeService& service = FakeService::Instance();
  // A null appid or a refusing service yields no object before anything is allocated.
  if (appid == nullptr || service.CreateFails()) return nullptr;
  ZarnNetworkImpl* network = nullptr;
  try {
    // std::bad_alloc from new is not caught here and reaches the caller.
    network = new ZarnNetworkImpl(appid);
  } catch (const std::system_error&) {
    // Its report thread could not start: no object, as when creation fails.
    return nullptr;
  }
  try {
    service.Register(network);
  } catch (...) {
    // Out of memory for the service's own records: the caller gets no object, and none stays.
    Delete(network);
    throw;
  }
  return network;
}

void ZarnNetworkImpl::Delete(ZarnNetwork* network) {
  if (network == nullptr) return;
  auto* impl = static_cast<ZarnNetworkImpl*>(network);
  // Unregistered while the object is still whole, before delete stops its report thread and drops
  // the reports still queued.
  FakeService::Instance().Unregister(impl);
  delete impl;
}

}  // namespace zarn_network

extern "C" {

ZarnNetwork* CreateZarnNetwork(const char* appid) {
  return zarn_network::ZarnNetworkImpl::Create(appid);
}

void DeleteZarnNetwork(ZarnNetwork* network) { zarn_network::ZarnNetworkImpl::Delete(network); }
}
