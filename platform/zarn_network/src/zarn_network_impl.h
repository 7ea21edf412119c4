#ifndef ZARN_NETWORK_SRC_ZARN_NETWORK_IMPL_H_
#define ZARN_NETWORK_SRC_ZARN_NETWORK_IMPL_H_

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "report_thread.h"
#include "zarn_network/fake_service.h"
#include "zarn_network/zarn_network.h"

namespace zarn_network {

// The network object of one application id: sends to the fake service and reports its answers
// and pushes on its own report thread. Any thread; `mutex_` guards the pending tasks and the
// subscriptions and is never held while calling the service or the report thread.
class ZarnNetworkImpl final : public ZarnNetwork {
 public:
  // `CreateZarnNetwork` and `DeleteZarnNetwork`.
  static ZarnNetwork* Create(const char* appid);
  static void Delete(ZarnNetwork* network);

  void SetCallback(ZarnNetworkCallback* callback) override;
  unsigned int SendRequest(const ZarnRequestInfo& info) override;
  unsigned long GetRealUin() override;
  unsigned long GetShowUin() override;
  void CancelTask(unsigned int taskid) override;
  void CancelAllTask() override;
  void SubscribeNotifyCmdids(const unsigned int* cmdids, unsigned int count) override;
  void UnsubscribeNotifyCmdids(const unsigned int* cmdids, unsigned int count) override;
  void SubscribeSyncMessageTypes(const unsigned int* types, unsigned int count) override;
  void UnsubscribeSyncMessageTypes(const unsigned int* types, unsigned int count) override;
  void UpdateSession(const char* session, unsigned int length, int kind) override;

  // The service's side. A response is delivered only if its task is still pending then.
  const std::string& appid() const { return appid_; }
  // `data` (null for an error) is shared, never copied, on its way to the report. Without memory
  // for the report, the task ends with the transport error made for it when it was sent.
  void QueueResponse(unsigned int taskid, int errcode, std::shared_ptr<const std::string> data,
                     bool early) noexcept;
  bool QueueNotify(unsigned int cmdid, std::string data, bool subscribed_only);
  bool QueueSyncMessage(unsigned int type, std::string data, bool subscribed_only);
  bool QueueAppSessionTimeout();
  std::set<unsigned int> NotifyCmdids() const;
  std::set<unsigned int> SyncTypes() const;
  ReportThread<ZarnNetworkCallback>::IdleWaiter MakeIdleWaiter() const;

 private:
  using Push = void (ZarnNetworkCallback::*)(unsigned int, const char*, unsigned int);

  explicit ZarnNetworkImpl(std::string appid);
  ~ZarnNetworkImpl() = default;

  // Records the call and changes one subscription set.
  void Subscribe(std::set<unsigned int>* set, bool add, const unsigned int* ids, unsigned int count,
                 FakeCall::Op op);
  bool QueuePush(Push push, const std::set<unsigned int>& set, unsigned int id, std::string data,
                 bool subscribed_only);
  // Checked at delivery: the task still pending, which it then no longer is.
  ReportThread<ZarnNetworkCallback>::Admit Admission(unsigned int taskid);
  // Ends a pending task with its transport error; allocates nothing.
  void FailTask(unsigned int taskid, bool early) noexcept;

  const std::string appid_;
  mutable std::mutex mutex_;
  // Each pending task with the report that fails it, made when it was sent: a task whose answer
  // cannot be reported for lack of memory ends as if the connection were lost, never stays
  // pending. Used at most once; freed when the task ends.
  std::map<unsigned int, ReportThread<ZarnNetworkCallback>::Reserved> pending_;
  std::set<unsigned int> notify_cmdids_;
  std::set<unsigned int> sync_types_;
  // Last member: its thread ends before the state that reports read goes away.
  ReportThread<ZarnNetworkCallback> reports_;
};

}  // namespace zarn_network

#endif  // ZARN_NETWORK_SRC_ZARN_NETWORK_IMPL_H_
