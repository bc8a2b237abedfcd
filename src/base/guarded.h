// A value shared between threads, read and replaced whole under a lock.
#pragma once

#include <mutex>
#include <utility>

// A value that is only read and replaced whole, each access under its own lock.
template <class T>
class Guarded {
 public:
  explicit Guarded(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // What f makes of the value, read under the lock without a copy.
  template <class F>
  auto with(F &&f) const {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

  // The replaced value is freed after the lock is released.
  void set(T value) {
    std::lock_guard lock(mutex_);
    std::swap(value_, value);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};
