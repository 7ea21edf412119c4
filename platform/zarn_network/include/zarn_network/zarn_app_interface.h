#ifndef ZARN_NETWORK_ZARN_APP_INTERFACE_H_
#define ZARN_NETWORK_ZARN_APP_INTERFACE_H_

#include "zarn_network/zarn_app_callback.h"
#include "zarn_network/zarn_network_export.h"

// The process-wide application object of the library: start, stop, the device session and the
// proxy. Events reach the callback only between `Init` and `Stop`; `Stop` and `SetCallback`
// return only when no event to the old callback is running (from inside an event they do not
// wait). Every operation may be called from any thread.
class ZARN_NETWORK_EXPORT ZarnAppInterface {
 public:
  virtual void Init(const char* start_conf, unsigned int length) = 0;
  virtual void Uninit() = 0;
  virtual void Stop() = 0;
  virtual void UpdateSession(const char* session, unsigned int length, int kind) = 0;
  virtual void SetCallback(ZarnAppCallback* callback) = 0;
  virtual void SetProxyInfo(const char* proxy, unsigned int length) = 0;

 protected:
  ~ZarnAppInterface() = default;
};

extern "C" {

// The one application object, never freed; null when it cannot be made now (a thread of its
// own cannot start), and a later call tries again.
ZARN_NETWORK_EXPORT ZarnAppInterface* GetZarnAppInterface();
}

#endif  // ZARN_NETWORK_ZARN_APP_INTERFACE_H_
