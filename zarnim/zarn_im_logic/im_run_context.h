#ifndef ZARNIM_ZARN_IM_LOGIC_IM_RUN_CONTEXT_H_
#define ZARNIM_ZARN_IM_LOGIC_IM_RUN_CONTEXT_H_

#include <memory>
#include <string>

#include "common/zarn_work_gate.h"
#include "zarnim/zarn_im_logic/im_sync_receiver.h"
#include "zarnim/zarn_im_storage/zarn_im_contact.h"
#include "zarnim/zarn_im_transport/im_account.h"

// What the init and sync runs of one application id work on, handed down by its core object
// for one start of it. Nothing here is process-wide, so runs of two ids never meet.
// Thread rule: set once before the first run and read-only afterwards. `account`, `contact`
// and `receiver` may be used only under a pass of `gate`, which the core object's stop closes.
struct ImRunContext {
  std::string appid;
  ImAccount* account = nullptr;
  // Stores the contacts and friend requests and reports their changes.
  ZarnImContact* contact = nullptr;
  ImSyncReceiver* receiver = nullptr;
  std::shared_ptr<ZarnWorkGate> gate;
};

#endif  // ZARNIM_ZARN_IM_LOGIC_IM_RUN_CONTEXT_H_
