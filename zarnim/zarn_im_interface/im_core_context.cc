// Gives the core object's parts a start check and a way to report while not started. A `StartPass`
// holds the current session and a pass of its gate; `Started` logs the calling function when that
// pass failed. Reports made while not started are posted to the request looper for the callbacks
// registered at the call. When posting runs out of memory, they go out at once.
#define VEXO_TAG "ImAppInterfaceImpl"
#define VEXO_MAIN_SOURCE "zarnim/zarn_im_interface/zarn_im_app_interface.cc"

#include "zarnim/zarn_im_interface/im_core_context.h"

#include <new>
#include <utility>
#include <vector>

#include "common/zarn_after_call.h"
#include "zarndev/qorv/zarn_log.h"
#include "zarnim/zarn_im_logic/im_manager.h"

namespace {

constexpr char kNotInit[] = "Not init, please init first!!!";

// The looper of the reports that the object makes while not started: the request looper, where
// the results of the same operations come once started.
qorv::executor* GetOrStartImExecutor() { return ImManager::Instance()->GetOrStartImExecutor(); }

}  // namespace

ImCoreContext::StartPass::StartPass(ImCoreContext& core)
    : session_(core.CurrentSession()), pass_(*session_.gate) {}

bool ImCoreContext::Started(const StartPass& started, const char* function) {
  if (!started) LogNotInit(function);
  return static_cast<bool>(started);
}

void ImCoreContext::ReportNotStarted(const ImCallbackRegistry::Report& report) {
  const Gate gate = CurrentSession().gate;
  try {
    // The report is taken by value here, so posting can move it into the task.
    ReportAfterCall(gate, report);
  } catch (const std::bad_alloc&) {
    // On a memory shortage the report is not lost: it goes to every registered callback now, on
    // this thread.
    Callbacks().ReportToAll(*gate, report);
  }
}

void ImCoreContext::ReportAfterCall(const Gate& gate, ImCallbackRegistry::Report report) {
  std::vector<unsigned long> ids = Callbacks().Registered();
  // With no callback registered, nothing is posted.
  if (ids.empty()) return;
  ZarnAfterCall::Post(GetOrStartImExecutor, gate,
                      [this, gate, ids = std::move(ids), report = std::move(report)] {
                        Callbacks().ReportToListed(*gate, ids, report);
                      });
}

void ImCoreContext::LogNotInit(const char* function) {
  VEXO_LOG_PREFIXED_AS(4, function, VEXO_SOURCE, __LINE__, "", "%_", kNotInit);
}
