/*
 * Keeps the output stream alive from a single loop that waits for a command or a timeout and then
 * makes one pass. A Wake opens a stream when there is none. While one is open, passes count its
 * underruns and, at a slower pace, replace it after a device change or failure, or close it when
 * the program is idle. Closing goes through drop_stream, which also resets the state tied to that
 * stream. Other threads follow along through the flags, times and counters in AudioShared.
 */
#include "sound/output_supervisor.h"

#include <utility>

#include "base/log.h"
#include "base/panic.h"
#include "base/spawn_thread.h"
#include "sound/pulse_layer.h"
#include "sound/stderr_line.h"
#include "synth.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kReceiveWait = 500ms;
constexpr auto kCheckInterval = 1s;
constexpr double kIdleMs = 60000.0;

// A burst that a pass finds no new underrun in for this long is over.
constexpr auto kBurstQuiet = 1s;

void log_underrun_burst(Supervisor &supervisor) {
  if (!supervisor.burst) return;
  const uint64_t n = supervisor.burst->underruns;
  log_line("[audio] the output ran dry: " + std::to_string(n) + (n == 1 ? " underrun" : " underruns"));
  supervisor.burst.reset();
}

// A busy moment starves the stream for several periods in a row: the log
// gets one line for the whole burst, not one for each underrun.
void watch_underruns(Supervisor &supervisor, std::chrono::steady_clock::time_point now) {
  const uint64_t total = supervisor.stream->stream->underruns();
  // With 7 seen and a total of 10, fresh is 3. Both are unsigned, so a stale higher count from an
  // earlier stream would wrap to a huge number.
  const uint64_t fresh = total - supervisor.underruns_seen;
  supervisor.underruns_seen = total;
  if (fresh > 0) {
    if (!supervisor.burst) supervisor.burst = UnderrunBurst{};
    supervisor.burst->underruns += fresh;
    supervisor.burst->last = now;
  } else if (supervisor.burst && now - supervisor.burst->last >= kBurstQuiet) {
    log_underrun_burst(supervisor);
  }
}

// stream_running is cleared first, so that a wake_engine meanwhile asks for a
// new stream instead of trusting the one going away.
void drop_stream(Supervisor &supervisor) {
  supervisor.shared->stream_running = false;
  log_underrun_burst(supervisor);
  supervisor.underruns_seen = 0;  // a new stream counts its own
  // Comes before stream_failed is cleared: a report made while the old stream still exists would
  // otherwise outlast it and cause a needless rebuild.
  supervisor.stream.reset();
  // An error report belongs to the stream it came from, which is gone now.
  supervisor.shared->stream_failed = false;
}

}  // namespace

Supervisor make_supervisor(std::shared_ptr<AudioShared> shared, AudioLayer &layer, MonotonicNow monotonic_now) {
  Supervisor supervisor{std::move(shared), &layer, std::move(monotonic_now), std::nullopt, {}, {}, 0, std::nullopt};
  supervisor.last_check = supervisor.monotonic_now();
  return supervisor;
}

void supervisor_pass(Supervisor &supervisor, std::optional<AudioCommand> command) {
  AudioShared &shared = *supervisor.shared;
  if (command == AudioCommand::Wake) {
    const double now = millis_since_start();
    shared.last_activity_ms = now;
    // After a failed start, a Wake opens nothing until kStartBackoffMs have passed, but it is
    // still counted as handled below.
    if (!supervisor.stream && !(now - shared.last_failed_start_ms.load() < kStartBackoffMs)) {
      auto started = start_audio_output(supervisor.shared, *supervisor.layer);
      if (started) {
        // Copied before the move on the next line takes the string away.
        supervisor.kept_identity = started->identity;
        supervisor.stream = std::move(*started);
      } else {
        // Read afresh, so the backoff runs from the end of the attempt, however long that took.
        shared.last_failed_start_ms = millis_since_start();
        write_stderr("Quaverly: audio didn't start: " + started.error() + "\n");
        log_line("[audio] didn't start: " + started.error());
      }
    }
    // Every outcome answers the wake_engine that may be waiting for it.
    shared.wakes_handled.fetch_add(1);
  }

  // Only a Wake gets past this state: after a failed rebuild or an idle close, timed passes do
  // nothing.
  if (!supervisor.stream) return;
  const auto monotonic = supervisor.monotonic_now();
  watch_underruns(supervisor, monotonic);
  // With the last check at 10.0 s, a pass at 10.6 s stops here and one at 11.1 s goes on.
  if (monotonic - supervisor.last_check < kCheckInterval) return;
  supervisor.last_check = monotonic;

  const std::optional<OutputDevice> device = supervisor.layer->default_output_device();
  const std::string current = device ? device->identity : std::string();
  // Reads and clears in one step, so a report is acted on once and none is lost in between.
  const bool failed = shared.stream_failed.exchange(false);
  if (current != supervisor.kept_identity || failed) {
    if (failed) {
      write_stderr("Quaverly: the output stream failed; a new one\n");
      log_line("[audio] the stream failed: a new one");
    } else {
      write_stderr("Quaverly: output device changed: " + supervisor.kept_identity + " -> " + current + "\n");
    }
    drop_stream(supervisor);
    auto started = start_audio_output(supervisor.shared, *supervisor.layer);
    if (started) {
      supervisor.kept_identity = started->identity;
      supervisor.stream = std::move(*started);
    } else {
      shared.last_failed_start_ms = millis_since_start();
      log_line("[audio] didn't start again: " + started.error());
    }
  }

  SynthInstance *instance = shared.instance.load();
  const bool playing = instance != nullptr && synth_transport_running(instance) != 0;
  const double now = millis_since_start();
  // Both times must be old enough: a window hidden 70 s ago with a Wake 20 s ago keeps the stream.
  if (!shared.ui_visible.load() && !playing && !shared.midi_present.load() && !shared.take_playing.load() &&
      now - shared.last_hide_ms.load() > kIdleMs && now - shared.last_activity_ms.load() > kIdleMs) {
    drop_stream(supervisor);
  }
}

void run_audio_supervisor(Supervisor &supervisor, AudioReceiver &receiver) {
  for (;;) {
    const auto received = receiver.receive_until(std::chrono::steady_clock::now() + kReceiveWait);
    // Any other failure counts as a pass without a command.
    if (!received && received.error() == ReceiveFailure::Closed) {
      drop_stream(supervisor);
      return;
    }
    supervisor_pass(supervisor, received ? std::optional<AudioCommand>(*received) : std::nullopt);
  }
}

std::thread spawn_audio_control(AudioReceiver receiver, std::shared_ptr<AudioShared> shared) {
  auto thread = spawn_thread("audio-control", [receiver = std::move(receiver), shared = std::move(shared)]() mutable {
    // Declared before the supervisor, which keeps a plain pointer to it, and so destroyed after
    // it.
    const std::unique_ptr<AudioLayer> layer = make_pulse_layer();
    Supervisor supervisor = make_supervisor(std::move(shared), *layer);
    run_audio_supervisor(supervisor, receiver);
  });
  if (!thread) internal_error("audio-control: the thread cannot start");
  return std::move(*thread);
}
