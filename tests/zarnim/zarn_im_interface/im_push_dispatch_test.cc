#include "zarnim/zarn_im_interface/im_push_dispatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zarnim/zarn_im_interface/im_callback_registry.h"
#include "zarnim/zarn_im_interface/im_cancel_table.h"
#include "zarnim/zarn_im_interface/im_voip_rooms.h"
#include "zarnim/zarn_im_logic/im_network.h"

namespace {

// A core object that only counts the work its pieces post; nothing runs.
class CountingCore : public ImCoreContext {
 public:
  Session CurrentSession() override { return {}; }
  ImAccount* Account() override { return nullptr; }
  ImNetwork* Network() override { return nullptr; }
  ImCallbackRegistry& Callbacks() override { return callbacks_; }
  ImCancelTable& Cancels() override { return cancels_; }
  std::string AppId() override { return "app-push"; }
  void StartImSync(unsigned int, unsigned int) override {}
  bool PostOwned(std::function<void(const Gate&)>) override {
    ++posted;
    return true;
  }

  int posted = 0;

 private:
  ImCallbackRegistry callbacks_;
  ImCancelTable cancels_;
};

// The slots that the core connects to its adapter leave with `Disconnect`, each of them, while
// the adapter and its signals stay.
TEST(ImPushDispatchTest, DisconnectRemovesEverySlotItConnected) {
  CountingCore core;
  ImVoipRooms rooms(core);
  ImPushDispatch push(core, rooms);
  ImNetwork network("app-push", /*attach=*/false);
  const auto emit_all = [&network] {
    network.session_timeout_signal_.emit();
    network.sync_message_signal_.emit(3490, "m", 1);
    network.notify_signal_.emit(3490, "n", 1);
  };

  push.Connect(network);
  emit_all();
  EXPECT_EQ(core.posted, 3);

  push.Disconnect(network);
  emit_all();
  EXPECT_EQ(core.posted, 3);
}

}  // namespace
