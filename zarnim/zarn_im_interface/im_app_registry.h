#ifndef ZARNIM_ZARN_IM_INTERFACE_IM_APP_REGISTRY_H_
#define ZARNIM_ZARN_IM_INTERFACE_IM_APP_REGISTRY_H_

#include <memory>
#include <string>

#include "zarndev/qorv/zarn_log.h"
#include "zarnim/zarn_im_interface/im_app_interface_export.h"

// The core object of each application id and its holders: the application (from the
// `GetImAppInterface`, or the `CreateImAppInterface` that registered the object, to
// `DestroyImAppInterface`) and each live facade of the id. Every holder reaches the same object;
// a holder that lets go takes its callback registrations along, and the last one stops and
// deletes the object. A hold of an id whose object is being deleted waits for the end of it.
// Each holder owns the object through std::shared_ptr (the application's hold sits in the
// table), and the table sees it through std::weak_ptr; the last one to let go deletes it.
// Any thread; one process-wide mutex guards the table and is never held while an object stops
// or a callback is removed, both of which wait for running reports.
class ImAppRegistry {
 public:
  // A new object for `appid`, held by the application, when the id has none; otherwise a new,
  // unregistered one that the caller deletes.
  static ImAppInterfaceExport* Create(const std::string& appid);
  // The object of `appid` (made when the id has none), held by the application from now on.
  static ImAppInterfaceExport* Get(const std::string& appid);
  // The application lets go of the object of `appid`; nothing when it holds none.
  static void Destroy(const std::string& appid);

  // A new facade `Impl` for `appid` when the application's `version` is the `needed` one;
  // otherwise null, and no object is made. The refusal is the factory's own line: it names the
  // factory that calls this and its source file.
  template <class Impl>
  static Impl* CreateFacade(const std::string& appid, long long version, long long needed,
                            const char* function = __builtin_FUNCTION(),
                            const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (version != needed) {
      VEXO_LOG_PREFIXED_AS(4, function, file, line, "",
                           "Version is not right: %_ is given, but we need %_", version, needed);
      return nullptr;
    }
    return new Impl(appid);
  }
  // The object of `appid` (made when the id has none), held by one more facade.
  static std::shared_ptr<ImAppInterfaceExport> Acquire(const std::string& appid);
  // One facade lets go of `held`, its hold of the object of `appid`; `registrant` is the one its
  // callbacks were registered under.
  static void Release(const std::string& appid, std::shared_ptr<ImAppInterfaceImpl>&& held,
                      const void* registrant);

 private:
  // Lets go of the hold `held`, `last` when no other holder has the object: the holder's
  // registrations under `registrant` (null for the application's own) go first unless the
  // object goes with them.
  static void LetGo(std::shared_ptr<ImAppInterfaceImpl>&& held, bool last, const void* registrant);
};

#endif  // ZARNIM_ZARN_IM_INTERFACE_IM_APP_REGISTRY_H_
