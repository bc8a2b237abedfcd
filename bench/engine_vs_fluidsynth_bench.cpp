// The engine against FluidSynth with the same piano notes sounding, reverb on,
// both at 48 kHz in 128-frame calls on one core. Our side plays the piano
// made by tools/make-piano (rendered from the same sound font FluidSynth
// plays here). 64 notes are struck at the start and half of them are struck
// again every second, alternating halves.
//
// Two passes in every repeat:
// - interleaved: the two sides are rendered second by second in turn, so that
//   both see the same load on the machine. The real-time factors and their
//   ratio come from this pass. Each of our seconds starts right after
//   FluidSynth's second on the same core, with our caches emptied by it.
// - alone: the same script on our engine only, no FluidSynth in between. Its
//   calls show what the engine's own work gives, the caches kept warm by the
//   engine itself as they are when it is the only sound on its thread.
//
// Times are the thread's CPU time: a real-time factor is seconds of audio per
// second of CPU. The whole run is repeated three times. For each pass:
// - mean, p99 and worst: over every call of every repeat, so the worst is the
//   slowest call any repeat made, the one a device thread would have waited
//   for;
// - worst_over_mean: that worst against the mean call;
// - worst_share_of_deadline: that worst against the 128 frames' time at
//   48 kHz (2.67 ms), the time the device gives a call;
// - worst_warm (interleaved only): the worst leaving out each second's first
//   call, the one that meets the caches FluidSynth left;
// - least_worst: the worst of each call's least cost over the repeats, as
//   this benchmark reported the worst before: the engine does the same work
//   in every repeat, so it shows the call's own cost, but it hides the real
//   worst, a call that was slow in one repeat only.
#include <benchmark/benchmark.h>
#include <fluidsynth.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "sound/piano_loader.h"
#include "synth.h"

namespace {

constexpr double kRate = 48000.0;
constexpr int32_t kCall = 128;
constexpr int kNotes = 64;
constexpr int kFirstNote = 36;
constexpr int kVelocity = 100;
constexpr int kSeconds = 20;
constexpr int kRepeats = 3;
constexpr int kCallsPerSecond = static_cast<int>(kRate) / kCall;  // 375
const char *const kSoundFont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The notes struck at second `second`: all of them first, then every other one.
bool struck(int index, int second) { return second == 0 || index % 2 == second % 2; }

struct Ours {
  SynthInstance *synth = nullptr;
  std::vector<double> calls;  // seconds per call
  int voices = 0;
};

struct Theirs {
  fluid_settings_t *settings = nullptr;
  fluid_synth_t *synth = nullptr;
  double seconds = 0.0;
  int voices = 0;
};

std::vector<PianoSample> piano() {
  const auto folder = std::filesystem::path(QUAVERLY_SOURCE_DIR) / "Resources" / "Piano";
  return resample_piano(decode_piano_folder(folder), kRate);
}

void make_ours(Ours &o, const std::vector<PianoSample> &samples) {
  o.synth = synth_create(kRate);
  for (const PianoSample &p : samples) {
    const auto frames = static_cast<int32_t>(p.left.size());
    sample_slot_free(sample_slot_swap(o.synth, static_cast<uint32_t>(p.key),
                                      sample_slot_make(p.left.data(), p.right.data(), frames)));
  }
}

bool make_theirs(Theirs &t) {
  t.settings = new_fluid_settings();
  fluid_settings_setnum(t.settings, "synth.sample-rate", kRate);
  fluid_settings_setint(t.settings, "synth.reverb.active", 1);
  fluid_settings_setint(t.settings, "synth.chorus.active", 0);  // ours has none
  fluid_settings_setint(t.settings, "synth.cpu-cores", 1);
  fluid_settings_setint(t.settings, "synth.polyphony", 256);
  t.synth = new_fluid_synth(t.settings);
  return fluid_synth_sfload(t.synth, kSoundFont, 1) != FLUID_FAILED;
}

void second_of_ours(Ours &o, int second, std::vector<float> &l, std::vector<float> &r) {
  const float gain = velocity_gain(kVelocity) * 0.5f;
  for (int i = 0; i < kNotes; ++i) {
    if (struck(i, second)) {
      synth_push_note(o.synth, static_cast<uint32_t>(kFirstNote + i), gain, 0.0, 1000.0, NO_ID, 0);
    }
  }
  for (int c = 0; c < kCallsPerSecond; ++c) {
    const double start = thread_seconds();
    synth_render(o.synth, l.data(), r.data(), kCall);
    o.calls.push_back(thread_seconds() - start);
    benchmark::DoNotOptimize(l.data());
  }
  o.voices = synth_active_voices(o.synth);
}

void second_of_theirs(Theirs &t, int second, std::vector<float> &l, std::vector<float> &r) {
  const double start = thread_seconds();
  for (int i = 0; i < kNotes; ++i) {
    if (struck(i, second)) fluid_synth_noteon(t.synth, 0, kFirstNote + i, kVelocity);
  }
  for (int c = 0; c < kCallsPerSecond; ++c) {
    fluid_synth_write_float(t.synth, kCall, l.data(), 0, 1, r.data(), 0, 1);
    benchmark::DoNotOptimize(l.data());
  }
  t.seconds += thread_seconds() - start;
  t.voices = fluid_synth_get_active_voice_count(t.synth);
}

// A pass's calls over the repeats.
struct Calls {
  std::vector<double> least;  // each call's least cost
  std::vector<double> all;    // every call of every repeat, in order
  double seconds = 0.0;

