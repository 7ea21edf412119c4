#ifndef COMMON_ZARN_NETWORK_LINK_H_
#define COMMON_ZARN_NETWORK_LINK_H_

#include <string>

#include "common/zarn_network_relay.h"
#include "qorv/task_table.h"
#include "zarn_network/zarn_network.h"
#include "zarn_network/zarn_network_callback.h"
#include "zarn_network/zarn_request_info.h"

// What a network adapter of either half holds of the network library: its network object, the
// relay the library calls in the adapter's place, and the response function of every task in
// flight. The adapter keeps its own reports and signals (their log lines are its own) and hands
// responses to `Deliver`. Sends and cancels come from any thread, responses from the library's
// threads; the task table guards itself. `Attach` and `Detach` are the owner's, once each.
class ZarnNetworkLink {
 public:
  // Creates the network object of `app_id` and a relay to `adapter`; reports start at `Attach`.
  ZarnNetworkLink(const std::string& app_id, ZarnNetworkCallback* adapter);
  // Detaches when the owner has not.
  ~ZarnNetworkLink();
  ZarnNetworkLink(const ZarnNetworkLink&) = delete;
  ZarnNetworkLink& operator=(const ZarnNetworkLink&) = delete;

  // Starts the library's reports to the adapter.
  void Attach();
  // Detaches from the library, cancels its tasks and frees the network object; returns once no
  // report of another thread runs in the adapter, whether or not the library waits for its
  // running report. Pending functions are dropped unrun. The adapter calls it first thing in
  // its destructor, while everything a report may touch still stands.
  void Detach();

  // Returns the task id; 0 when nothing was sent (no network object, or the library refused
  // it), and the function is then dropped unrun.
  unsigned int Send(const ZarnRequestInfo& info, qorv::response_function response);
  // Calls the function of `taskid` once (see `qorv::task_table::deliver`).
  void Deliver(unsigned int taskid, int errcode, const char* data, unsigned int length);
  // The task's function, or every function, is dropped without being called.
  void CancelTask(unsigned int taskid);
  void CancelAllTask();

  // Forwarders that do nothing (or give 0) without a network object.
  void UpdateSession(const std::string& session, int kind);
  unsigned long GetRealUin();
  unsigned long GetShowUin();
  void SubscribeNotifyCmdids(const unsigned int* ids, unsigned int count);
  void UnsubscribeNotifyCmdids(const unsigned int* ids, unsigned int count);
  void SubscribeSyncMessageTypes(const unsigned int* types, unsigned int count);
  void UnsubscribeSyncMessageTypes(const unsigned int* types, unsigned int count);

 private:
  ZarnNetwork* network_ = nullptr;
  ZarnNetworkRelay* relay_ = nullptr;
  qorv::task_table tasks_;
};

#endif  // COMMON_ZARN_NETWORK_LINK_H_
