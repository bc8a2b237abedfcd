// The supervisor: the body of the "audio-control" thread, which alone opens,
// rebuilds and closes the output stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sound/audio_shared.h"
#include "sound/output_layer.h"
#include "sound/output_stream.h"

using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

// Underruns of the running stream that came close together, logged as one.
struct UnderrunBurst {
  uint64_t underruns = 0;
  std::chrono::steady_clock::time_point last;  // the pass that saw the latest
};

struct Supervisor {
  std::shared_ptr<AudioShared> shared;
  AudioLayer *layer = nullptr;
  // The clock of the once-a-second device check (tests drive their own).
  MonotonicNow monotonic_now;
  std::optional<OutputStream> stream;
  std::string kept_identity;  // of the last stream opened
  std::chrono::steady_clock::time_point last_check;
  uint64_t underruns_seen = 0;  // of the current stream
  std::optional<UnderrunBurst> burst;
};

Supervisor make_supervisor(std::shared_ptr<AudioShared> shared, AudioLayer &layer,
                           MonotonicNow monotonic_now = std::chrono::steady_clock::now);

// One pass of the loop after its wait: a received command, or none when the
// 500 ms deadline passed.
void supervisor_pass(Supervisor &supervisor, std::optional<AudioCommand> command);

// Runs passes until every sender is gone, then drops the stream.
void run_audio_supervisor(Supervisor &supervisor, AudioReceiver &receiver);

// Starts the thread "audio-control" over the PulseAudio layer. It ends once
// every sender of the channel is gone.
// Starts "audio-control"; a thread that cannot start is an internal error.
std::thread spawn_audio_control(AudioReceiver receiver, std::shared_ptr<AudioShared> shared);
