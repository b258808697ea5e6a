// A value kept out of line: absent, and costing a null pointer, until it is first changed. Read
// through `*` and `->`, which give the default value while it is absent; `edit` gives the value
// to change. Copies are deep, so it behaves as the plain value would.
#pragma once

#include <concepts>
#include <memory>
#include <utility>

namespace engine_core::layout {

template <typename T>
class OutOfLine {
 public:
  OutOfLine() = default;
  OutOfLine(const OutOfLine& other)
      : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  OutOfLine& operator=(const OutOfLine& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  OutOfLine(OutOfLine&&) noexcept = default;
  OutOfLine& operator=(OutOfLine&&) noexcept = default;
  OutOfLine& operator=(T value) {
    edit() = std::move(value);
    return *this;
  }

  const T& operator*() const { return value_ ? *value_ : defaults(); }
  const T* operator->() const { return &**this; }
  // Whether the value was ever changed (it may still equal the default).
  bool present() const { return value_ != nullptr; }
  T& edit() {
    if (!value_) value_ = std::make_unique<T>();
    return *value_;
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
  std::unique_ptr<T> value_;
};

// An optional value kept out of line: a null pointer while it is empty. Reads as
// `std::optional` does; copies are deep.
template <typename T>
class OptionalOutOfLine {
 public:
  OptionalOutOfLine() = default;
  OptionalOutOfLine(const OptionalOutOfLine& other)
      : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  OptionalOutOfLine& operator=(const OptionalOutOfLine& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  OptionalOutOfLine(OptionalOutOfLine&&) noexcept = default;
  OptionalOutOfLine& operator=(OptionalOutOfLine&&) noexcept = default;

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }
  template <typename... A>
  T& emplace(A&&... args) {
    value_ = std::make_unique<T>(std::forward<A>(args)...);
    return *value_;
  }
  void reset() { value_.reset(); }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace engine_core::layout
