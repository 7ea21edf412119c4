#define VEXO_TAG "ImAppInterfaceImpl"
#define VEXO_MAIN_SOURCE "zarnim/zarn_im_interface/zarn_im_app_interface.cc"

#include "zarnim/zarn_im_interface/im_app_registry.h"

#include <condition_variable>
#include <map>
#include <utility>

#include "common/zarn_export.h"
#include "common/zarn_fork_watch.h"
#include "zarndev/qorv/singleton.h"
#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_log.h"
#include "zarndev/qorv/zarn_mutex.h"

namespace {

// The object of an id as the table sees it: live while a holder has it, expired (or empty) from
// the moment the last one lets go until its deletion has ended and the entry is gone.
struct Entry {
  std::weak_ptr<ImAppInterfaceImpl> object;
  // The application's hold.
  std::shared_ptr<ImAppInterfaceImpl> application;
};

struct Table {
  ZarnMutex mutex;
  std::map<std::string, Entry> entries ZARN_GUARDED_BY(mutex);
  // Told when an object's deletion has ended.
  std::condition_variable closed;
};

// Never destroyed: an application may still reach it from a callback, or from its own exit-time
// destructors, while the process exits.
Table& GetTable() { return *qorv::singleton<Table>::instance(); }

// Deletes the object of an id when its last holder lets go, on that holder's thread and without
// the table's mutex: the deletion stops the object, which waits for its running reports.
struct DeleteObject {
  std::string appid;
  // Set once the object is in the table. An object whose making failed after it was made is
  // deleted where the table's mutex is held, and leaves the table alone.
  bool entered = false;
  void operator()(ImAppInterfaceImpl* object) const {
    // In a child of fork() (a facade `delete`d there lets go of the last hold) the object is the
    // parent's and stays to the child's exit: its stop and the table's mutex may wait for threads
    // the child does not have.
    if (ZarnForkWatch::InChild()) return;
    object->StopForDeletion();
    delete object;
    if (!entered) return;
    Table& table = GetTable();
    ZarnLock lock(table.mutex);
    const auto it = table.entries.find(appid);
    if (it != table.entries.end() && it->second.object.expired()) table.entries.erase(it);
    table.closed.notify_all();
  }
};

// The live object of `appid`, or null when the id has none, once no object of the id is being
// deleted: a new object must not start on the files of one that is still stopping. The wait lets go
// of the table's mutex through `lock`. Every hold is taken under that mutex, so the caller lets
// go of what this returns only after unlocking: it may be the last hold by then.
std::shared_ptr<ImAppInterfaceImpl> LiveObject(Table& table, ZarnLock<ZarnMutex>& lock,
                                               const std::string& appid)
    ZARN_REQUIRES(table.mutex) {
  std::shared_ptr<ImAppInterfaceImpl> object;
  table.closed.wait(lock.Native(), [&] {
    table.mutex.AssertHeld();
    const auto it = table.entries.find(appid);
    if (it == table.entries.end()) return true;
    object = it->second.object.lock();
    return object != nullptr;
  });
  return object;
}

// A new object for `appid`. Every object is made here, whichever export asks for it, and each
// is traced as the one export that makes objects.
ImAppInterfaceExport* NewObject(const std::string& appid) {
  VEXO_SCOPED_LOG_AS(0, "CreateImAppInterface", "");
  return new ImAppInterfaceExport(appid);
}

// A new object for `appid`, entered in the table.
std::shared_ptr<ImAppInterfaceImpl> MakeObject(Table& table, const std::string& appid)
    ZARN_REQUIRES(table.mutex) {
  DeleteObject deleter{appid};
  std::shared_ptr<ImAppInterfaceImpl> object(NewObject(appid), std::move(deleter));
  table.entries[appid].object = object;
  std::get_deleter<DeleteObject>(object)->entered = true;
  return object;
}

// Whether `held` is the last hold of `appid`'s object. Then the table hands the object out no
// more, and a hold of the id waits for its deletion. Every hold is taken under the table's
// mutex, so the count cannot grow meanwhile.
bool LastHold(Table& table, const std::string& appid,
              const std::shared_ptr<ImAppInterfaceImpl>& held) ZARN_REQUIRES(table.mutex) {
  if (held.use_count() != 1) return false;
  const auto it = table.entries.find(appid);
  if (it != table.entries.end()) it->second.object.reset();
  return true;
}

}  // namespace

