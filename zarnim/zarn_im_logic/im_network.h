#ifndef ZARNIM_ZARN_IM_LOGIC_IM_NETWORK_H_
#define ZARNIM_ZARN_IM_LOGIC_IM_NETWORK_H_

#include <string>

#include "common/zarn_network_link.h"
#include "qorv/task_table.h"
#include "qorv/xsignal.h"
#include "zarn_im_api.pb.h"
#include "zarn_network/zarn_network.h"
#include "zarn_network/zarn_network_callback.h"
#include "zarn_network/zarn_request_info.h"

// One IM application id's connection to the network library: its own network object, the
// response function of every task in flight, and the library's pushes and session time-outs
// turned into signals. Sends and cancels come from the IM loopers and application threads,
// reports from the library's threads (one at a time); `tasks_` is safe on all of them. An owner
// connects its slots before `Attach`, so that no push goes unheard, and destruction detaches
// from the library before the signals go.
class ImNetwork final : public ZarnNetworkCallback {
 public:
  using ResponseFunction = qorv::response_function;

  // Creates the network object of `app_id`; `attach` false leaves the library's reports off
  // until `Attach`, so that an owner can connect its slots before the first push is emitted.
  explicit ImNetwork(const std::string& app_id, bool attach = true);
  // Detaches from the library first; returns once no report of another thread runs in the
  // adapter, whether or not the library waits for its running report. Pending functions are
  // dropped unrun.
  virtual ~ImNetwork();
  ImNetwork(const ImNetwork&) = delete;
  ImNetwork& operator=(const ImNetwork&) = delete;

  // Starts the library's reports to this adapter.
  void Attach();
  // Stops them ahead of destruction, as the destructor would: frees the network object and
  // drops the pending functions unrun; returns once no report of another thread runs in the
  // adapter. Sends then return 0.
  void Detach();

  // Returns the task id; 0 when nothing was sent (no network object, or the library refused
  // it), and the function is then dropped unrun.
  unsigned int SendAppRequestBase(const ZarnRequestInfo& info, ResponseFunction response);
  // The application's raw request: its command id, path, crypto algorithm, timeout and body
  // (never its network type). A body longer than the descriptor's 32-bit length is refused.
  unsigned int SendAppRequest(const ImAppRequest& request, ResponseFunction response);
  // The task's function is dropped without being called.
  void CancelTask(unsigned int taskid);
  void CancelAllTask();
  // Installs the IM session (the library's session kind 3).
  void UpdateSession(const std::string& session);

  // 0 without a network object.
  unsigned long GetRealUin();
  unsigned long GetShowUin();
  void SubscribeNotifyCmdids(const unsigned int* ids, unsigned int count);
  void UnsubscribeNotifyCmdids(const unsigned int* ids, unsigned int count);
  void SubscribeSyncMessageTypes(const unsigned int* types, unsigned int count);
  void UnsubscribeSyncMessageTypes(const unsigned int* types, unsigned int count);

  // ZarnNetworkCallback, called on the library's threads.
  void OnReceiveResponse(unsigned int taskid, int errcode, const char* data,
                         unsigned int length) override;
  void OnReceiveNotify(unsigned int cmdid, const char* data, unsigned int length) override;
  void OnReceiveSyncMessage(unsigned int cmdid, const char* data, unsigned int length) override;
  void OnAppSessionTimeout() override;
  void OnUpdatePushTokenEnd(unsigned int, int, const char*, unsigned int, unsigned int) override;
  void OnReportClientIDKeyValueEnd(unsigned int, int) override;

  // Destroyed in reverse order: notify, sync message, session time-out.
  qorv::xsignal<void()> session_timeout_signal_;
  qorv::xsignal<void(unsigned int, const char*, unsigned int)> sync_message_signal_;
  qorv::xsignal<void(unsigned int, const char*, unsigned int)> notify_signal_;

 private:
  // After the signals, so that it is gone (detached) before they are.
  ZarnNetworkLink link_;
};

#endif  // ZARNIM_ZARN_IM_LOGIC_IM_NETWORK_H_
