/*
 * Tracks owed requests as a map of task id to gate and `told` flag, all under `mutex_`: `Add`
 * registers a request, `Tell` marks a result about to be reported, `Take` serves a cancel, and
 * `End` removes the entry after the report. One extracted node is kept spare so that the next
 * `Add` can reuse it.
 */
#include "common/zarn_owed_requests.h"

#include <utility>

#include "zarndev/qorv/zarn_lock.h"

ZarnOwedRequests::Gate ZarnOwedRequests::Add(unsigned int taskid) {
  auto gate = std::make_shared<ZarnWorkGate>();
  ZarnLock lock(mutex_);
  auto it = requests_.find(taskid);
  if (it != requests_.end()) {
    // A repeated id gets a fresh gate with `told` false, so the older request's `Tell` and `End`
    // fail their gate comparison.
    it->second = Entry{gate};
  } else if (spare_.empty()) {
    requests_.emplace(taskid, Entry{gate});
  } else {
    // The spare node is reused: its key and entry are set in place and it is inserted without a
    // new allocation.
    spare_.key() = taskid;
    spare_.mapped() = Entry{gate};
    requests_.insert(std::move(spare_));
  }
  return gate;
}

ZarnOwedRequests::Taken ZarnOwedRequests::Take(unsigned int taskid) {
  ZarnLock lock(mutex_);
  auto it = requests_.find(taskid);
  if (it == requests_.end()) return {};
  // Its report removes it once over.
  if (it->second.told) return {it->second.gate, false};
  Node node = requests_.extract(it);
  Gate gate = std::move(node.mapped().gate);
  KeepSpare(std::move(node));
  return {std::move(gate), true};
}

bool ZarnOwedRequests::Tell(unsigned int taskid, const Gate& gate) {
  ZarnLock lock(mutex_);
  auto it = requests_.find(taskid);
  if (it == requests_.end() || it->second.gate != gate || it->second.told) return false;
  it->second.told = true;
  return true;
}

void ZarnOwedRequests::End(unsigned int taskid, const Gate& gate) {
  ZarnLock lock(mutex_);
  auto it = requests_.find(taskid);
  if (it != requests_.end() && it->second.gate == gate) KeepSpare(requests_.extract(it));
}

void ZarnOwedRequests::Clear() {
  ZarnLock lock(mutex_);
  requests_.clear();
}

void ZarnOwedRequests::KeepSpare(Node node) {
  if (!spare_.empty()) return;
  // Resetting the entry keeps the spare node from holding a gate that has already been let go.
  node.mapped() = Entry{};
  spare_ = std::move(node);
}