  void add(const std::vector<double> &calls) {
    if (least.empty()) least = calls;
    for (size_t i = 0; i < least.size(); ++i) {
      least[i] = std::min(least[i], calls[i]);
      seconds += calls[i];
    }
    all.insert(all.end(), calls.begin(), calls.end());
  }

  void report(benchmark::State &state, const std::string &pass, bool warm) const {
    double sum = 0.0, worst = 0.0, worst_warm = 0.0;
    for (size_t i = 0; i < all.size(); ++i) {
      sum += all[i];
      worst = std::max(worst, all[i]);
      if (i % kCallsPerSecond != 0) worst_warm = std::max(worst_warm, all[i]);
    }
    const double mean = sum / static_cast<double>(all.size());
    std::vector<double> sorted = all;
    const auto p99 = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() * 99 / 100);
    std::nth_element(sorted.begin(), p99, sorted.end());
    const double least_worst = *std::max_element(least.begin(), least.end());
    state.counters[pass + "_mean_call_us"] = mean * 1e6;
    state.counters[pass + "_p99_call_us"] = *p99 * 1e6;
    state.counters[pass + "_worst_call_us"] = worst * 1e6;
    state.counters[pass + "_worst_over_mean"] = worst / mean;
    state.counters[pass + "_worst_share_of_deadline"] = worst / (kCall / kRate);
    if (warm) {
      state.counters[pass + "_worst_warm_call_us"] = worst_warm * 1e6;
      state.counters[pass + "_worst_warm_over_mean"] = worst_warm / mean;
    }
    state.counters[pass + "_least_worst_call_us"] = least_worst * 1e6;
  }
};

void BM_EngineVsFluidSynth(benchmark::State &state) {
  for (auto _ : state) {
    Calls interleaved, alone;
    double theirs_seconds = 0.0;
    int ours_voices = 0, theirs_voices = 0;
    const std::vector<PianoSample> samples = piano();
    if (samples.empty()) {
      state.SkipWithError("no piano samples: run tools/make-piano first");
      return;
    }
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
      Ours ours, solo;
      Theirs theirs;
      make_ours(ours, samples);
      make_ours(solo, samples);
      if (!make_theirs(theirs)) {
        state.SkipWithError("FluidSynth could not load FluidR3_GM.sf2");
        return;
      }
      std::vector<float> l(kCall), r(kCall);
      for (int second = 0; second < kSeconds; ++second) {
        second_of_ours(ours, second, l, r);
        second_of_theirs(theirs, second, l, r);
        ours_voices = std::max(ours_voices, ours.voices);
        theirs_voices = std::max(theirs_voices, theirs.voices);
      }
      delete_fluid_synth(theirs.synth);
      delete_fluid_settings(theirs.settings);
      for (int second = 0; second < kSeconds; ++second) second_of_ours(solo, second, l, r);
      interleaved.add(ours.calls);
      alone.add(solo.calls);
      theirs_seconds += theirs.seconds;
      synth_destroy(ours.synth);
      synth_destroy(solo.synth);
    }
    const double audio = static_cast<double>(kSeconds) * kRepeats;
    const double ours_x = audio / interleaved.seconds, theirs_x = audio / theirs_seconds;
    state.counters["notes"] = kNotes;
    state.counters["ours_voices"] = ours_voices;
    state.counters["fluid_voices"] = theirs_voices;
    state.counters["ours_realtime_x"] = ours_x;
    state.counters["fluid_realtime_x"] = theirs_x;
    state.counters["ratio"] = ours_x / theirs_x;
    interleaved.report(state, "interleaved", true);
    alone.report(state, "alone", false);
  }
}

}  // namespace

BENCHMARK(BM_EngineVsFluidSynth)->Iterations(1)->Unit(benchmark::kSecond);
