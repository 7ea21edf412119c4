#ifndef COMMON_ZARN_NETWORK_LINK_H_
#define COMMON_ZARN_NETWORK_LINK_H_

#include <cstddef>
#include <string>

#include "common/task_table.h"
#include "common/zarn_network_relay.h"
#include "zarn_network/zarn_network.h"
#include "zarn_network/zarn_network_callback.h"
#include "zarn_network/zarn_request_info.h"
#include "zarndev/qorv/xsignal.h"

// The network adapter of either half: one network object of the library, the response function
// of every task in flight, and the library's pushes and session time-outs turned into signals.
// Each half's adapter (`ZarnDevNetwork`, `ImNetwork`) is built on it and adds only its own sends
// and names. The library reports to it through a relay; its report lines read as written where
// the half's adapter made it. Sends and cancels come from any thread, reports from the library's
// threads; the task table and the signals guard themselves. An owner connects its slots before
// `Attach`, so that no push goes unheard, and `Detach` comes before the signals go.
class ZarnNetworkLink : public ZarnNetworkCallback {
 public:
  ZarnNetworkLink(const ZarnNetworkLink&) = delete;
  ZarnNetworkLink& operator=(const ZarnNetworkLink&) = delete;

  // Starts the library's reports.
  void Attach();
  // Detaches from the library, cancels its tasks and frees the network object; returns once no
  // report of another thread runs here, whether or not the library waits for its running report.
  // Pending functions are dropped unrun and sends then return 0.
  void Detach();

  // Returns the task id; 0 when nothing was sent (no network object, or the library refused
  // it), and the function is then dropped unrun.
  unsigned int SendRequest(const ZarnRequestInfo& info, zarn_common::ResponseFunction response);
  // The task's function, or every function, is dropped without being called.
  void CancelTask(unsigned int taskid);
  void CancelAllTask();

  // Forwarders that do nothing (or give 0) without a network object.
  unsigned long GetRealUin();
  unsigned long GetShowUin();
  void SubscribeNotifyCmdids(const unsigned int* ids, unsigned int count);
  void UnsubscribeNotifyCmdids(const unsigned int* ids, unsigned int count);
  void SubscribeSyncMessageTypes(const unsigned int* types, unsigned int count);
  void UnsubscribeSyncMessageTypes(const unsigned int* types, unsigned int count);

  // ZarnNetworkCallback, called on the library's threads.
  void OnReceiveResponse(unsigned int taskid, int errcode, const char* data,
                         unsigned int length) final;
  void OnReceiveNotify(unsigned int cmdid, const char* data, unsigned int length) final;
  void OnReceiveSyncMessage(unsigned int cmdid, const char* data, unsigned int length) final;
  void OnAppSessionTimeout() final;
  void OnUpdatePushTokenEnd(unsigned int, int, const char*, unsigned int, unsigned int) final;
  void OnReportClientIDKeyValueEnd(unsigned int, int) final;

  // Destroyed in reverse order: notify, sync message, session time-out.
  qorv::xsignal<void()> session_timeout_signal_;
  qorv::xsignal<void(unsigned int, const char*, unsigned int)> sync_message_signal_;
  qorv::xsignal<void(unsigned int, const char*, unsigned int)> notify_signal_;

 protected:
  // Creates the network object of `app_id`, detached: an adapter attaches in its own constructor
  // once it is whole, and detaches first thing in its destructor, since a report running on
  // another thread reads the object's type, which both change.
  explicit ZarnNetworkLink(const std::string& app_id, const char* file = __builtin_FILE(),
                           int line = __builtin_LINE());
  // Detaches when the adapter has not.
  ~ZarnNetworkLink();

  // Whether a body of `length` bytes fits the descriptor's 32-bit length: a longer one cannot go
  // out whole and is refused rather than cut short, in a line written as by `function`.
  static bool BodyFits(std::size_t length, unsigned int cmdid,
                       const char* function = __builtin_FUNCTION(),
                       const char* file = __builtin_FILE(), int line = __builtin_LINE());
  // Installs a session of the library's `kind`.
  void UpdateSession(const std::string& session, int kind);

 private:
  ZarnNetwork* network_ = nullptr;
  ZarnNetworkRelay* relay_ = nullptr;
  zarn_common::TaskTable tasks_;
  // Where the adapter was made: its report lines read as written there.
  const char* file_;
  int line_;
};

#endif  // COMMON_ZARN_NETWORK_LINK_H_
