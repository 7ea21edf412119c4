#ifndef ZARNDEV_ZARN_DEV_LOGIC_ZARN_DEV_NETWORK_H_
#define ZARNDEV_ZARN_DEV_LOGIC_ZARN_DEV_NETWORK_H_

#include <cstddef>

#include "common/zarn_network_link.h"
#include "qorv/task_table.h"
#include "qorv/xsignal.h"
#include "zarn_dev_api.pb.h"
#include "zarn_network/zarn_network.h"
#include "zarn_network/zarn_network_callback.h"
#include "zarn_network/zarn_request_info.h"

// The device half's connection to the network library: one network object, the response
// function of every task in flight, and the library's pushes and session time-outs turned into
// signals. Sends and cancels come from application threads and the device looper, reports from
// the library's threads (one at a time); `tasks_` is safe on all of them.
class ZarnDevNetwork final : public ZarnNetworkCallback {
 public:
  using ResponseFunction = qorv::response_function;

  // Creates the network object; `attach` false leaves the library's reports off until
  // `Attach`, so that an owner can connect its slots before the first push can be emitted.
  explicit ZarnDevNetwork(bool attach = true);
  // Detaches from the library first; returns once no report of another thread runs in the
  // adapter, whether or not the library waits for its running report.
  ~ZarnDevNetwork();
  ZarnDevNetwork(const ZarnDevNetwork&) = delete;
  ZarnDevNetwork& operator=(const ZarnDevNetwork&) = delete;

  // Starts the library's reports to this adapter.
  void Attach();

  // Returns the task id, 0 without a network object (the function is then dropped).
  unsigned int SendRequest(const ZarnRequestInfo& info, ResponseFunction response);
  unsigned int SendDevRequest(const ZarnDevRequest& request, ResponseFunction response);
  // Sends `body_length` bytes at `body` as one request. The descriptor carries a 32-bit length:
  // a longer body is refused (task id 0, the function dropped) rather than cut short.
  unsigned int SendBody(unsigned int cmdid, const char* cgi, const char* body,
                        std::size_t body_length, unsigned int crypto_algo,
                        ResponseFunction response);
  // The task's function is discarded without being called.
  void CancelTask(unsigned int taskid);
  void CancelAllTask();

  unsigned long GetRealUin();
  unsigned long GetShowUin();
  void SubscribeNotifyCmdids(const unsigned int* ids, unsigned int count);
  void UnsubscribeNotifyCmdids(const unsigned int* ids, unsigned int count);
  void SubscribeSyncMessageTypes(const unsigned int* ids, unsigned int count);
  void UnsubscribeSyncMessageTypes(const unsigned int* ids, unsigned int count);

  // ZarnNetworkCallback, called on the library's threads.
  void OnReceiveResponse(unsigned int taskid, int errcode, const char* data,
                         unsigned int length) override;
  void OnReceiveNotify(unsigned int cmdid, const char* data, unsigned int length) override;
  void OnReceiveSyncMessage(unsigned int cmdid, const char* data, unsigned int length) override;
  void OnAppSessionTimeout() override;
  void OnUpdatePushTokenEnd(unsigned int, int, const char*, unsigned int, unsigned int) override;
  void OnReportClientIDKeyValueEnd(unsigned int, int) override;

  qorv::xsignal<void()> timeout_signal_;
  qorv::xsignal<void(unsigned int, const char*, unsigned int)> sync_message_signal_;
  qorv::xsignal<void(unsigned int, const char*, unsigned int)> notify_signal_;

 private:
  // After the signals, so that it is gone (detached) before they are.
  ZarnNetworkLink link_;
};

#endif  // ZARNDEV_ZARN_DEV_LOGIC_ZARN_DEV_NETWORK_H_