ImAppInterfaceExport* ImAppRegistry::Create(const std::string& appid) {
  Table& table = GetTable();
  std::shared_ptr<ImAppInterfaceImpl> existing;
  ZarnLock lock(table.mutex);
  existing = LiveObject(table, lock, appid);
  if (existing != nullptr) {
    lock.Unlock();
    return NewObject(appid);
  }
  const std::shared_ptr<ImAppInterfaceImpl> object = MakeObject(table, appid);
  table.entries[appid].application = object;
  // Every object of the table is made by NewObject.
  return static_cast<ImAppInterfaceExport*>(object.get());
}

ImAppInterfaceExport* ImAppRegistry::Get(const std::string& appid) {
  Table& table = GetTable();
  std::shared_ptr<ImAppInterfaceImpl> object;
  ZarnLock lock(table.mutex);
  object = LiveObject(table, lock, appid);
  if (object == nullptr) object = MakeObject(table, appid);
  std::shared_ptr<ImAppInterfaceImpl>& application = table.entries[appid].application;
  if (application == nullptr) application = object;
  return static_cast<ImAppInterfaceExport*>(object.get());
}

void ImAppRegistry::Destroy(const std::string& appid) {
  Table& table = GetTable();
  std::shared_ptr<ImAppInterfaceImpl> held;
  bool last = false;
  {
    ZarnLock lock(table.mutex);
    const auto it = table.entries.find(appid);
    if (it == table.entries.end() || it->second.application == nullptr) return;
    held = std::move(it->second.application);
    last = LastHold(table, appid, held);
  }
  LetGo(std::move(held), last, nullptr);
}

std::shared_ptr<ImAppInterfaceExport> ImAppRegistry::Acquire(const std::string& appid) {
  Table& table = GetTable();
  ZarnLock lock(table.mutex);
  std::shared_ptr<ImAppInterfaceImpl> object = LiveObject(table, lock, appid);
  if (object == nullptr) object = MakeObject(table, appid);
  return std::static_pointer_cast<ImAppInterfaceExport>(std::move(object));
}

void ImAppRegistry::Release(const std::string& appid, std::shared_ptr<ImAppInterfaceImpl>&& held,
                            const void* registrant) {
  Table& table = GetTable();
  bool last = false;
  {
    ZarnLock lock(table.mutex);
    last = LastHold(table, appid, held);
  }
  LetGo(std::move(held), last, registrant);
}

void ImAppRegistry::LetGo(std::shared_ptr<ImAppInterfaceImpl>&& held, bool last,
                          const void* registrant) {
  // Another holder keeps the object: the holder's callbacks go, while its hold keeps the object
  // alive. Removing one waits for a report running to it, which may take or let go of a hold,
  // so the table's mutex is not held meanwhile.
  if (!last) held->RemoveRegistrations(registrant);
  // The last holder's hold deletes the object, which stops it, waits for a running report
  // through its work gate and forgets every callback, so a report that the stop interrupted ends
  // as under `Uninit`. A hold of this id meanwhile waits; other ids go on.
  held.reset();
}

// Null when the object cannot be made.
extern "C" ZarnImAppInterface* CreateImAppInterface(const std::string& appid) {
  return zarn_export(VEXO_TAG, "CreateImAppInterface",
                     [&]() -> ZarnImAppInterface* { return ImAppRegistry::Create(appid); });
}

extern "C" ZarnImAppInterface* GetImAppInterface(const std::string& appid) {
  return zarn_export(VEXO_TAG, "GetImAppInterface",
                     [&]() -> ZarnImAppInterface* { return ImAppRegistry::Get(appid); });
}

extern "C" void DestroyImAppInterface(const std::string& appid) {
  zarn_export(VEXO_TAG, "DestroyImAppInterface", [&] { ImAppRegistry::Destroy(appid); });
}
