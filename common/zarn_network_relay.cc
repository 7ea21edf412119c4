#include "common/zarn_network_relay.h"

#include <cstddef>
#include <vector>

#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_mutex.h"
#include "zarndev/qorv/zarn_thread_annotations.h"

namespace {

ZarnMutex g_pool_mutex;
// The relays made so far.
std::size_t g_made ZARN_GUARDED_BY(g_pool_mutex) = 0;
// Released relays; heap objects that are never freed, since a library may still run a report
// in one.
std::vector<ZarnNetworkRelay*>& Pool() ZARN_REQUIRES(g_pool_mutex) {
  static auto* pool = new std::vector<ZarnNetworkRelay*>;
  return *pool;
}

}  // namespace

ZarnNetworkRelay* ZarnNetworkRelay::Acquire() {
  ZarnLock lock(g_pool_mutex);
  if (!Pool().empty()) {
    ZarnNetworkRelay* relay = Pool().back();
    Pool().pop_back();
    return relay;
  }
  // The pool has room for every relay ever made, so that a release, in a stop that must end
  // whole, needs no memory.
  Pool().reserve(g_made + 1);
  auto* relay = new ZarnNetworkRelay;
  ++g_made;
  return relay;
}

void ZarnNetworkRelay::Release(ZarnNetworkRelay* relay) {
  relay->relay_.Detach();
  ZarnLock lock(g_pool_mutex);
  Pool().push_back(relay);
}

void ZarnNetworkRelay::OnReceiveResponse(unsigned int taskid, int errcode, const char* data,
                                         unsigned int length) {
  relay_.Forward(&ZarnNetworkCallback::OnReceiveResponse, taskid, errcode, data, length);
}

void ZarnNetworkRelay::OnReceiveNotify(unsigned int cmdid, const char* data, unsigned int length) {
  relay_.Forward(&ZarnNetworkCallback::OnReceiveNotify, cmdid, data, length);
}

void ZarnNetworkRelay::OnReceiveSyncMessage(unsigned int cmdid, const char* data,
                                            unsigned int length) {
  relay_.Forward(&ZarnNetworkCallback::OnReceiveSyncMessage, cmdid, data, length);
}

void ZarnNetworkRelay::OnAppSessionTimeout() {
  relay_.Forward(&ZarnNetworkCallback::OnAppSessionTimeout);
}

void ZarnNetworkRelay::OnUpdatePushTokenEnd(unsigned int a, int b, const char* c, unsigned int d,
                                            unsigned int e) {
  relay_.Forward(&ZarnNetworkCallback::OnUpdatePushTokenEnd, a, b, c, d, e);
}

void ZarnNetworkRelay::OnReportClientIDKeyValueEnd(unsigned int a, int b) {
  relay_.Forward(&ZarnNetworkCallback::OnReportClientIDKeyValueEnd, a, b);
}
