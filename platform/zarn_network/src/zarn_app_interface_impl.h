#ifndef ZARN_NETWORK_SRC_ZARN_APP_INTERFACE_IMPL_H_
#define ZARN_NETWORK_SRC_ZARN_APP_INTERFACE_IMPL_H_

#include <string>

#include "report_thread.h"
#include "zarn_network/fake_service.h"
#include "zarn_network/zarn_app_interface.h"

namespace zarn_network {

// The process-wide application object: records its calls with the fake service and reports
// session and connection events between `Init` and `Stop`. Any thread; its only state is the
// report thread, which has its own lock.
class ZarnAppInterfaceImpl final : public ZarnAppInterface {
 public:
  static ZarnAppInterfaceImpl& Instance();

  void Init(const char* start_conf, unsigned int length) override;
  void Uninit() override;
  void Stop() override;
  void UpdateSession(const char* session, unsigned int length, int kind) override;
  void SetCallback(ZarnAppCallback* callback) override;
  void SetProxyInfo(const char* proxy, unsigned int length) override;

  // The service's side; false when the event was dropped (not started).
  bool QueueSessionTimeout(std::string data);
  bool QueueLonglinkEvent(bool connected);
  ReportThread<ZarnAppCallback>::IdleWaiter MakeIdleWaiter() const;

 private:
  ZarnAppInterfaceImpl() = default;
  ~ZarnAppInterfaceImpl() = delete;  // lives until the process ends

  static void Record(FakeCall::Op op, const char* bytes = nullptr, unsigned int length = 0,
                     int kind = 0, bool has_callback = false);

  ReportThread<ZarnAppCallback> reports_{false};
};

}  // namespace zarn_network

#endif  // ZARN_NETWORK_SRC_ZARN_APP_INTERFACE_IMPL_H_
