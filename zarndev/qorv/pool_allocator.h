#ifndef ZARNDEV_QORV_POOL_ALLOCATOR_H_
#define ZARNDEV_QORV_POOL_ALLOCATOR_H_

#include <cstddef>
#include <new>

#include "qorv/block_pool.h"

namespace qorv {

// The allocator that `std::allocate_shared` is given for objects made and freed at a high rate:
// the object and its shared pointer's counts go together in one block of a `block_pool` (the
// shared pointer asks for one object of its own control block type). Stateless: all instances
// are equal and any thread may use them.
template <typename T>
class pool_allocator {
 public:
  using value_type = T;

  pool_allocator() noexcept = default;
  template <typename U>
  pool_allocator(const pool_allocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) {
    if (n != 1) throw std::bad_array_new_length();
    return static_cast<T*>(pool::allocate());
  }
  void deallocate(T* object, std::size_t) noexcept { pool::deallocate(object); }

 private:
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                "a pooled block is aligned as operator new aligns");
  using pool = block_pool<sizeof(T)>;
};

template <typename T, typename U>
bool operator==(const pool_allocator<T>&, const pool_allocator<U>&) noexcept {
  return true;
}
template <typename T, typename U>
bool operator!=(const pool_allocator<T>&, const pool_allocator<U>&) noexcept {
  return false;
}

}  // namespace qorv

#endif  // ZARNDEV_QORV_POOL_ALLOCATOR_H_
