#ifndef ZARN_NETWORK_ZARN_NETWORK_CALLBACK_H_
#define ZARN_NETWORK_ZARN_NETWORK_CALLBACK_H_

#include "zarn_network/zarn_network_export.h"

// Receives the reports of one network object. Called on the library's report thread of that
// object, one report at a time and never inside `ZarnNetwork::SendRequest`; the data pointers
// are valid only during the call. The library never deletes the callback.
class ZARN_NETWORK_EXPORT ZarnNetworkCallback {
 public:
  // `errcode` 0 with the response body, or a non-zero transport error without data.
  virtual void OnReceiveResponse(unsigned int taskid, int errcode, const char* data,
                                 unsigned int length) = 0;
  virtual void OnReceiveNotify(unsigned int cmdid, const char* data, unsigned int length) = 0;
  virtual void OnReceiveSyncMessage(unsigned int cmdid, const char* data, unsigned int length) = 0;
  virtual void OnAppSessionTimeout() = 0;
  virtual void OnUpdatePushTokenEnd(unsigned int, int, const char*, unsigned int, unsigned int) = 0;
  virtual void OnReportClientIDKeyValueEnd(unsigned int, int) = 0;

 protected:
  ~ZarnNetworkCallback() = default;
};

#endif  // ZARN_NETWORK_ZARN_NETWORK_CALLBACK_H_
