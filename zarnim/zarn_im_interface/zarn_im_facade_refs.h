#ifndef ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_FACADE_REFS_H_
#define ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_FACADE_REFS_H_

#include <functional>
#include <string>

#include "common/zarn_log.h"
#include "zarnim/zarn_im_interface/zarn_im_app_interface.h"

// Counts the live facades of each application id, so that releasing one facade never frees the
// core object that another facade of the id still forwards to. Releasing a full facade
// unregisters (and so frees) the core object of its id as soon as no facade of the id is left;
// brief and voice-call facades alone leave it registered. Any thread; one process-wide mutex
// guards the counts and is held while a core object is looked up or destroyed.
class ZarnImFacadeRefs {
 public:
  // A new facade `Impl` for `appid` when the application's `version` is the `needed` one;
  // otherwise null, and no core object is made.
  template <class Impl>
  static Impl* Create(const std::string& appid, long long version, long long needed) {
    if (version != needed) {
      VEXO_LOG(4, "Version is not right: %_ is given, but we need %_", version, needed);
      return nullptr;
    }
    return new Impl(appid);
  }
  // The core object of `appid`, made on first use, counted for one more facade.
  static ImAppInterfaceImpl* Acquire(const std::string& appid);
  // One facade of `appid` less; `full` for a full facade. The last one destroys the core object
  // when a full facade was among those released; meanwhile a new facade of the same id waits
  // (so a report of that id must not make one), while other ids go on. `forget` removes the
  // facade's callbacks from the object when the object stays; one that is destroyed forgets
  // them itself after it has stopped, so that a report running meanwhile ends the operation
  // the way `Uninit` would.
  static void Release(const std::string& appid, bool full, const std::function<void()>& forget);
};

#endif  // ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_FACADE_REFS_H_
