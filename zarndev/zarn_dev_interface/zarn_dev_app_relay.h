#ifndef ZARNDEV_ZARN_DEV_INTERFACE_ZARN_DEV_APP_RELAY_H_
#define ZARNDEV_ZARN_DEV_INTERFACE_ZARN_DEV_APP_RELAY_H_

#include "common/zarn_report_relay.h"
#include "zarn_network/zarn_app_callback.h"

// The callback that the interface object registers with the network library's application
// object in its own place: one process-wide object, like the application object itself, so that
// a session or connection report still running after `Uninit` (the library's `Stop` need not
// wait for it) never reaches a destroyed interface. Any thread.
class ZarnDevAppRelay final : public ZarnAppCallback {
 public:
  static ZarnDevAppRelay* Instance();

  // Reports go to `target` until `Detach`, which waits for those running on other threads.
  void Attach(ZarnAppCallback* target) { relay_.Attach(target); }
  void Detach() { relay_.Detach(); }

  void OnSessionTimeout(const char* data, unsigned int length) override;
  void OnLonglinkConnected() override;
  void OnLonglinkDisconnected() override;

 private:
  ZarnDevAppRelay() = default;
  ~ZarnDevAppRelay() = default;

  ZarnReportRelay<ZarnAppCallback> relay_;
};

#endif  // ZARNDEV_ZARN_DEV_INTERFACE_ZARN_DEV_APP_RELAY_H_
