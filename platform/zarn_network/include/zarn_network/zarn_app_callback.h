#ifndef ZARN_NETWORK_ZARN_APP_CALLBACK_H_
#define ZARN_NETWORK_ZARN_APP_CALLBACK_H_

#include "zarn_network/zarn_network_export.h"

// Receives the session and connection events of the application object. Called on the
// library's application report thread, one event at a time; `data` is valid only during the
// call. The library never deletes the callback.
class ZARN_NETWORK_EXPORT ZarnAppCallback {
 public:
  virtual void OnSessionTimeout(const char* data, unsigned int length) = 0;
  virtual void OnLonglinkConnected() = 0;
  virtual void OnLonglinkDisconnected() = 0;

 protected:
  ~ZarnAppCallback() = default;
};

#endif  // ZARN_NETWORK_ZARN_APP_CALLBACK_H_
