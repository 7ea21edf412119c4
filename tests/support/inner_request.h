#ifndef TESTS_SUPPORT_INNER_REQUEST_H_
#define TESTS_SUPPORT_INNER_REQUEST_H_

#include <atomic>
#include <memory>
#include <utility>

#include "zarndev/qorv/promise"

namespace zarn_test {

// A request layer's promise that the test settles: made without executor, its cancel hook
// stands for the network cancel and counts it. Answered from any thread; not copyable.
struct InnerRequest {
  InnerRequest() {
    promise = qorv::make_promise([this](qorv::deferred d) {
      d.on_cancel([this] { ++network_cancels; });
      resolve = std::make_unique<qorv::deferred>(d);
    });
  }
  InnerRequest(const InnerRequest&) = delete;
  InnerRequest& operator=(const InnerRequest&) = delete;

  template <typename Resp>
  void Answer(std::shared_ptr<Resp> response, int error) {
    resolve->resolve(std::move(response), error);
  }

  qorv::promise promise;
  std::unique_ptr<qorv::deferred> resolve;
  std::atomic<int> network_cancels{0};
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_INNER_REQUEST_H_
