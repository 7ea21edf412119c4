#ifndef COMMON_ZARN_NETWORK_RELAY_H_
#define COMMON_ZARN_NETWORK_RELAY_H_

#include "common/zarn_report_relay.h"
#include "zarn_network/zarn_network_callback.h"

// The callback that a network adapter hands to its network object in its own place, so that a
// report still running after the adapter detached and freed its object never reaches freed
// memory. Relays come from a process-wide pool and are never freed: a released relay serves the
// next adapter, so the pool holds as many as adapters ever lived at once. Any thread.
class ZarnNetworkRelay final : public ZarnNetworkCallback {
 public:
  // A relay that forwards nothing until `Attach`: one from the pool may still hear a late report
  // of the network object it served before, which must not reach an adapter still being built.
  static ZarnNetworkRelay* Acquire();
  // Detaches (waiting for reports of other threads inside the target) and returns the relay to
  // the pool.
  static void Release(ZarnNetworkRelay* relay);
  // Reports go to `target` from now on, until the relay is released.
  void Attach(ZarnNetworkCallback* target) { relay_.Attach(target); }

  void OnReceiveResponse(unsigned int taskid, int errcode, const char* data,
                         unsigned int length) override;
  void OnReceiveNotify(unsigned int cmdid, const char* data, unsigned int length) override;
  void OnReceiveSyncMessage(unsigned int cmdid, const char* data, unsigned int length) override;
  void OnAppSessionTimeout() override;
  void OnUpdatePushTokenEnd(unsigned int a, int b, const char* c, unsigned int d,
                            unsigned int e) override;
  void OnReportClientIDKeyValueEnd(unsigned int a, int b) override;

 private:
  ZarnNetworkRelay() = default;
  ~ZarnNetworkRelay() = default;

  ZarnReportRelay<ZarnNetworkCallback> relay_;
};

#endif  // COMMON_ZARN_NETWORK_RELAY_H_
