#ifndef ZARNIM_ZARN_IM_INTERFACE_IM_APP_REQUESTS_H_
#define ZARNIM_ZARN_IM_INTERFACE_IM_APP_REQUESTS_H_

#include <memory>

#include "common/zarn_owed_requests.h"
#include "common/zarn_work_gate.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarnim/zarn_im_interface/im_core_context.h"

// The application's raw requests of one core object: each answer goes to the callback that sent
// the request, and a cancel that has returned lets no answer of its request through. Thread
// rule: any thread; the requests in flight are guarded by the owed-request table's own mutex.
class ImAppRequests {
 public:
  explicit ImAppRequests(ImCoreContext& core) : core_(core) {}
  ImAppRequests(const ImAppRequests&) = delete;
  ImAppRequests& operator=(const ImAppRequests&) = delete;

  // `callback` hears the answer if it is registered by then; the request holds it until then.
  unsigned int SendAppRequest(const ImAppRequest& request,
                              std::shared_ptr<ZarnImAppCallback> callback);
  void CancelAppRequest(unsigned int taskid);
  // Forgets the requests in flight: `Uninit` calls it before the adapter, which holds their
  // functions, goes.
  void ForgetAppRequests() { requests_.Clear(); }

 private:
  using Gate = std::shared_ptr<ZarnWorkGate>;
  // The answer of `taskid`, under a pass of the start's `gate`.
  void OnAppResponse(const Gate& gate, const Gate& request_gate, unsigned int taskid,
                     ZarnImAppCallback* callback, int code, const ImAppResponse* response);

  ImCoreContext& core_;
  // `CancelAppRequest` closes a request's gate, so that a response already on its way is not
  // reported once the cancel has returned.
  ZarnOwedRequests requests_;
};

#endif  // ZARNIM_ZARN_IM_INTERFACE_IM_APP_REQUESTS_H_
