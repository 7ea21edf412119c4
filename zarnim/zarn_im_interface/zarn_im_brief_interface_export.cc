/*
 * Puts every public operation of the brief facade behind zarn_export. Each method runs the
 * same-named method of ZarnImBriefInterfaceImp inside a lambda, with the operation's name as the
 * label. The calls are qualified with BriefImpl::, which names the base class method directly. An
 * unqualified call here would find this class's own override first and call itself without end.
 */
#include "zarnim/zarn_im_interface/zarn_im_brief_interface_export.h"

#include "common/zarn_export.h"
#include "zarndev/qorv/zarn_log.h"

using BriefImpl = ZarnImBriefInterfaceImp;

void ZarnImBriefInterfaceExport::Login() {
  zarn_export(VEXO_TAG, "Login", [this] { BriefImpl::Login(); });
}

void ZarnImBriefInterfaceExport::SetCallback(ZarnImBriefCallback* callback) {
  zarn_export(VEXO_TAG, "SetCallback", [&] { BriefImpl::SetCallback(callback); });
}

unsigned int ZarnImBriefInterfaceExport::SendAppRequest(const ImAppRequest& request) {
  // The task id comes back from the lambda through zarn_export's return value.
  return zarn_export(VEXO_TAG, "SendAppRequest",
                     [&] { return BriefImpl::SendAppRequest(request); });
}

void ZarnImBriefInterfaceExport::CancelAppRequest(unsigned int taskid) {
  zarn_export(VEXO_TAG, "CancelAppRequest", [&] { BriefImpl::CancelAppRequest(taskid); });
}

void ZarnImBriefInterfaceExport::CancelAllAppTask() {
  zarn_export(VEXO_TAG, "CancelAllAppTask", [this] { BriefImpl::CancelAllAppTask(); });
}

unsigned long ZarnImBriefInterfaceExport::GetRealUin() {
  return zarn_export(VEXO_TAG, "GetRealUin", [this] { return BriefImpl::GetRealUin(); });
}

unsigned long ZarnImBriefInterfaceExport::GetShowUin() {
  return zarn_export(VEXO_TAG, "GetShowUin", [this] { return BriefImpl::GetShowUin(); });
}

void ZarnImBriefInterfaceExport::SubscribeNotifyCmdids(const unsigned int* cmdids,
                                                       unsigned int count) {
  // The array and count are handed on unchanged, so a null array or a zero count is for the
  // implementation to handle.
  zarn_export(VEXO_TAG, "SubscribeNotifyCmdids",
              [&] { BriefImpl::SubscribeNotifyCmdids(cmdids, count); });
}

void ZarnImBriefInterfaceExport::UnsubscribeNotifyCmdids(const unsigned int* cmdids,
                                                         unsigned int count) {
  zarn_export(VEXO_TAG, "UnsubscribeNotifyCmdids",
              [&] { BriefImpl::UnsubscribeNotifyCmdids(cmdids, count); });
}

void ZarnImBriefInterfaceExport::SubscribeSyncMessageTypes(const unsigned int* types,
                                                           unsigned int count) {
  zarn_export(VEXO_TAG, "SubscribeSyncMessageTypes",
              [&] { BriefImpl::SubscribeSyncMessageTypes(types, count); });
}

void ZarnImBriefInterfaceExport::UnsubscribeSyncMessageTypes(const unsigned int* types,
                                                             unsigned int count) {
  zarn_export(VEXO_TAG, "UnsubscribeSyncMessageTypes",
              [&] { BriefImpl::UnsubscribeSyncMessageTypes(types, count); });
}
