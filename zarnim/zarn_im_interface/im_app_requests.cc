#define VEXO_TAG "ImAppInterfaceImpl"
#define VEXO_MAIN_SOURCE "zarnim/zarn_im_interface/zarn_im_app_interface.cc"

#include "zarnim/zarn_im_interface/im_app_requests.h"

#include <utility>

#include "zarndev/qorv/zarn_log.h"
#include "zarnim/zarn_im_cgi/im_cgi_base.h"

unsigned int ImAppRequests::SendAppRequest(const ImAppRequest& request,
                                           std::shared_ptr<ZarnImAppCallback> callback) {
  VEXO_SCOPED_LOG(0, "");
  const ImCoreContext::StartPass started(core_);
  if (!ImCoreContext::Started(started)) return 0;
  unsigned int taskid = 0;
  qorv::promise sent = ImSendAppRequestAsync(core_.Network(), request, &taskid);
  const Gate request_gate = taskid != 0 ? requests_.Add(taskid) : std::make_shared<ZarnWorkGate>();
  sent.then([this, gate = started.gate(), request_gate, taskid, callback = std::move(callback)](
                const std::shared_ptr<ImAppResponse>& response, int code) {
    // Checked before any member is reached: the object may be gone when the answer comes.
    ZarnWorkGate::Pass pass(*gate);
    if (pass) OnAppResponse(gate, request_gate, taskid, callback.get(), code, response.get());
  });
  return taskid;
}

void ImAppRequests::OnAppResponse(const Gate& gate, const Gate& request_gate, unsigned int taskid,
                                  ZarnImAppCallback* callback, int code,
                                  const ImAppResponse* response) {
  // Owed no more before the application hears of it: every cancel from now on, a second one too,
  // finds the request and waits for the report. A cancel that came first took it out.
  if (taskid != 0 && !requests_.Tell(taskid, request_gate)) return;
  // As every report: a `RemoveCallback` of the request's callback waits for the answer running
  // to it, and once it has returned the answer is dropped.
  core_.Callbacks().ReportTo(*request_gate, reinterpret_cast<unsigned long>(callback),
                             &ZarnImAppCallback::OnReceiveAppResponse, taskid, code, response);
  // The report may have stopped or destroyed the object: then nothing of it is reached again.
  ZarnWorkGate::Pass still(*gate);
  // Only once the report is over: until then a cancel must find the request's gate, so that
  // it waits for this report instead of returning while it still runs.
  if (still) requests_.End(taskid, request_gate);
}

void ImAppRequests::CancelAppRequest(unsigned int taskid) {
  Gate request_gate;
  {
    const ImCoreContext::StartPass started(core_);
    // Logged also when there is no adapter to cancel in.
    ImCancelRequest(started ? core_.Network() : nullptr, taskid);
    request_gate = requests_.Take(taskid).gate;
  }
  // Waits for a report of the task that has begun on another thread.
  if (request_gate != nullptr) request_gate->Close();
}
