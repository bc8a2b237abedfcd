// The audio side's shared state, the process-wide millisecond clock, the
// command channel to the "audio-control" thread and the wake request by which
// anything that needs sound makes sure an output stream runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "sound/piano_store.h"
#include "synth.h"

// Milliseconds on the monotonic clock since the first call in this process
// (from any thread). Every millisecond stamp of the program is on this clock.
double millis_since_start();

// While one exists, millis_since_start() returns its value instead of reading
// the monotonic clock, so tests can expire stamps and time-outs without
// waiting. Only one at a time; the program itself never makes one.
class ManualClock {
 public:
  explicit ManualClock(double now_ms);
  ~ManualClock();
  ManualClock(const ManualClock &) = delete;
  ManualClock &operator=(const ManualClock &) = delete;

  // now_ms must be finite.
  void set(double now_ms);
  void advance(double ms);
  // How many times millis_since_start() has returned this clock's value: a
  // test waits on it to know that a polling thread has seen a new value.
  uint64_t reads() const;
};

// A stamp that was never set; any "at least N ms ago" test takes it as long past.
inline constexpr double kNeverMs = -1e9;
// Sample rates closer than this are the same rate: an instance or a cache
// made for one serves the other.
inline constexpr double kSameRateHz = 0.5;

// A rate as its shortest decimal text that reads back the same ("48000").
std::string rate_text(double rate);
// After a failed start no stream is asked for (and none is tried) for this long.
inline constexpr double kStartBackoffMs = 2000.0;

// A note's engine slot, made once and shared read-only by the slots of every
// instance it goes into (sample_slot_share): the slot data outlives the cache
// and any instance while one of them still holds it.
struct PianoSlot {
  int32_t key = 0;
  std::shared_ptr<const SampleSlot> slot;  // freed with sample_slot_free
};

// The store's notes, each resampled to one rate and made a slot, in the
// store's order.
struct PianoCache {
  double rate = 0.0;  // Hz
  std::vector<PianoSlot> samples;
};

// Shared by every thread of the audio side. The stamps, flags and counter are
// independent atomic words: no ordering between them is relied on.
struct AudioShared {
  PianoStore piano_samples;
  // Held only to read or replace the cache (and to read the live instance
  // that it goes into), never while resampling, installing or logging: a
  // stream that starts while the piano is being resampled does not wait for
  // it. Whoever also needs the store takes this lock first.
  struct {
    std::mutex mutex;
    std::shared_ptr<const PianoCache> value;  // none until a rate is asked for
    // Raised each time the store is published: a cache resampled from the
    // store before that is dropped, never put in.
    uint64_t store_version = 0;
  } piano_cache;
  Guarded<double> sample_rate{48000.0};
  Guarded<double> bpm{120.0};
  std::atomic<SynthInstance *> instance{nullptr};
  // Raised after every exchange of `instance`: a replaced instance may be
  // freed and a new one created at its address, so holders of an instance
  // compare generations, never addresses.
  std::atomic<uint64_t> instance_generation{0};
  Guarded<float> gain{0.64f};
  std::atomic<double> last_activity_ms{kNeverMs};
  std::atomic<double> last_hide_ms{kNeverMs};
  std::atomic<double> last_failed_start_ms{kNeverMs};
  std::atomic<uint64_t> wakes_handled{0};  // raised only by fetch_add(1)
  std::atomic<bool> metronome{false};
  std::atomic<bool> stream_running{false};
  std::atomic<bool> midi_present{false};
  std::atomic<bool> ui_visible{false};
  std::atomic<bool> take_playing{false};
  std::atomic<bool> stream_failed{false};  // taken by exchange(false)
};

enum class AudioCommand : uint8_t { Wake = 0 };

enum class ReceiveFailure {
  Timeout,  // the deadline passed with nothing queued
  Closed,   // nothing queued and every sender is gone
};

struct AudioChannel;
struct AudioSetup;
AudioSetup create_audio();

// A sending end of the channel to "audio-control". Copies count as senders;
// a moved-from sender counts no more and its sends are dropped.
class AudioSender {
 public:
  AudioSender(const AudioSender &other);
  AudioSender(AudioSender &&other) noexcept;
  AudioSender &operator=(AudioSender other) noexcept;
  ~AudioSender();

  // Never blocks for long and never fails visibly: with the receiver gone the
  // command is dropped.
  void send(AudioCommand command) const;

 private:
  friend AudioSetup create_audio();
  explicit AudioSender(std::shared_ptr<AudioChannel> channel);
  std::shared_ptr<AudioChannel> channel_;
};

// The one receiving end. Queued commands are delivered before closure is
// reported; once it is destroyed, sends are dropped.
class AudioReceiver {
 public:
  AudioReceiver(AudioReceiver &&other) noexcept;
  AudioReceiver(const AudioReceiver &) = delete;
  AudioReceiver &operator=(const AudioReceiver &) = delete;
  ~AudioReceiver();

  std::expected<AudioCommand, ReceiveFailure> receive_until(
      std::chrono::steady_clock::time_point deadline);

 private:
  friend AudioSetup create_audio();
  explicit AudioReceiver(std::shared_ptr<AudioChannel> channel);
  std::shared_ptr<AudioChannel> channel_;
};

// The model's way to the audio side; copying it copies both parts.
struct AudioHandle {
  AudioSender sender;
  std::shared_ptr<AudioShared> shared;
};

struct AudioSetup {
  AudioHandle handle;
  AudioReceiver receiver;  // for "audio-control"
};

// The shared record at its start values, the channel, and the model's handle.
// Starts no thread.
AudioSetup create_audio();

// Copies the loaded settings into the record: the tempo, and the level as the
// volume squared.
void store_audio_settings(AudioShared &shared, int32_t bpm, double volume);

// Asks "audio-control" for an output stream unless one runs or a start failed
// less than kStartBackoffMs ago, then waits until a stream runs, the request
// has been dealt with, or 4 whole seconds have passed.
void wake_engine(const AudioHandle &handle);
