// A smoke run of what stands so far: a looper thread, a work item and the logger.
#include <cstdio>
#include <future>

#include "common/util.h"
#include "common/zarn_log.h"
#include "qorv/executor.h"

namespace {

class StdoutAppender : public vexo::ILogAppender {
 public:
  void doWrite(vexo::LogEntry& entry) override {
    std::printf("[%d][%s][%s] %s\n", entry.level, entry.tag, entry.function,
                entry.message.str().c_str());
  }
};

}  // namespace

int main() {
  vexo::Logger::instance().addAppender(new StdoutAppender);
  vexo::Logger::instance().setLevel(1);
  qorv::executor* loop = qorv::create_looper_thread();
  std::promise<void> done;
  loop->post([&done] {
    VEXO_LOG(1, "running on the looper, uptime %_ ms", GetSystemUptime());
    done.set_value();
  });
  done.get_future().wait();
  VEXO_LOG(1, "random device id digest %_", CalculateMd5String(GetRandomString(32)));
  loop->get_looper()->quit();
  vexo::Logger::reset();
  return 0;
}
