// Rendering cost of the engine with every voice sounding, as a real-time
// factor: seconds of audio rendered per second of CPU time on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "synth.h"

namespace {

constexpr double kRate = 48000.0;

SampleSlot *long_sine(double frequency) {
  const auto frames = static_cast<int32_t>(20.0 * kRate);
  std::vector<float> v(static_cast<size_t>(frames));
  for (int32_t i = 0; i < frames; ++i) {
    v[i] = 0.2f * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * i / kRate));
  }
  return sample_slot_make(v.data(), nullptr, frames);
}

void start_voices(SynthInstance *s) {
  for (uint32_t n = 0; n < 64; ++n) synth_push_note(s, 30 + n, 0.05f, 0.0, 1000.0, NO_ID, 0);
}

void BM_RenderAllVoices(benchmark::State &state) {
  const auto block = static_cast<int32_t>(state.range(0));
  SynthInstance *s = synth_create(kRate);
  // Every third note sampled, as the piano folder is: most voices transpose.
  for (uint32_t n = 30; n < 100; n += 3) sample_slot_swap(s, n, long_sine(440.0 * std::pow(2.0, (n - 69.0) / 12.0)));
  std::vector<float> left(static_cast<size_t>(block)), right(static_cast<size_t>(block));
  start_voices(s);
  synth_render(s, left.data(), right.data(), block);
  for (auto _ : state) {
    synth_render(s, left.data(), right.data(), block);
    benchmark::DoNotOptimize(left.data());
    if (synth_active_voices(s) < 64) {
      // The slots run out after a few seconds of audio: start them again.
      state.PauseTiming();
      synth_release_all(s);
      synth_render(s, left.data(), right.data(), block);
      start_voices(s);
      state.ResumeTiming();
    }
  }
  state.counters["voices"] = synth_active_voices(s);
  state.counters["realtime_x"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * block / kRate, benchmark::Counter::kIsRate);
  synth_destroy(s);
}

}  // namespace

BENCHMARK(BM_RenderAllVoices)->Arg(128)->Arg(512);
