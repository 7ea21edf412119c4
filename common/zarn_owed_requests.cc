#include "common/zarn_owed_requests.h"

#include <utility>

ZarnOwedRequests::Gate ZarnOwedRequests::Add(unsigned int taskid) {
  auto gate = std::make_shared<ZarnWorkGate>();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = requests_.find(taskid);
  if (it != requests_.end()) {
    it->second = gate;
  } else if (spare_.empty()) {
    requests_.emplace(taskid, gate);
  } else {
    spare_.key() = taskid;
    spare_.mapped() = gate;
    requests_.insert(std::move(spare_));
  }
  return gate;
}

ZarnOwedRequests::Gate ZarnOwedRequests::Take(unsigned int taskid) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node node = requests_.extract(taskid);
  if (node.empty()) return nullptr;
  Gate gate = std::move(node.mapped());
  KeepSpare(std::move(node));
  return gate;
}

bool ZarnOwedRequests::End(unsigned int taskid, const Gate& gate) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = requests_.find(taskid);
  if (it == requests_.end() || it->second != gate) return false;
  KeepSpare(requests_.extract(it));
  return true;
}

void ZarnOwedRequests::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

void ZarnOwedRequests::KeepSpare(Node node) {
  if (!spare_.empty()) return;
  node.mapped() = nullptr;
  spare_ = std::move(node);
}
