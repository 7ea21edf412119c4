#include "common/zarn_keep_loaded.h"

#include <dlfcn.h>

#include <mutex>

#include "zarndev/qorv/block_pool.h"

void ZarnKeepLoaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&ZarnKeepLoaded), &self) == 0 ||
        self.dli_fname == nullptr) {
      return;
    }
    // Marks the object already loaded as one that dlclose leaves in place, under a reference
    // that is never given back. Linked into a program, it names the program, which stays anyway.
    if (::dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr) {
      qorv::pools_stay_loaded();
    }
  });
}
