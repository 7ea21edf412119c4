#ifndef COMMON_ZARN_OWED_REQUESTS_H_
#define COMMON_ZARN_OWED_REQUESTS_H_

#include <map>
#include <memory>
#include <mutex>

#include "common/zarn_work_gate.h"

// The application's requests of one interface object still owed a result, each with the gate
// its report passes: a cancel takes the request out and closes its gate, so that it returns
// only once a report begun on another thread has ended, and a result that comes later reports
// nothing. Any thread; `mutex_` guards the table.
class ZarnOwedRequests {
 public:
  using Gate = std::shared_ptr<ZarnWorkGate>;

  // Registers the request `taskid`; its result reports under a pass of the gate returned.
  Gate Add(unsigned int taskid);
  // Takes the request out: the caller closes the gate returned (null when none was owed).
  Gate Take(unsigned int taskid);
  // The request's result has come: no longer owed, unless a newer request took its id. False
  // when it was not owed any more (taken out by a cancel, or cleared).
  bool End(unsigned int taskid, const Gate& gate);
  void Clear();

 private:
  using Node = std::map<unsigned int, Gate>::node_type;

  // Keeps the node of a request no longer owed for the next one, which then takes no heap block
  // for its entry (an application commonly has one request out at a time).
  void KeepSpare(Node node);

  std::mutex mutex_;
  std::map<unsigned int, Gate> requests_;
  Node spare_;  // empty, or a node whose gate was let go
};

#endif  // COMMON_ZARN_OWED_REQUESTS_H_
