// Ties a value to the thread that created it: every use checks the thread, and a drop on another
// thread (by the garbage collector) moves the value to the orphan list for its owner to destroy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "engine-py/src/error.h"

namespace engine_py {

// A process-unique thread identity, never reused after its thread ends.
using ThreadId = uint64_t;
ThreadId current_thread_id() noexcept;

// A type-erased value awaiting destruction on its owner thread.
class Orphan {
 public:
  template <typename T>
  explicit Orphan(std::unique_ptr<T> value)
      : value_(value.release(), [](void* p) { delete static_cast<T*>(p); }) {}

 private:
  std::unique_ptr<void, void (*)(void*)> value_;
};

void push_orphan(ThreadId owner, Orphan orphan);
// Destroys, in drop order, the orphans that belong to the calling thread.
void reclaim_orphans();

[[noreturn]] void wrong_thread(const char* type_path);

// T names itself for messages through `static constexpr const char* kTypePath`.
template <typename T>
class ThreadBound {
 public:
  template <typename... A>
  explicit ThreadBound(A&&... args)
      : owner_(current_thread_id()), value_(std::make_unique<T>(std::forward<A>(args)...)) {}
  ThreadBound(const ThreadBound&) = delete;
  ThreadBound& operator=(const ThreadBound&) = delete;
  ~ThreadBound() {
    if (value_ && !on_owner_thread()) push_orphan(owner_, Orphan(std::move(value_)));
  }

  bool on_owner_thread() const noexcept { return current_thread_id() == owner_; }
  void check() const {
    if (!on_owner_thread()) wrong_thread(T::kTypePath);
  }
  T& get() {
    check();
    return *value_;
  }
  const T& get() const {
    check();
    return *value_;
  }
  ThreadId owner() const { return owner_; }

 private:
  ThreadId owner_;
  std::unique_ptr<T> value_;
};

}  // namespace engine_py
