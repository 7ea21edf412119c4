#ifndef ZARNDEV_QORV_ANY_H_
#define ZARNDEV_QORV_ANY_H_

#include <array>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace qorv {

namespace detail {

// The type-erased side of one held tuple: its type, its element types and element addresses,
// answered at run time. Built once and not changed afterwards; not synchronised.
class placeholder {
 public:
  virtual ~placeholder() = default;
  // A copy, built in `storage` (room for `any::kInlineSize` bytes) when it fits there, else on
  // the heap.
  virtual placeholder* clone(void* storage) const = 0;
  // Only for a holder that lives in an `any`'s own storage: moves it into `storage`.
  virtual placeholder* move_to(void* storage) noexcept = 0;
  virtual const std::type_info& type() const = 0;
  virtual std::size_t tuple_size() const = 0;
  // `i` is below `tuple_size()`; callers check that first.
  virtual const std::type_info& tuple_type(std::size_t i) const = 0;
  virtual void* tuple_element(std::size_t i) const = 0;
};

// Holds one tuple: a value (std::tuple<E...>, also when made from a constant reference) or a
// tuple of references (std::tuple<E&...>), whose elements are the referred objects. The element
// types and accessors are tables shared by every holder of T, so that a look-up by index is one
// array read and a holder stays small enough to live inside the value that owns it.
template <typename T>
class holder : public placeholder {
 public:
  static constexpr std::size_t kSize = std::tuple_size<T>::value;

  template <typename U>
  explicit holder(U&& value) : held(std::forward<U>(value)) {}

  // Built inside an `any` only when moving it can neither throw nor outgrow the storage: a move
  // of the value then never allocates or fails.
  static constexpr bool fits(std::size_t room) {
    return sizeof(holder) <= room && alignof(holder) <= alignof(std::max_align_t) &&
           std::is_nothrow_move_constructible<T>::value;
  }

  template <std::size_t Room, typename U>
  static placeholder* make(void* storage, U&& value) {
    if constexpr (fits(Room)) {
      return ::new (storage) holder(std::forward<U>(value));
    } else {
      return new holder(std::forward<U>(value));
    }
  }

  placeholder* clone(void* storage) const override;
  placeholder* move_to(void* storage) noexcept override {
    if constexpr (std::is_nothrow_move_constructible<T>::value) {
      return ::new (storage) holder(std::move(held));
    } else {
      // Never reached: such a holder lives on the heap, and its owner moves the pointer.
      std::terminate();
    }
  }
  const std::type_info& type() const override { return typeid(T); }
  std::size_t tuple_size() const override { return kSize; }
  const std::type_info& tuple_type(std::size_t i) const override {
    if constexpr (kSize == 0) {
      return typeid(void);
    } else {
      return *kTypes[i];
    }
  }
  void* tuple_element(std::size_t i) const override {
    if constexpr (kSize == 0) {
      return nullptr;
    } else {
      return kElements[i](const_cast<T&>(held));
    }
  }

  T held;

 private:
  // typeid drops references and top-level const: std::tuple<int&> lists `int`, and a reference
  // element's address is that of the referred object.
  template <std::size_t I>
  static void* element(T& tuple) {
    return const_cast<void*>(static_cast<const void*>(std::addressof(std::get<I>(tuple))));
  }
  template <std::size_t... I>
  static constexpr std::array<const std::type_info*, kSize> types(std::index_sequence<I...>) {
    return {{&typeid(std::tuple_element_t<I, T>)...}};
  }
  template <std::size_t... I>
  static constexpr std::array<void* (*)(T&), kSize> elements(std::index_sequence<I...>) {
    return {{&element<I>...}};
  }

  static constexpr std::array<const std::type_info*, kSize> kTypes =
      types(std::make_index_sequence<kSize>());
  static constexpr std::array<void* (*)(T&), kSize> kElements =
      elements(std::make_index_sequence<kSize>());
};

template <typename T>
struct is_tuple : std::false_type {};
template <typename... E>
struct is_tuple<std::tuple<E...>> : std::true_type {};

}  // namespace detail

