#include "zarndev/zarn_dev_interface/zarn_dev_app_relay.h"

ZarnDevAppRelay* ZarnDevAppRelay::Instance() {
  // Never freed: the library may call it until the process ends.
  static auto* relay = new ZarnDevAppRelay;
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
