// The fixture of the tests that drive a Model on its own: a driven clock, a
// settings folder of the test's own and, on request, a real engine instance.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "music/model.h"
#include "music/settings.h"
#include "music/take_event.h"
#include "sound/audio_shared.h"
#include "support/model_support.h"
#include "support/test_support.h"
#include "synth.h"
#include "synth_fixture.h"
#include "synth_internal.h"

namespace model_fixture {

namespace fs = std::filesystem;

using model_support::reset_engine_options;
using test_support::TempDir;

inline constexpr double kRate = 48000.0;
inline constexpr double kStart = 10000.0;  // the driven clock's first reading, ms

inline std::string read_text(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A model on a driven clock, saving into its own folder, with a stream that
// counts as running (so no wake waits) and, once start_engine is called, a
// real engine instance rendered by the test.
class ModelTest : public testing::Test {
 protected:
  ModelTest() {
    audio.handle.shared->stream_running = true;
    reset_engine_options();
  }

  ~ModelTest() override {
    audio.handle.shared->instance = nullptr;
    synth_destroy(instance);
    reset_engine_options();
  }

  AudioShared &shared() { return *audio.handle.shared; }
  fs::path settings_path() const { return dir.path() / "settings.json"; }
  Saved saved_on_disk() const { return parse_settings(read_text(settings_path())); }

  void start_engine() {
    instance = synth_create(kRate);
    // One sampled note: every other note plays it shifted.
    synth_test::install(instance, 60, synth_test::sine_slot(kRate, 261.63, 3.0));
    shared().instance = instance;
  }

  void render(int64_t frames) { synth_test::render(instance, frames); }
  // Lets the engine take its queued commands without advancing its clock.
  void take_commands() { synth_render(instance, nullptr, nullptr, 0); }

  // Files every drained pad chord into the take as a recording does: a copy
  // of its live chord at the frame it sounded.
  void file_reports() {
    for (const synth_test::Event &e : synth_test::drain(instance)) {
      const auto live = model.live_chords.find(static_cast<uint32_t>(e.id));
      if (e.id < 0 || live == model.live_chords.end()) continue;
      TakeEvent filed = live->second;
      filed.time = static_cast<double>(e.frame) / kRate;
      model.take.push_back(filed);
    }
  }

  // Start frames of the piano voices started since the clock's frame,
  // relative to the earliest.
  std::vector<int64_t> voice_offsets() const {
    std::vector<int64_t> starts;
    for (const synth_detail::Voice &v : instance->voices) {
      const bool started_now = v.start_frame >= instance->clock;
      if (v.slot != nullptr && v.bus == 0 && started_now) starts.push_back(v.start_frame);
    }
    std::ranges::sort(starts);
    const int64_t first = starts.empty() ? 0 : starts.front();
    for (int64_t &s : starts) s -= first;
    return starts;
  }

  ManualClock clock{kStart};
  TempDir dir;
  AudioSetup audio = create_audio();
  Model model{audio.handle, dir.path()};
  SynthInstance *instance = nullptr;
};

}  // namespace model_fixture
