#ifndef ZARNIM_ZARN_IM_INTERFACE_IM_CONTACT_REPORTS_H_
#define ZARNIM_ZARN_IM_INTERFACE_IM_CONTACT_REPORTS_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/zarn_work_gate.h"
#include "zarn_im_entity.pb.h"
#include "zarnim/zarn_im_interface/im_core_context.h"
#include "zarnim/zarn_im_storage/zarn_im_contact.h"

// The reports of one core object's contact manager to its callbacks: contact changes (a page of
// them in one step), alias results, friend requests and their handling. Thread rule: any thread;
// each report goes to the callbacks under a pass of the gate of the start it belongs to.
class ImContactReports {
 public:
  // A piece of `core`.
  explicit ImContactReports(ImCoreContext& core) : core_(core) {}
  ImContactReports(const ImContactReports&) = delete;
  ImContactReports& operator=(const ImContactReports&) = delete;

  // The reports of the contact manager of the start of `gate`: a late one finds it closed.
  ZarnImContact::Reports ForStart(const std::shared_ptr<ZarnWorkGate>& gate);

  void onContactVerifyRequestUpdate(const std::string& zarnim_id, const std::string& request);
  void onHandleContactVerifyRequestComplete(const std::string& zarnim_id, int error);
  void onUpdateContactAlias(int error, const std::string& zarnim_id, const std::string& alias);
  void onContactUpdate(int type, const std::string& zarnim_id, const zarnim::Contact& contact);

 private:
  // Reports contact changes to every callback, a page of them in one step.
  void ReportContacts(const ZarnImContact::ContactReport* reports, std::size_t count);
  // `report` of this piece, as a report of the start of `gate`.
  template <typename... Args>
  std::function<void(Args...)> Gated(const std::shared_ptr<ZarnWorkGate>& gate,
                                     void (ImContactReports::*report)(Args...));

  ImCoreContext& core_;
};

#endif  // ZARNIM_ZARN_IM_INTERFACE_IM_CONTACT_REPORTS_H_
