#include "zarnim/zarn_im_interface/zarn_im_brief_interface_export.h"

#include "common/zarn_export.h"
#include "zarndev/qorv/zarn_log.h"

using Impl = ZarnImBriefInterfaceImp;

void ZarnImBriefInterfaceExport::Login() {
  zarn_export(VEXO_TAG, "Login", [this] { Impl::Login(); });
}

void ZarnImBriefInterfaceExport::SetCallback(ZarnImBriefCallback* callback) {
  zarn_export(VEXO_TAG, "SetCallback", [&] { Impl::SetCallback(callback); });
}

unsigned int ZarnImBriefInterfaceExport::SendAppRequest(const ImAppRequest& request) {
  return zarn_export(VEXO_TAG, "SendAppRequest", [&] { return Impl::SendAppRequest(request); });
}

void ZarnImBriefInterfaceExport::CancelAppRequest(unsigned int taskid) {
  zarn_export(VEXO_TAG, "CancelAppRequest", [&] { Impl::CancelAppRequest(taskid); });
}

void ZarnImBriefInterfaceExport::CancelAllAppTask() {
  zarn_export(VEXO_TAG, "CancelAllAppTask", [this] { Impl::CancelAllAppTask(); });
}

unsigned long ZarnImBriefInterfaceExport::GetRealUin() {
  return zarn_export(VEXO_TAG, "GetRealUin", [this] { return Impl::GetRealUin(); });
}

unsigned long ZarnImBriefInterfaceExport::GetShowUin() {
  return zarn_export(VEXO_TAG, "GetShowUin", [this] { return Impl::GetShowUin(); });
}

void ZarnImBriefInterfaceExport::SubscribeNotifyCmdids(const unsigned int* cmdids,
                                                       unsigned int count) {
  zarn_export(VEXO_TAG, "SubscribeNotifyCmdids",
              [&] { Impl::SubscribeNotifyCmdids(cmdids, count); });
}

void ZarnImBriefInterfaceExport::UnsubscribeNotifyCmdids(const unsigned int* cmdids,
                                                         unsigned int count) {
  zarn_export(VEXO_TAG, "UnsubscribeNotifyCmdids",
              [&] { Impl::UnsubscribeNotifyCmdids(cmdids, count); });
}

void ZarnImBriefInterfaceExport::SubscribeSyncMessageTypes(const unsigned int* types,
                                                           unsigned int count) {
  zarn_export(VEXO_TAG, "SubscribeSyncMessageTypes",
              [&] { Impl::SubscribeSyncMessageTypes(types, count); });
}

void ZarnImBriefInterfaceExport::UnsubscribeSyncMessageTypes(const unsigned int* types,
                                                             unsigned int count) {
  zarn_export(VEXO_TAG, "UnsubscribeSyncMessageTypes",
              [&] { Impl::UnsubscribeSyncMessageTypes(types, count); });
}
