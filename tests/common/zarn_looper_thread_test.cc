#include "common/zarn_looper_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "tests/support/wait_ceiling.h"

namespace {

// What `Current` answers on the looper thread of `exec`.
const qorv::executor* CurrentOn(qorv::executor* exec) {
  auto answer = std::make_shared<std::promise<const qorv::executor*>>();
  std::future<const qorv::executor*> current = answer->get_future();
  exec->post([answer] { answer->set_value(ZarnLooperThread::Current()); });
  if (current.wait_for(zarn_test::kWaitCeiling) != std::future_status::ready) {
    ADD_FAILURE() << "the looper ran nothing";
    return nullptr;
  }
  return current.get();
}

// Each started looper knows itself from its first item on, and no other thread takes itself for
// one of them: not the thread that started them, nor a looper started by anyone else.
TEST(ZarnLooperThreadTest, OnlyAStartedLooperKnowsItsExecutor) {
  qorv::executor* first = ZarnLooperThread::Start();
  qorv::executor* second = ZarnLooperThread::Start();
  qorv::executor* elsewhere = qorv::create_looper_thread();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  struct Case {
    const char* name;
    qorv::executor* on;
    const qorv::executor* current;
  };
  const Case cases[] = {{"first looper", first, first},
                        {"second looper", second, second},
                        {"looper started elsewhere", elsewhere, nullptr},
                        {"default executor", qorv::get_default_executor(), nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CurrentOn(c.on), c.current);
  }
  EXPECT_EQ(ZarnLooperThread::Current(), nullptr);
  for (qorv::executor* exec : {first, second, elsewhere}) exec->get_looper()->quit();
}

}  // namespace
