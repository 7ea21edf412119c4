#ifndef ZARN_NETWORK_ZARN_NETWORK_H_
#define ZARN_NETWORK_ZARN_NETWORK_H_

#include "zarn_network/zarn_network_callback.h"
#include "zarn_network/zarn_network_export.h"
#include "zarn_network/zarn_request_info.h"

// One network object: the requests, pushes and session of one application id ("" for the
// device). Every operation may be called from any thread, also from inside a report.
// - Reports go to the callback on the object's own report thread, one at a time.
// - `SetCallback` returns only when no report to the old callback is running, so that after
//   `SetCallback(nullptr)` no report runs or starts; called from inside a report of this object
//   it does not wait.
// - `CancelTask` and `CancelAllTask` never wait for a report; a response that has not begun by
//   then is never delivered.
// - Task ids are unique in the process and never 0.
class ZARN_NETWORK_EXPORT ZarnNetwork {
 public:
  virtual void SetCallback(ZarnNetworkCallback* callback) = 0;
  virtual unsigned int SendRequest(const ZarnRequestInfo& info) = 0;
  virtual unsigned long GetRealUin() = 0;
  virtual unsigned long GetShowUin() = 0;
  virtual void CancelTask(unsigned int taskid) = 0;
  virtual void CancelAllTask() = 0;
  virtual void SubscribeNotifyCmdids(const unsigned int* cmdids, unsigned int count) = 0;
  virtual void UnsubscribeNotifyCmdids(const unsigned int* cmdids, unsigned int count) = 0;
  virtual void SubscribeSyncMessageTypes(const unsigned int* types, unsigned int count) = 0;
  virtual void UnsubscribeSyncMessageTypes(const unsigned int* types, unsigned int count) = 0;
  virtual void UpdateSession(const char* session, unsigned int length, int kind) = 0;

 protected:
  ~ZarnNetwork() = default;
};

extern "C" {

// A new network object for `appid` ("" for the device half); null when `appid` is null.
ZARN_NETWORK_EXPORT ZarnNetwork* CreateZarnNetwork(const char* appid);
// Frees an object of `CreateZarnNetwork`: pending tasks are dropped without a response. It may
// be called from inside a report of the same object.
ZARN_NETWORK_EXPORT void DeleteZarnNetwork(ZarnNetwork* network);
}

#endif  // ZARN_NETWORK_ZARN_NETWORK_H_
