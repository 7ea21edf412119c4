#ifndef ZARNDEV_QORV_ANY_H_
#define ZARNDEV_QORV_ANY_H_

#include <array>
#include <cstddef>
#include <cstdio>
#include <memory>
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
  virtual placeholder* clone() const = 0;
  // Ends the holder's use by one value: deletes it, except the shared empty tuple.
  virtual void release() { delete this; }
  virtual const std::type_info& type() const = 0;
  virtual std::size_t tuple_size() const = 0;
  // `i` is below `tuple_size()`; callers check that first.
  virtual const std::type_info& tuple_type(std::size_t i) const = 0;
  virtual void* tuple_element(std::size_t i) const = 0;
};

// Holds one tuple: a value (std::tuple<E...>, also when made from a constant reference) or a
// tuple of references (std::tuple<E&...>), whose elements are the referred objects. The element
// tables are filled at construction so that a look-up by index is one array read.
template <typename T>
class holder : public placeholder {
 public:
  static constexpr std::size_t kSize = std::tuple_size<T>::value;

  template <typename U>
  explicit holder(U&& value) : held(std::forward<U>(value)) {
    fill(std::make_index_sequence<kSize>());
  }

  placeholder* clone() const override { return new holder(held); }
  const std::type_info& type() const override { return typeid(T); }
  std::size_t tuple_size() const override { return kSize; }
  const std::type_info& tuple_type(std::size_t i) const override {
    if constexpr (kSize == 0) {
      return typeid(void);
    } else {
      return *types[i];
    }
  }
  void* tuple_element(std::size_t i) const override {
    if constexpr (kSize == 0) {
      return nullptr;
    } else {
      return elements[i];
    }
  }

  T held;
  std::array<const std::type_info*, kSize> types{};
  std::array<void*, kSize> elements{};

 private:
  template <std::size_t... I>
  void fill(std::index_sequence<I...>) {
    // typeid drops references and top-level const: std::tuple<int&> lists `int`, and a
    // reference element's address is that of the referred object.
    types = {{&typeid(std::tuple_element_t<I, T>)...}};
    elements = {
        {const_cast<void*>(static_cast<const void*>(std::addressof(std::get<I>(held))))...}};
  }
};

// The one std::tuple<> that every value holding nothing shares (a continuation without a result
// hands one on per call): immutable, never deleted, and its clone is itself. Each shared object
// that expands this may have its own, so values tell it apart by `release`, not by address.
class empty_tuple_holder final : public holder<std::tuple<>> {
 public:
  static empty_tuple_holder* get() {
    static empty_tuple_holder* const shared = new empty_tuple_holder;
    return shared;
  }
  placeholder* clone() const override { return const_cast<empty_tuple_holder*>(this); }
  void release() override {}

 private:
  empty_tuple_holder() : holder<std::tuple<>>(std::tuple<>()) {}
};

template <typename T>
struct is_tuple : std::false_type {};
template <typename... E>
struct is_tuple<std::tuple<E...>> : std::true_type {};

}  // namespace detail

// The container in which promises move their values: always a std::tuple, owned through one
// heap holder (the empty tuple's is shared by all). Not synchronised: a promise guards its value
// with the promise's own mutex.
class any {
 public:
  any() = default;

  template <typename T, typename = std::enable_if_t<detail::is_tuple<std::decay_t<T>>::value>>
  any(T&& value)  // NOLINT(google-explicit-constructor): values convert the way tuples do
      : content_(make_holder(std::forward<T>(value))) {}

  any(const any& other) : content_(other.content_ ? other.content_->clone() : nullptr) {}
  any(any&& other) noexcept : content_(std::exchange(other.content_, nullptr)) {}
  ~any() {
    if (content_ != nullptr) content_->release();
  }

  // The new value is installed before the old one is destroyed, so a destructor that looks at
  // this object again finds a consistent value.
  template <typename T, typename = std::enable_if_t<detail::is_tuple<std::decay_t<T>>::value>>
  any& operator=(T&& value) {
    return replace(make_holder(std::forward<T>(value)));
  }
  any& operator=(const any& other) {
    return replace(other.content_ ? other.content_->clone() : nullptr);
  }
  any& operator=(any&& other) noexcept { return replace(std::exchange(other.content_, nullptr)); }

  bool empty() const { return content_ == nullptr; }
  const std::type_info& type() const { return content_ ? content_->type() : typeid(void); }
  // Only for a value that is not empty.
  std::size_t tuple_size() const { return content_->tuple_size(); }
  const std::type_info& tuple_type(std::size_t i) const { return content_->tuple_type(i); }
  void* tuple_element(std::size_t i) const { return content_->tuple_element(i); }

 private:
  template <typename T>
  friend T* any_cast(any* value);

  template <typename T>
  static detail::placeholder* make_holder(T&& value) {
    if constexpr (std::is_same<std::decay_t<T>, std::tuple<>>::value) {
      return detail::empty_tuple_holder::get();
    } else {
      return new detail::holder<std::decay_t<T>>(std::forward<T>(value));
    }
  }

  any& replace(detail::placeholder* content) {
    detail::placeholder* old = std::exchange(content_, content);
    if (old != nullptr) old->release();
    return *this;
  }

  detail::placeholder* content_ = nullptr;
};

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
