// A take recorded and played against real engine instances, rendered block
// by block as the output stream would: what the tests of recording and of
// playback share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "music/chords.h"
#include "music/model.h"
#include "music/record_state.h"
#include "music/recording.h"
#include "music/take_event.h"
#include "sound/audio_shared.h"
#include "synth.h"
#include "synth_fixture.h"

namespace take_support {

inline constexpr double kRate = 48000.0;
inline constexpr double kStart = 10000.0;  // the driven clock, ms
inline constexpr int32_t kBlock = 256;

// A take event of pad at time with a three-note chord.
inline TakeEvent take_event(uint64_t pad, double time, std::vector<int32_t> notes = {60, 64, 67}) {
  TakeEvent e;
  e.played.notes = std::move(notes);
  e.played.onsets.assign(e.played.notes.size(), 0.0);
  e.label.name = "pad " + std::to_string(pad);
  e.pad = pad;
  e.time = time;
  return e;
}

inline std::vector<double> times_of(const std::vector<TakeEvent> &events) {
  std::vector<double> times;
  for (const TakeEvent &e : events) times.push_back(e.time);
  return times;
}

inline std::vector<uint64_t> pads_of(const std::vector<TakeEvent> &events) {
  std::vector<uint64_t> pads;
  for (const TakeEvent &e : events) pads.push_back(e.pad);
  return pads;
}

// A model whose stream counts as running (so no wake waits) over a real
// engine instance at 48 kHz and 120 bpm, which the test renders. The event
// loop's engine steps run after every block.
class TakeTest : public testing::Test {
 public:
  TakeTest() {
    shared().stream_running = true;
    model.saved.bpm = 120;
    instance = new_instance();
    shared().instance = instance;
    rebuild_chords(key_state(model));
  }

  ~TakeTest() override {
    shared().instance = nullptr;
    for (SynthInstance *s : instances) synth_destroy(s);
  }

  AudioShared &shared() { return *audio.handle.shared; }

  SynthInstance *new_instance() {
    SynthInstance *s = synth_create(kRate);
    synth_test::install(s, 60, synth_test::sine_slot(kRate, 261.63, 3.0));
    instances.push_back(s);
    return s;
  }

  enum class Swap {
    NewInstance,  // the output reopened at another rate
    SameAddress,  // ... and the new instance was made where the freed one was
  };
  // The live instance replaced as audio-control does it: the exchange, then
  // the generation's raise.
  void swap_instance(Swap how) {
    if (how == Swap::NewInstance) {
      instance = new_instance();
      shared().instance = instance;
    }
    shared().instance_generation += 1;
  }

  int64_t clock() const { return synth_frames_rendered(instance); }

  // Renders up to the engine frame, in blocks that end exactly there, with
  // the engine steps after each block.
  void run_to(int64_t frame) {
    std::vector<float> left(kBlock), right(kBlock);
    while (clock() < frame) {
      const auto n = static_cast<int32_t>(std::min<int64_t>(kBlock, frame - clock()));
      synth_render(instance, left.data(), right.data(), n);
      run_engine_steps(model);
    }
  }

  void run_for(double seconds) { run_to(clock() + static_cast<int64_t>(seconds * kRate)); }

  bool transport_running() {
    synth_render(instance, nullptr, nullptr, 0);  // takes the queued commands
    return synth_transport_running(instance) != 0;
  }

  // A take of the given events present, as a finished recording leaves it.
  void set_take(std::vector<TakeEvent> events, double seconds) {
    model.take = events;
    model.raw_take = std::move(events);
    model.take_seconds = model.loop_seconds = model.raw_seconds = seconds;
    model.record_state = RecordState::TakePresent;
  }

  ManualClock manual_clock{kStart};
  AudioSetup audio = create_audio();
  Model model{audio.handle, "/nonexistent/quaverly"};
  std::vector<SynthInstance *> instances;
  SynthInstance *instance = nullptr;
};

}  // namespace take_support
