#include "zarndev/zarn_dev_interface/zarn_dev_app_relay.h"

#include <new>

ZarnDevAppRelay* ZarnDevAppRelay::Instance() {
  // Never freed: the library may call it until the process ends. In static storage, not on the
  // heap: a start that failed for lack of memory reaches it again to undo itself, while memory
  // may still be short.
  alignas(ZarnDevAppRelay) static unsigned char storage[sizeof(ZarnDevAppRelay)];
  static auto* const relay = ::new (static_cast<void*>(storage)) ZarnDevAppRelay;
  return relay;
}

void ZarnDevAppRelay::OnSessionTimeout(const char* data, unsigned int length) {
  relay_.Forward(&ZarnAppCallback::OnSessionTimeout, data, length);
}

void ZarnDevAppRelay::OnLonglinkConnected() {
  relay_.Forward(&ZarnAppCallback::OnLonglinkConnected);
}

void ZarnDevAppRelay::OnLonglinkDisconnected() {
  relay_.Forward(&ZarnAppCallback::OnLonglinkDisconnected);
}
