// A shared object that makes promise states with a pool of its own, built as libzarn.so is
// (hidden symbols): the pool test loads it, has it make and drop promises on threads of its
// own, and unloads it.

#include <thread>
#include <vector>

#include "zarndev/qorv/promise"

// Makes `count` promises with a continuation each on one thread and drops them on another, as a
// request's states go; both threads have ended when it returns.
extern "C" __attribute__((visibility("default"))) void zarn_pool_module_run(int count) {
  std::vector<qorv::promise> made;
  std::thread maker([&made, count] {
    for (int i = 0; i < count; ++i) {
      qorv::promise head = qorv::make_promise(nullptr, [](qorv::deferred) {});
      head.then([](int) {});
      made.push_back(head);
    }
  });
  maker.join();
  std::thread dropper([&made] { made.clear(); });
  dropper.join();
}
