#define VEXO_TAG "ImAppInterfaceImpl"

#include "zarnim/zarn_im_interface/im_core_context.h"

#include "zarndev/qorv/zarn_log.h"

namespace {

constexpr char kNotInit[] = "Not init, please init first!!!";

}  // namespace

ImCoreContext::StartPass::StartPass(ImCoreContext& core)
    : session_(core.CurrentSession()), pass_(*session_.gate) {}

bool ImCoreContext::Started(const StartPass& started, const char* function) {
  if (!started) LogNotInit(function);
  return static_cast<bool>(started);
}

void ImCoreContext::ReportNotStarted(const ImCallbackRegistry::Report& report) {
  // As the template's.
  if (ZarnForkWatch::InChild()) return;
  const Gate gate = CurrentSession().gate;
  Callbacks().ReportToAll(*gate, report);
}

void ImCoreContext::LogNotInit(const char* function) {
  VEXO_LOG_PREFIXED_AS(4, function, VEXO_SOURCE, __LINE__, "", "%_", kNotInit);
}