// The container in which promises move their values: always a std::tuple. A small tuple that
// moves without throwing (the usual promise value: a few numbers, a string, a shared reference)
// lives in the value's own storage, so that handing a value along a chain allocates nothing; a
// larger one is owned through one heap holder. Not synchronised: a promise guards its value with
// the promise's own mutex.
class any {
 public:
  // Room for the holder of a tuple of about five pointers.
  static constexpr std::size_t kInlineSize = 48;

  any() = default;

  template <typename T, typename = std::enable_if_t<detail::is_tuple<std::decay_t<T>>::value>>
  any(T&& value)  // NOLINT(google-explicit-constructor): values convert the way tuples do
      : content_(detail::holder<std::decay_t<T>>::template make<kInlineSize>(
            storage_, std::forward<T>(value))) {}

  any(const any& other) : content_(other.content_ ? other.content_->clone(storage_) : nullptr) {}
  any(any&& other) noexcept { take(other); }
  ~any() { destroy(content_); }

  // The new value is installed before the old one is destroyed, so a destructor that looks at
  // this object again finds a consistent value. An empty value (a pending promise's) has
  // nothing to keep consistent: the tuple is built in its place, and a failure leaves it empty.
  template <typename T, typename = std::enable_if_t<detail::is_tuple<std::decay_t<T>>::value>>
  any& operator=(T&& value) {
    if (content_ == nullptr) {
      content_ = detail::holder<std::decay_t<T>>::template make<kInlineSize>(
          storage_, std::forward<T>(value));
      return *this;
    }
    return *this = any(std::forward<T>(value));
  }
  any& operator=(const any& other) {
    if (this != &other) *this = any(other);
    return *this;
  }
  any& operator=(any&& other) noexcept {
    if (this != &other) {
      any old(std::move(*this));
      take(other);
    }
    return *this;
  }

  bool empty() const { return content_ == nullptr; }
  const std::type_info& type() const { return content_ ? content_->type() : typeid(void); }
  // Only for a value that is not empty.
  std::size_t tuple_size() const { return content_->tuple_size(); }
  const std::type_info& tuple_type(std::size_t i) const { return content_->tuple_type(i); }
  void* tuple_element(std::size_t i) const { return content_->tuple_element(i); }

 private:
  template <typename T>
  friend T* any_cast(any* value);

  bool is_inline(const detail::placeholder* content) const {
    return static_cast<const void*>(content) == static_cast<const void*>(storage_);
  }

  // Takes `other`'s value into this empty one. `other` is empty before its moved-from holder is
  // destroyed, so that destructor finds a consistent value there too.
  void take(any& other) noexcept {
    detail::placeholder* content = std::exchange(other.content_, nullptr);
    if (content == nullptr || !other.is_inline(content)) {
      content_ = content;
      return;
    }
    content_ = content->move_to(storage_);
    content->~placeholder();
  }

  void destroy(detail::placeholder* content) noexcept {
    if (content == nullptr) return;
    if (is_inline(content)) {
      content->~placeholder();
    } else {
      delete content;
    }
  }

  alignas(std::max_align_t) unsigned char storage_[kInlineSize];
  detail::placeholder* content_ = nullptr;
};

namespace detail {

template <typename T>
placeholder* holder<T>::clone(void* storage) const {
  return make<any::kInlineSize>(storage, held);
}

}  // namespace detail

// The held tuple when `value` holds exactly a T (std::type_info equality, so types with external
// names match across shared objects); null for a null `value`. A miss writes one diagnostic line
// to standard output and gives null.
template <typename T>
T* any_cast(any* value) {
  if (value == nullptr) return nullptr;
  const std::type_info& held = value->type();
  if (held == typeid(T)) return &static_cast<detail::holder<T>*>(value->content_)->held;
  std::printf("any_cast from %s to %s\n", held.name(), typeid(T).name());
  return nullptr;
}

}  // namespace qorv

#endif  // ZARNDEV_QORV_ANY_H_
