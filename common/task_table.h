#ifndef COMMON_TASK_TABLE_H_
#define COMMON_TASK_TABLE_H_

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_mutex.h"
#include "zarndev/qorv/zarn_thread_annotations.h"

namespace zarn_common {

// What a network adapter keeps per task: called once with the network library's error code and
// the response bytes, which are valid only during the call.
using ResponseFunction = std::function<void(int errcode, const char* data, unsigned int length)>;

// A network adapter's tasks in flight: the response function of each under the task id that the
// network library returned for it. The library may answer on its own thread before its send has
// returned the id; such a response is parked while a send is in flight and handed to its function
// once that send stores it. Sends come from any thread and responses from the library's threads:
// no function is called, replaced or dropped while `mutex_` is held. A send
// counts itself in flight without the lock (the library's send, and so any response to it, comes
// after the count) and takes the lock once, to keep its function.
class TaskTable {
 public:
  TaskTable() = default;
  TaskTable(const TaskTable&) = delete;
  TaskTable& operator=(const TaskTable&) = delete;

  // Runs `send`, which hands the request to the library and returns the task id, and keeps
  // `response` under that id, replacing a function kept there. A response that overtook the send
  // is delivered here instead, once, on the calling thread. Returns the task id; 0 means the
  // library refused the request (it never gives that id), so nothing is kept. What `send` throws,
  // or making the entry before it, goes to the caller with nothing kept; nothing after the send
  // needs memory.
  template <typename Sender>
  unsigned int Send(Sender&& send, ResponseFunction response) ZARN_EXCLUDES(mutex_);

  // Calls the function kept under `taskid` once and forgets it. Without one the response is
  // parked while a send is in flight (it may be about to keep that id) and dropped otherwise.
  void Deliver(unsigned int taskid, int errcode, const char* data, unsigned int length)
      ZARN_EXCLUDES(mutex_);

  // Forgets the function of `taskid`, or every function, without calling it.
  void Remove(unsigned int taskid) ZARN_EXCLUDES(mutex_);
  void Clear() ZARN_EXCLUDES(mutex_);

 private:
  struct EarlyResponse {
    unsigned int taskid;
    int errcode;
    std::string data;
  };

  ZarnMutex mutex_;
  std::map<unsigned int, ResponseFunction> tasks_ ZARN_GUARDED_BY(mutex_);
  // Sends between the library's send and the keeping of their function, and the responses that
  // overtook them; the parked responses are cleared once no send is in flight. They are few, and
  // a vector keeps its room when cleared: parking a response costs only the copy of its bytes.
  std::atomic<int> sends_in_flight_{0};
  std::vector<EarlyResponse> early_ ZARN_GUARDED_BY(mutex_);
};

template <typename Sender>
unsigned int TaskTable::Send(Sender&& send, ResponseFunction response) {
  // The function's entry is made before the send, under an id no task has: once the library has
  // the request, keeping its function needs no memory, so its response is never lost for want
  // of it. Destroyed after the lock is released when it is not kept.
  std::map<unsigned int, ResponseFunction> made;
  made.emplace(0U, std::move(response));
  sends_in_flight_.fetch_add(1);
  unsigned int id = 0;
  try {
    id = std::forward<Sender>(send)();
  } catch (...) {
    ZarnLock lock(mutex_);
    if (--sends_in_flight_ == 0) early_.clear();
    throw;
  }
  ResponseFunction replaced;  // destroyed after the lock is released
  ZarnLock lock(mutex_);
  --sends_in_flight_;
  if (id == 0) {
    if (sends_in_flight_ == 0) early_.clear();
    lock.Unlock();
    return 0;  // `response` is dropped unrun, after the lock is released
  }
  auto early = std::find_if(early_.begin(), early_.end(),
                            [id](const EarlyResponse& parked) { return parked.taskid == id; });
  if (early == early_.end()) {
    auto entry = made.extract(made.begin());
    entry.key() = id;
    auto kept = tasks_.insert(std::move(entry));
    if (!kept.inserted) {
      replaced = std::move(kept.position->second);
      kept.position->second = std::move(kept.node.mapped());
    }
    if (sends_in_flight_ == 0) early_.clear();
    return id;
  }
  EarlyResponse answer = std::move(*early);
  early_.erase(early);
  if (sends_in_flight_ == 0) early_.clear();
  lock.Unlock();
  const ResponseFunction& function = made.begin()->second;
  if (function) {
    function(answer.errcode, answer.data.data(), static_cast<unsigned int>(answer.data.size()));
  }
  return id;
}

inline void TaskTable::Deliver(unsigned int taskid, int errcode, const char* data,
                               unsigned int length) {
  ResponseFunction response;
  {
    ZarnLock lock(mutex_);
    auto it = tasks_.find(taskid);
    if (it == tasks_.end()) {
      // The first response of a task counts; the library sends no second one.
      if (sends_in_flight_ > 0 &&
          std::none_of(early_.begin(), early_.end(),
                       [taskid](const EarlyResponse& parked) { return parked.taskid == taskid; })) {
        early_.push_back(EarlyResponse{
            taskid, errcode, data == nullptr ? std::string() : std::string(data, length)});
      }
      return;
    }
    response = std::move(it->second);
    tasks_.erase(it);
  }
  if (response) response(errcode, data, length);
}

inline void TaskTable::Remove(unsigned int taskid) {
  ResponseFunction dropped;  // destroyed after the lock is released
  ZarnLock lock(mutex_);
  auto it = tasks_.find(taskid);
  if (it == tasks_.end()) return;
  dropped = std::move(it->second);
  tasks_.erase(it);
}

inline void TaskTable::Clear() {
  std::map<unsigned int, ResponseFunction> dropped;  // destroyed after the lock is released
  ZarnLock lock(mutex_);
  dropped.swap(tasks_);
}

}  // namespace zarn_common

#endif  // COMMON_TASK_TABLE_H_
