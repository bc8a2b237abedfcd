/*
 * Commands pass through a mutex-guarded deque that the sending and receiving ends share; a sender
 * count and a receiver flag beside it tell each end when the other is gone. The clock looks at a
 * process-wide override before the steady clock, and the wake request measures its back-off and
 * give-up on that clock. A wake sends one command and then polls the shared atomics, so the
 * receiving thread answers through those, not through the channel.
 */
#include "sound/audio_shared.h"

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <thread>

#include "saturate.hpp"

namespace {

// NaN while no ManualClock exists.
std::atomic<double> g_manual_ms{std::numeric_limits<double>::quiet_NaN()};
// Never reset, so the count runs on from one ManualClock to the next; compare it with an earlier
// reading.
std::atomic<uint64_t> g_manual_reads{0};

constexpr int64_t kWakeGiveUpSeconds = 4;

}  // namespace

double millis_since_start() {
  // A function-local static is initialised exactly once even when several
  // threads make the first call together.
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // The zero point is fixed by now, even when this call returns the manual value.
  const double manual = g_manual_ms.load();
  if (!std::isnan(manual)) {
    g_manual_reads.fetch_add(1);
    return manual;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0.0;
  // Whole seconds and the remainder are converted apart: 1.5 s becomes 1 + 500000000 / 1e9, then
  // 1500 ms.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) *
         1000.0;
}

std::string rate_text(double rate) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, rate).ptr;
  return std::string(text, end);
}

ManualClock::ManualClock(double now_ms) { g_manual_ms.store(now_ms); }

ManualClock::~ManualClock() { g_manual_ms.store(std::numeric_limits<double>::quiet_NaN()); }

void ManualClock::set(double now_ms) { g_manual_ms.store(now_ms); }

void ManualClock::advance(double ms) { g_manual_ms.fetch_add(ms); }

uint64_t ManualClock::reads() const { return g_manual_reads.load(); }

// The mutex guards the queue, the count and the flag; shared ownership keeps the record alive
// until both ends have let go.
struct AudioChannel {
  std::mutex mutex;
  std::condition_variable changed;  // a command arrived or the last sender left
  std::deque<AudioCommand> queue;
  int64_t senders = 0;
  bool receiver_alive = true;
};

AudioSender::AudioSender(std::shared_ptr<AudioChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex);
  ++channel_->senders;
}

// A copy of a moved-from sender has no channel and counts nowhere.
AudioSender::AudioSender(const AudioSender &other) : channel_(other.channel_) {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  ++channel_->senders;
}

// The count moves along with the pointer, so no lock is needed; the emptied source subtracts
// nothing when destroyed.
AudioSender::AudioSender(AudioSender &&other) noexcept : channel_(std::move(other.channel_)) {}

AudioSender &AudioSender::operator=(AudioSender other) noexcept {
  // The parameter leaves with the old channel, and its destructor counts that one down.
  std::swap(channel_, other.channel_);
  return *this;
}

AudioSender::~AudioSender() {
  if (!channel_) return;
  bool last = false;
  {
    std::lock_guard lock(channel_->mutex);
    last = --channel_->senders == 0;
  }
  // Without this a waiting receiver would sleep on to its deadline before it saw the closure.
  if (last) channel_->changed.notify_all();
}

void AudioSender::send(AudioCommand command) const {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->receiver_alive) return;
    channel_->queue.push_back(command);
  }
  channel_->changed.notify_one();
}

AudioReceiver::AudioReceiver(std::shared_ptr<AudioChannel> channel)
    : channel_(std::move(channel)) {}

AudioReceiver::AudioReceiver(AudioReceiver &&other) noexcept
    : channel_(std::move(other.channel_)) {}

AudioReceiver::~AudioReceiver() {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  // Set under the lock that send checks it under, so nothing can be queued after the clear.
  channel_->receiver_alive = false;
  channel_->queue.clear();
}

std::expected<AudioCommand, ReceiveFailure> AudioReceiver::receive_until(
    std::chrono::steady_clock::time_point deadline) {
  if (!channel_) return std::unexpected(ReceiveFailure::Closed);
  AudioChannel &channel = *channel_;
  std::unique_lock lock(channel.mutex);
  // The predicate is tested before sleeping, so a deadline already past still yields a queued
  // command.
  channel.changed.wait_until(lock, deadline,
                             [&] { return !channel.queue.empty() || channel.senders == 0; });
  if (!channel.queue.empty()) {
    const AudioCommand command = channel.queue.front();
    channel.queue.pop_front();
    return command;
  }
  if (channel.senders == 0) return std::unexpected(ReceiveFailure::Closed);
  return std::unexpected(ReceiveFailure::Timeout);
}

AudioSetup create_audio() {
  auto channel = std::make_shared<AudioChannel>();
  return AudioSetup{AudioHandle{AudioSender(channel), std::make_shared<AudioShared>()},
                    AudioReceiver(channel)};
}

void store_audio_settings(AudioShared &shared, int32_t bpm, double volume) {
  shared.bpm.set(static_cast<double>(bpm));
  // A volume of 0.8 gives a gain of 0.64.
  shared.gain.set(static_cast<float>(volume * volume));
}

void wake_engine(const AudioHandle &handle) {
  AudioShared &shared = *handle.shared;
  if (shared.stream_running.load()) return;
  if (millis_since_start() - shared.last_failed_start_ms.load() < kStartBackoffMs) return;
  // Read before sending: a quick answer would otherwise be included in this value, and the loop
  // would wait for another.
  const uint64_t handled = shared.wakes_handled.load();
  handle.sender.send(AudioCommand::Wake);
  // The give-up reads the program's clock too, so that tests can drive it.
  const double t0 = millis_since_start();
  for (;;) {
    if (shared.stream_running.load()) return;
    // Any outcome counts, a failed start included: the supervisor has answered.
    if (shared.wakes_handled.load() != handled) return;
    // Truncation makes 3999 ms count as 3, which keeps waiting, and 4000 ms as 4, which gives up.
    if (sat::trunc<int64_t>((millis_since_start() - t0) / 1000.0) >= kWakeGiveUpSeconds) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
