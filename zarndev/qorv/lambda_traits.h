#ifndef ZARNDEV_QORV_LAMBDA_TRAITS_H_
#define ZARNDEV_QORV_LAMBDA_TRAITS_H_

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <typeinfo>

namespace qorv {

// What the promise library needs to know of a continuation (a lambda or another object with
// one call operator): its result type, its parameter count and its parameter types with
// references and const removed. Compile-time only.
template <typename T, typename D = std::decay_t<T>>
struct lambda_traits : lambda_traits<decltype(&D::operator())> {};

template <typename C, typename R, typename... A, typename D>
struct lambda_traits<R (C::*)(A...) const, D> {
  using ret_type = R;
  using args_tuple = std::tuple<std::decay_t<A>...>;
  static constexpr std::size_t arity = sizeof...(A);

  // Parameter i (below `arity`) with references and const removed.
  static const std::type_info& arg_type(std::size_t i) {
    static const std::type_info* const kTypes[] = {&typeid(std::decay_t<A>)..., &typeid(void)};
    return *kTypes[i];
  }
};

// A `mutable` lambda.
template <typename C, typename R, typename... A, typename D>
struct lambda_traits<R (C::*)(A...), D> : lambda_traits<R (C::*)(A...) const, D> {};

}  // namespace qorv

#endif  // ZARNDEV_QORV_LAMBDA_TRAITS_H_
