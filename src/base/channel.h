// A first-in first-out queue between threads with any number of senders and
// receivers. The ends count themselves: copies are more ends, a moved-from
// end counts no more, and a destroyed end is gone. Once every receiver is
// gone, sends fail and what was queued is freed at once; once every sender
// is gone, receivers get what is left and then learn that nothing more will
// come. So a thread that leaves by any path, ending its ends with it, can
// never leave another blocked for good.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/panic.h"

namespace channel_detail {

template <class T>
struct State {
  explicit State(size_t capacity) : capacity(capacity) {}

  const size_t capacity;
  std::mutex mutex;
  std::condition_variable room;     // a sender may go on: a slot freed or no receiver left
  std::condition_variable arrived;  // a receiver may go on: a message or no sender left
  std::deque<T> queue;
  size_t senders = 1;
  size_t receivers = 1;
};

}  // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender &other) : state_(other.state_) {
    if (!state_) return;
    const std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender &&other) noexcept : state_(std::move(other.state_)) {}
  Sender &operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    const std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->arrived.notify_all();
  }

  // Queues the value, waiting while a bounded channel is full. False when
  // every receiver is gone (before or during the wait): the value is dropped.
  bool send(T value) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    state_->room.wait(lock, [&] { return state_->receivers == 0 || state_->queue.size() < state_->capacity; });
    if (state_->receivers == 0) return false;
    state_->queue.push_back(std::move(value));
    state_->arrived.notify_one();
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity);
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver &other) : state_(other.state_) {
    if (!state_) return;
    const std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  Receiver(Receiver &&other) noexcept : state_(std::move(other.state_)) {}
  Receiver &operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      const std::lock_guard lock(state_->mutex);
      if (--state_->receivers != 0) return;
      dropped.swap(state_->queue);
      state_->room.notify_all();
    }
    // `dropped` ends here, outside the lock: a message's destructor may
    // itself take a while or touch another channel.
  }

  // The oldest message, waiting while none is queued; nothing once the
  // queue is empty and every sender is gone.
  std::optional<T> receive() const {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->arrived.wait(lock, [&] { return state_->senders == 0 || !state_->queue.empty(); });
    return take(lock);
  }

  // The oldest message if one is queued, without waiting.
  std::optional<T> try_receive() const {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    return take(lock);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity);
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  std::optional<T> take(std::unique_lock<std::mutex> &lock) const {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> message(std::move(state_->queue.front()));
    state_->queue.pop_front();
    lock.unlock();
    state_->room.notify_one();
    return message;
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

inline constexpr size_t kUnboundedChannel = std::numeric_limits<size_t>::max();

// One sender and one receiver of a new channel that holds at most
// `capacity` messages (kUnboundedChannel: no limit). A capacity of 0 is a
// caller's fault: nothing could ever be sent.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  if (capacity == 0) internal_error("a channel without room");
  auto state = std::make_shared<channel_detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}
