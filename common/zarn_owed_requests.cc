#include "common/zarn_owed_requests.h"

#include <utility>

ZarnOwedRequests::Gate ZarnOwedRequests::Add(unsigned int taskid) {
  auto gate = std::make_shared<ZarnWorkGate>();
  std::lock_guard<std::mutex> lock(mutex_);
  requests_[taskid] = gate;
  return gate;
}

ZarnOwedRequests::Gate ZarnOwedRequests::Take(unsigned int taskid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = requests_.find(taskid);
  if (it == requests_.end()) return nullptr;
  Gate gate = std::move(it->second);
  requests_.erase(it);
  return gate;
}

void ZarnOwedRequests::End(unsigned int taskid, const Gate& gate) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = requests_.find(taskid);
  if (it != requests_.end() && it->second == gate) requests_.erase(it);
}

void ZarnOwedRequests::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}
