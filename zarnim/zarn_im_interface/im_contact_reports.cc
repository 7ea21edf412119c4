// Turns the contact manager's notices into callback reports. `ForStart` wraps four members into
// functions that first take a pass of one start's gate and drop the call when no pass is given. A
// late notice of an old start thus reaches no callback. Each member then reports to every callback
// through the registry under the current session's gate. Contact changes go as a series, whether
// one or a page.
#define VEXO_TAG "ImAppInterfaceImpl"
#define VEXO_MAIN_SOURCE "zarnim/zarn_im_interface/zarn_im_app_interface.cc"

#include "zarnim/zarn_im_interface/im_contact_reports.h"

#include <utility>

#include "zarndev/qorv/zarn_log.h"

ZarnImContact::Reports ImContactReports::ForStart(const std::shared_ptr<ZarnWorkGate>& gate) {
  ZarnImContact::Reports reports;
  // The page form `ReportContacts` is bound here, not `onContactUpdate`.
  reports.contact_update = Gated(gate, &ImContactReports::ReportContacts);
  reports.update_contact_alias = Gated(gate, &ImContactReports::onUpdateContactAlias);
  reports.contact_verify_request_update =
      Gated(gate, &ImContactReports::onContactVerifyRequestUpdate);
  reports.handle_contact_verify_request_complete =
      Gated(gate, &ImContactReports::onHandleContactVerifyRequestComplete);
  return reports;
}

template <typename... Args>
std::function<void(Args...)> ImContactReports::Gated(const std::shared_ptr<ZarnWorkGate>& gate,
                                                     void (ImContactReports::*report)(Args...)) {
  // The lambda holds its own copy of the shared_ptr, so the gate lives as long as the function
  // does; `this` is not owned and must outlive it.
  return [this, gate, report](Args... args) {
    ZarnWorkGate::Pass pass(*gate);
    // Two gates are passed in turn: this start's gate here, and the current session's gate inside
    // the report.
    if (pass) (this->*report)(args...);
  };
}

void ImContactReports::onContactVerifyRequestUpdate(const std::string& zarnim_id,
                                                    const std::string& request) {
  VEXO_SCOPED_LOG(0, "");
  core_.Callbacks().ReportToAll(*core_.CurrentSession().gate,
                                &ZarnImAppCallback::OnContactVerifyRequestUpdate, zarnim_id,
                                request);
}

void ImContactReports::onHandleContactVerifyRequestComplete(const std::string& zarnim_id,
                                                            int error) {
  VEXO_SCOPED_LOG(0, "");
  core_.Callbacks().ReportToAll(*core_.CurrentSession().gate,
                                &ZarnImAppCallback::OnHandleContactVerifyRequestComplete, zarnim_id,
                                error);
}

void ImContactReports::onUpdateContactAlias(int error, const std::string& zarnim_id,
                                            const std::string& alias) {
  VEXO_SCOPED_LOG(0, "");
  core_.Callbacks().ReportToAll(*core_.CurrentSession().gate,
                                &ZarnImAppCallback::OnUpdateContactAlias, error, zarnim_id, alias);
}

void ImContactReports::onContactUpdate(int type, const std::string& zarnim_id,
                                       const zarnim::Contact& contact) {
  // A deleted contact comes empty, without its required IM id.
  const ZarnImContact::ContactReport report{type, zarnim_id, contact.SerializePartialAsString()};
  // A single change is a series of one.
  ReportContacts(&report, 1);
}

void ImContactReports::ReportContacts(const ZarnImContact::ContactReport* reports,
                                      std::size_t count) {
  core_.Callbacks().ReportSeriesToAll(
      *core_.CurrentSession().gate, callback_name(&ZarnImAppCallback::OnContactUpdate), count,
      [reports](ZarnImAppCallback* callback, std::size_t index) {
        const ZarnImContact::ContactReport& report = reports[index];
        callback->OnContactUpdate(report.type, report.zarnimid, report.contact);
      });
}
