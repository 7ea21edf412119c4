// Forwards each public device-interface operation to the same-named method of ZarnDevInterfaceImpl
// through zarn_export, which is given the tag defined here and the operation's name. Init, Logout
// and StartDevLogin also pass a second lambda, their recovery when the operation stops on an
// exception. The other operations pass none.
#define VEXO_TAG "ZarnDevInterfaceImpl"

#include "zarndev/zarn_dev_interface/zarn_dev_interface_export.h"

#include "common/zarn_export.h"
#include "common/zarn_result_codes.h"

using Impl = ZarnDevInterfaceImpl;

void ZarnDevInterfaceExport::SetCallback(ZarnDevCallback* callback) {
  // The qualified name Impl::SetCallback calls the base class's method; an unqualified call would
  // reach this override again and recurse. Every method here relies on the same qualification.
  zarn_export(VEXO_TAG, "SetCallback", [&] { Impl::SetCallback(callback); });
}

ZarnDevCallback* ZarnDevInterfaceExport::GetCallback() {
  return zarn_export(VEXO_TAG, "GetCallback", [&] { return Impl::GetCallback(); });
}

void ZarnDevInterfaceExport::InitLog(const std::string& path, int level) {
  zarn_export(VEXO_TAG, "InitLog", [&] { Impl::InitLog(path, level); });
}

void ZarnDevInterfaceExport::Init(const ZarnDevInitParameter& param) {
  zarn_export(
      VEXO_TAG, "Init", [&] { Impl::Init(param); }, [this] { AbandonStart(kZarnDevErrNoMemory); });
}

void ZarnDevInterfaceExport::Uninit() {
  zarn_export(VEXO_TAG, "Uninit", [this] { Impl::Uninit(); });
}

std::uint16_t ZarnDevInterfaceExport::GetAccountState() {
  return zarn_export(VEXO_TAG, "GetAccountState", [this] { return Impl::GetAccountState(); });
}

void ZarnDevInterfaceExport::Logout() {
  zarn_export(
      VEXO_TAG, "Logout", [this] { Impl::Logout(); }, [this] { AbandonLogout(); });
}

std::string ZarnDevInterfaceExport::GetToken() {
  return zarn_export(VEXO_TAG, "GetToken", [this] { return Impl::GetToken(); });
}

std::uint64_t ZarnDevInterfaceExport::GetRealUin() {
  return zarn_export(VEXO_TAG, "GetRealUin", [this] { return Impl::GetRealUin(); });
}

void ZarnDevInterfaceExport::Cancel(ZarnDevCancelType type) {
  zarn_export(VEXO_TAG, "Cancel", [&] { Impl::Cancel(type); });
}

unsigned int ZarnDevInterfaceExport::SendDevRequest(const ZarnDevRequest& request) {
  // The lambda's return value is what zarn_export returns, and this method returns it unchanged.
  return zarn_export(VEXO_TAG, "SendDevRequest", [&] { return Impl::SendDevRequest(request); });
}

void ZarnDevInterfaceExport::CancelDevRequest(unsigned int taskid) {
  zarn_export(VEXO_TAG, "CancelDevRequest", [&] { Impl::CancelDevRequest(taskid); });
}

void ZarnDevInterfaceExport::StartDevLogin() {
  zarn_export(
      VEXO_TAG, "StartDevLogin", [this] { Impl::StartDevLogin(); }, [this] { AbandonLogin(); });
}

std::string ZarnDevInterfaceExport::GetZarnId() {
  return zarn_export(VEXO_TAG, "GetZarnId", [this] { return Impl::GetZarnId(); });
}

void ZarnDevInterfaceExport::SetProxyInfo(const std::string& bytes) {
  zarn_export(VEXO_TAG, "SetProxyInfo", [&] { Impl::SetProxyInfo(bytes); });
}
