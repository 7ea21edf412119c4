#define VEXO_TAG "ImAppInterfaceImpl"

#include "zarnim/zarn_im_interface/im_app_registry.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace {

struct Entry {
  ImAppInterfaceImpl* object = nullptr;
  bool application = false;  // held by the application
  int facades = 0;
  // Holders that let go and are taking their callbacks out: the object stays until they end.
  int leaving = 0;
  bool Held() const { return application || facades > 0 || leaving > 0; }
};

struct Table {
  std::mutex mutex;  // guards entries and closing
  std::map<std::string, Entry> entries;
  // Ids whose object is being stopped and deleted.
  std::set<std::string> closing;
  std::condition_variable closed;
};

// Never destroyed: an application may still reach it from a callback, or from its own exit-time
// destructors, while the process exits.
Table& GetTable() {
  static auto* table = new Table;
  return *table;
}

// The entry of `appid` once no object of the id is being deleted: a new object must not start
// on the files of one that is still stopping. `lock` holds the table's mutex.
Entry& OpenEntry(Table& table, std::unique_lock<std::mutex>& lock, const std::string& appid) {
  table.closed.wait(lock, [&] { return table.closing.count(appid) == 0; });
  return table.entries[appid];
}

}  // namespace

ImAppInterfaceImpl* ImAppRegistry::Create(const std::string& appid) {
  Table& table = GetTable();
  std::unique_lock<std::mutex> lock(table.mutex);
  Entry& entry = OpenEntry(table, lock, appid);
  if (entry.object != nullptr) {
    lock.unlock();
    return new ImAppInterfaceImpl(appid);
  }
  entry.object = new ImAppInterfaceImpl(appid);
  entry.application = true;
  return entry.object;
}

ImAppInterfaceImpl* ImAppRegistry::Get(const std::string& appid) { return Hold(appid, false); }

void ImAppRegistry::Destroy(const std::string& appid) { LetGo(appid, false, nullptr); }

ImAppInterfaceImpl* ImAppRegistry::Acquire(const std::string& appid) { return Hold(appid, true); }

void ImAppRegistry::Release(const std::string& appid, const void* registrant) {
  LetGo(appid, true, registrant);
}

ImAppInterfaceImpl* ImAppRegistry::Hold(const std::string& appid, bool facade) {
  Table& table = GetTable();
  std::unique_lock<std::mutex> lock(table.mutex);
  Entry& entry = OpenEntry(table, lock, appid);
  if (entry.object == nullptr) entry.object = new ImAppInterfaceImpl(appid);
  if (facade) {
    ++entry.facades;
  } else {
    entry.application = true;
  }
  return entry.object;
}

void ImAppRegistry::LetGo(const std::string& appid, bool facade, const void* registrant) {
  Table& table = GetTable();
  std::unique_lock<std::mutex> lock(table.mutex);
  const auto it = table.entries.find(appid);
  if (it == table.entries.end() || !(facade || it->second.application)) return;
  Entry& entry = it->second;
  ImAppInterfaceImpl* const object = entry.object;
  if (facade) {
    --entry.facades;
  } else {
    entry.application = false;
  }
  if (entry.Held()) {
    // The object stays: the holder's callbacks go, while its leaving keeps the object (and the
    // entry) alive. Removing one waits for a report running to it, which may take or let go of
    // a hold, so the lock is not held meanwhile.
    ++entry.leaving;
    lock.unlock();
    object->RemoveRegistrations(registrant);
    lock.lock();
    --entry.leaving;
    if (entry.Held()) return;
  }
  // The last holder: deleting the object stops it, waits for a running report through its work
  // gate and forgets every callback, so a report that the stop interrupted ends as under
  // `Uninit`. A hold of this id meanwhile waits; other ids go on.
  table.entries.erase(it);
  table.closing.insert(appid);
  lock.unlock();
  delete object;
  lock.lock();
  table.closing.erase(appid);
  table.closed.notify_all();
}

extern "C" ZarnImAppInterface* CreateImAppInterface(const std::string& appid) {
  VEXO_SCOPED_LOG(0, "");
  return ImAppRegistry::Create(appid);
}

extern "C" ZarnImAppInterface* GetImAppInterface(const std::string& appid) {
  return ImAppRegistry::Get(appid);
}

extern "C" void DestroyImAppInterface(const std::string& appid) { ImAppRegistry::Destroy(appid); }
