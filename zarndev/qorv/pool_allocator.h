#ifndef ZARNDEV_QORV_POOL_ALLOCATOR_H_
#define ZARNDEV_QORV_POOL_ALLOCATOR_H_

#include <cstddef>
#include <new>

#include "zarndev/qorv/block_pool.h"

namespace qorv {

// The allocator that `std::allocate_shared` is given for objects made and freed at a high rate:
// the object and its shared pointer's counts go together in one block of `block_pool<Size>` (the
// shared pointer asks for one object of its own control block type, which must fit). Objects of
// several types that fit share the pool, and with it each thread's cache of blocks. Stateless:
// all instances of one pool are equal and any thread may use them.
template <typename T, std::size_t Size>
class pool_allocator {
 public:
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = pool_allocator<U, Size>;
  };

  pool_allocator() noexcept = default;
  template <typename U>
  pool_allocator(const pool_allocator<U, Size>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) {
    if (n != 1) throw std::bad_array_new_length();
    return static_cast<T*>(pool::allocate());
  }
  void deallocate(T* object, std::size_t) noexcept { pool::deallocate(object); }

 private:
  static_assert(sizeof(T) <= Size, "the object fits the pool's blocks");
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                "a pooled block is aligned as operator new aligns");
  using pool = block_pool<Size>;
};

template <typename T, typename U, std::size_t Size>
bool operator==(const pool_allocator<T, Size>&, const pool_allocator<U, Size>&) noexcept {
  return true;
}
template <typename T, typename U, std::size_t Size>
bool operator!=(const pool_allocator<T, Size>&, const pool_allocator<U, Size>&) noexcept {
  return false;
}

}  // namespace qorv

#endif  // ZARNDEV_QORV_POOL_ALLOCATOR_H_
