#ifndef ZARNDEV_ZARN_DEV_INTERFACE_ZARN_DEV_INTERFACE_EXPORT_H_
#define ZARNDEV_ZARN_DEV_INTERFACE_ZARN_DEV_INTERFACE_EXPORT_H_

#include <cstdint>
#include <string>

#include "zarn_dev_api.pb.h"
#include "zarn_dev_interface/zarn_dev_callback.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarndev/zarn_dev_interface/zarn_dev_interface_impl.h"

// The device interface object as the application holds it: every operation is the object's own
// behind the boundary that no exception crosses (see common/zarn_export.h). One that stops on an
// exception fails as for any other cause: `Init` undoes what it did and starts nothing, a login or
// logout reports the failure, a request gets no task id, a getter returns nothing. Only this
// class implements the public interface, so no operation can miss the boundary. Thread rule: the
// object's.
class ZarnDevInterfaceExport final : public ZarnDevInterface, public ZarnDevInterfaceImpl {
 public:
  ZarnDevInterfaceExport() = default;

  void SetCallback(ZarnDevCallback* callback) override;
  ZarnDevCallback* GetCallback() override;
  void InitLog(const std::string& path, int level) override;
  void Init(const ZarnDevInitParameter& param) override;
  void Uninit() override;
  std::uint16_t GetAccountState() override;
  void Logout() override;
  std::string GetToken() override;
  std::uint64_t GetRealUin() override;
  void Cancel(ZarnDevCancelType type) override;
  unsigned int SendDevRequest(const ZarnDevRequest& request) override;
  void CancelDevRequest(unsigned int taskid) override;
  void StartDevLogin() override;
  std::string GetZarnId() override;
  void SetProxyInfo(const std::string& bytes) override;
};

#endif  // ZARNDEV_ZARN_DEV_INTERFACE_ZARN_DEV_INTERFACE_EXPORT_H_
