#ifndef COMMON_ZARN_OWED_REQUESTS_H_
#define COMMON_ZARN_OWED_REQUESTS_H_

#include <map>
#include <memory>

#include "common/zarn_work_gate.h"
#include "zarndev/qorv/zarn_mutex.h"
#include "zarndev/qorv/zarn_thread_annotations.h"

// The application's requests of one interface object that it has not been told the end of, each
// with the gate its report passes: a cancel takes a request still owed a result out and closes
// its gate, so that a result that comes later reports nothing; a cancel of one whose result is
// being told waits for that report instead (closing the gate), and cancels no task, since the
// library may have given its id to another task meanwhile. Any thread.
class ZarnOwedRequests {
 public:
  using Gate = std::shared_ptr<ZarnWorkGate>;

  // What `Take` found: the gate to close (null when the id is no request of the application's
  // in the table), and whether the request was still owed its result.
  struct Taken {
    Gate gate;
    bool owed = false;
  };

  // Registers the request `taskid`; its result reports under a pass of the gate returned.
  Gate Add(unsigned int taskid) ZARN_EXCLUDES(mutex_);
  // Takes a request still owed out, or finds one being told; the caller closes the gate.
  Taken Take(unsigned int taskid) ZARN_EXCLUDES(mutex_);
  // The request's result has come and is about to be told: owed no more, so that a cancel from
  // now on cancels no task. False when it was not owed any more (taken out by a cancel, cleared,
  // or a newer request took its id).
  bool Tell(unsigned int taskid, const Gate& gate) ZARN_EXCLUDES(mutex_);
  // After the report: the request goes from the table, unless a newer request took its id.
  void End(unsigned int taskid, const Gate& gate) ZARN_EXCLUDES(mutex_);
  void Clear() ZARN_EXCLUDES(mutex_);

 private:
  struct Entry {
    Gate gate;
    bool told = false;
  };
  using Node = std::map<unsigned int, Entry>::node_type;

  // Keeps the node of a request no longer owed for the next one, which then takes no heap block
  // for its entry (an application commonly has one request out at a time).
  void KeepSpare(Node node) ZARN_REQUIRES(mutex_);

  ZarnMutex mutex_;
  std::map<unsigned int, Entry> requests_ ZARN_GUARDED_BY(mutex_);
  Node spare_ ZARN_GUARDED_BY(mutex_);  // empty, or a node whose gate was let go
};

#endif  // COMMON_ZARN_OWED_REQUESTS_H_
