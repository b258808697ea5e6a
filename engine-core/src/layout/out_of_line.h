// A value kept out of line: absent, and costing a null pointer, until it is first changed. Read
// through `*` and `->`, which give the default value while it is absent; `edit` gives the value
// to change. Copies are deep, so it behaves as the plain value would.
#pragma once

#include <concepts>
#include <memory>
#include <utility>

namespace engine_core::layout {

namespace detail {

// An owning pointer whose copies copy what it points to.
template <typename T>
struct DeepPtr {
  std::unique_ptr<T> ptr;

  DeepPtr() = default;
  DeepPtr(const DeepPtr& other) : ptr(other.ptr ? std::make_unique<T>(*other.ptr) : nullptr) {}
  DeepPtr& operator=(const DeepPtr& other) {
    if (this != &other) ptr = other.ptr ? std::make_unique<T>(*other.ptr) : nullptr;
    return *this;
  }
  DeepPtr(DeepPtr&&) noexcept = default;
  DeepPtr& operator=(DeepPtr&&) noexcept = default;
};

}  // namespace detail

template <typename T>
class OutOfLine {
 public:
  OutOfLine& operator=(T value) {
    edit() = std::move(value);
    return *this;
  }

  const T& operator*() const { return value_.ptr ? *value_.ptr : defaults(); }
  const T* operator->() const { return &**this; }
  // Whether the value was ever changed (it may still equal the default).
  bool present() const { return value_.ptr != nullptr; }
  T& edit() {
    if (!value_.ptr) value_.ptr = std::make_unique<T>();
    return *value_.ptr;
  }

  friend bool operator==(const OutOfLine& a,
                         const OutOfLine& b) requires std::equality_comparable<T> {
    return *a == *b;
  }

 private:
  static const T& defaults() {
    static const T kDefaults{};
    return kDefaults;
  }
  detail::DeepPtr<T> value_;
};

// An optional value kept out of line: a null pointer while it is empty. Reads as
// `std::optional` does; copies are deep.
template <typename T>
class OptionalOutOfLine {
 public:
  bool has_value() const { return value_.ptr != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *value_.ptr; }
  const T& operator*() const { return *value_.ptr; }
  T* operator->() { return value_.ptr.get(); }
  const T* operator->() const { return value_.ptr.get(); }
  template <typename... A>
  T& emplace(A&&... args) {
    value_.ptr = std::make_unique<T>(std::forward<A>(args)...);
    return *value_.ptr;
  }
  void reset() { value_.ptr.reset(); }

 private:
  detail::DeepPtr<T> value_;
};

}  // namespace engine_core::layout
