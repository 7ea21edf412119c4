#ifndef TESTS_ZARNDEV_QORV_PROMISE_TAG_LINES_H_
#define TESTS_ZARNDEV_QORV_PROMISE_TAG_LINES_H_

// What a source file does with promises that makes the promise core log each of its lines: a
// state made and destroyed, a continuation installed on a pending, a resolved and a rejected
// promise, a second continuation refused, a promise settled twice. Included by source files with
// tags of their own: in each, its operations are expanded as that file's (the functions here
// are the including file's own), so each file's lines must carry its tag. Returns once every
// step has run on `exec` and every state is gone.

#include <optional>

#include "qorv/executor.h"
#include "zarndev/qorv/promise"

namespace {

void LogEveryPromiseLine(qorv::executor* exec) {
  {
    std::optional<qorv::deferred> end;
    qorv::promise pending = qorv::make_promise(exec, [&end](qorv::deferred d) { end.emplace(d); });
    pending.then([](int) {});
    pending.then([](int) {});  // refused
    end->resolve(1);
    end->resolve(2);  // already settled

    qorv::promise resolved = qorv::make_promise(exec, [](qorv::deferred d) { d.resolve(3); });
    resolved.then([](int) {});
    qorv::promise rejected = qorv::make_promise(exec, [](qorv::deferred d) { d.reject(4); });
    rejected.fail([](int) {});
  }
  for (int round = 0; round < 2; ++round) exec->get_looper()->wait_idle();
}

}  // namespace

#endif  // TESTS_ZARNDEV_QORV_PROMISE_TAG_LINES_H_
