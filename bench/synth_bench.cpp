// Rendering cost of the engine with every voice sounding, as a real-time
// factor: seconds of audio rendered per second of CPU time on one core.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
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

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Seconds per 128-frame call, least over the calls' batches.
double call_cost(SynthInstance *s, std::vector<float> &left, std::vector<float> &right) {
  constexpr int kBatch = 375, kBatches = 10;  // ten seconds: the slots last twenty
  double least = 1e9;
  for (int b = 0; b < kBatches; ++b) {
    const double start = thread_seconds();
    for (int c = 0; c < kBatch; ++c) {
      synth_render(s, left.data(), right.data(), 128);
      benchmark::DoNotOptimize(left.data());
    }
    least = std::min(least, (thread_seconds() - start) / kBatch);
  }
  return least;
}

// A 128-frame call of an idle engine (no voice, the reverb's tail died away)
// against one with every voice sounding, measured in the same run.
void BM_IdleCallAgainstBusy(benchmark::State &state) {
  for (auto _ : state) {
    SynthInstance *s = synth_create(kRate);
    for (uint32_t n = 30; n < 100; n += 3) sample_slot_swap(s, n, long_sine(440.0 * std::pow(2.0, (n - 69.0) / 12.0)));
    std::vector<float> left(128), right(128);
    start_voices(s);
    const double busy = call_cost(s, left, right);
    state.counters["voices_busy"] = synth_active_voices(s);
    synth_release_all(s);
    // The voices end within 0.2 s, the reverb's tail 1.7 s later.
    for (int c = 0; c < 3 * static_cast<int>(kRate) / 128; ++c) synth_render(s, left.data(), right.data(), 128);
    const double idle = call_cost(s, left, right);
    state.counters["busy_call_us"] = busy * 1e6;
    state.counters["idle_call_us"] = idle * 1e6;
    state.counters["busy_over_idle"] = busy / idle;
    synth_destroy(s);
  }
}

}  // namespace

BENCHMARK(BM_RenderAllVoices)->Arg(128)->Arg(512);
BENCHMARK(BM_IdleCallAgainstBusy)->Iterations(1);
