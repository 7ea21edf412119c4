#ifndef ZARNDEV_QORV_POOLED_H_
#define ZARNDEV_QORV_POOLED_H_

#include <cstddef>
#include <new>
#include <type_traits>

#include "zarndev/qorv/block_pool.h"

namespace qorv {

// The base of a final class `Derived` whose objects are made with `new` and freed with `delete`
// at a high rate: they take their memory from `block_pool<Size>`, the pool of
// `pool_allocator<T, Size>`. A work item, which its looper deletes after the run, then costs no
// heap allocation. Stateless; any thread.
template <typename Derived, std::size_t Size>
class pooled {
 public:
  static void* operator new(std::size_t) {
    // Final, so that `new` asks for exactly this size.
    static_assert(std::is_final<Derived>::value && sizeof(Derived) <= Size,
                  "a pooled class is final and fits the pool's blocks");
    static_assert(alignof(Derived) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                  "a pooled block is aligned as operator new aligns");
    return block_pool<Size>::allocate();
  }
  static void operator delete(void* object) noexcept { block_pool<Size>::deallocate(object); }
};

}  // namespace qorv

#endif  // ZARNDEV_QORV_POOLED_H_
