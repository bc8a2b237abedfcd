// Start-up cost of the piano: decoding a folder of 30 stereo FLAC notes of 4 s
// at 44100 Hz, resampling them to 48000 Hz, and both as the loader does them.
// The folder is made with the ffmpeg tool in a temporary folder first. Then
// one 4 s note resampled between pairs of rates, each against 44100 to 48000
// Hz measured in the same run. Last, a take's export from a piano of 30 notes
// at 48000 Hz, as the device holds it, against decoding and resampling every
// note for it, in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "codecs/piano_decoder.h"
#include "sound/offline_render.h"
#include "sound/piano_loader.h"
#include "sound/resampler.h"

namespace {

namespace fs = std::filesystem;

constexpr int kNotes = 30;
constexpr double kSeconds = 4.0;
constexpr double kTargetRate = 48000.0;

// <temp>/Resources/Piano, with an executable path beside it for the loader.
class PianoFolder {
 public:
  explicit PianoFolder(int rate) {
    std::string pattern = (fs::temp_directory_path() / "quaverly-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    top_ = pattern;
    const fs::path folder = top_ / "Resources" / "Piano";
    fs::create_directories(folder);
    // Every third key from 21 up, each a decaying tone with a few partials.
    for (int i = 0; i < kNotes; ++i) {
      const int key = 21 + 3 * i;
      const std::string f = std::to_string(440.0 * std::exp2((key - 69) / 12.0));
      const std::string tone = "exp(-t)*(0.4*sin(2*PI*" + f + "*t)+0.2*sin(4*PI*" + f +
                               "*t)+0.1*sin(6*PI*" + f + "*t))";
      const std::string command =
          "/usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i 'aevalsrc=" + tone + "|" + tone +
          ":s=" + std::to_string(rate) + ":d=" + std::to_string(kSeconds) + "' -c:a flac '" +
          (folder / (std::to_string(key) + ".flac")).string() + "'";
      if (std::system(command.c_str()) != 0) return;
    }
    ready_ = true;
  }
  ~PianoFolder() {
    std::error_code ignored;
    if (!top_.empty()) fs::remove_all(top_, ignored);
  }
  PianoFolder(const PianoFolder &) = delete;
  PianoFolder &operator=(const PianoFolder &) = delete;

  bool ready() const { return ready_; }
  fs::path folder() const { return top_ / "Resources" / "Piano"; }
  fs::path exe() const { return top_ / "bin" / "quaverly"; }

 private:
  fs::path top_;
  bool ready_ = false;
};

const PianoFolder &piano_folder() {
  static const PianoFolder folder(44100);
  return folder;
}

void report(benchmark::State &state, size_t notes) {
  state.counters["notes"] = static_cast<double>(notes);
  // Seconds of stereo audio handled per second of wall time.
  state.counters["audio_s_per_s"] = benchmark::Counter(
      static_cast<double>(notes) * kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DecodeFolder(benchmark::State &state) {
  const PianoFolder &piano = piano_folder();
  if (!piano.ready()) return state.SkipWithError("cannot make the FLAC folder with ffmpeg");
  size_t notes = 0;
  for (auto _ : state) {
    std::vector<PianoSample> samples = decode_piano_folder(piano.folder());
    notes = samples.size();
    benchmark::DoNotOptimize(samples.data());
  }
  report(state, notes);
}
BENCHMARK(BM_DecodeFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResampleTo48k(benchmark::State &state) {
  const PianoFolder &piano = piano_folder();
  if (!piano.ready()) return state.SkipWithError("cannot make the FLAC folder with ffmpeg");
  const std::vector<PianoSample> samples = decode_piano_folder(piano.folder());
  for (auto _ : state) {
    // What resample_to_rate does for each note, without copying the input.
    for (const PianoSample &s : samples) {
      std::vector<float> left = resample_mono(s.left, s.rate, kTargetRate);
      std::vector<float> right = resample_mono(s.right, s.rate, kTargetRate);
      benchmark::DoNotOptimize(left.data());
      benchmark::DoNotOptimize(right.data());
    }
  }
  report(state, samples.size());
}
BENCHMARK(BM_ResampleTo48k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The loader's whole run: decode, publish, and the cache at the device's rate.
void BM_LoadAndReadyAt48k(benchmark::State &state) {
  const PianoFolder &piano = piano_folder();
  if (!piano.ready()) return state.SkipWithError("cannot make the FLAC folder with ffmpeg");
  size_t notes = 0;
  for (auto _ : state) {
    AudioShared shared;
    load_piano_samples(shared, piano.exe(), [] { return std::optional<double>(kTargetRate); });
    notes = shared.piano_cache.value->samples.size();
  }
  report(state, notes);
}
BENCHMARK(BM_LoadAndReadyAt48k)->Unit(benchmark::kMillisecond)->UseRealTime();

// A stereo note of kSeconds at rate: a decaying tone with a few partials.
StereoSample note_at(double rate) {
  const auto frames = static_cast<size_t>(kSeconds * rate);
  StereoSample s{std::vector<float>(frames), std::vector<float>(frames), rate};
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double phase = 2.0 * std::numbers::pi * 261.63 * t;
    const auto v = static_cast<float>(std::exp(-t) * (0.4 * std::sin(phase) + 0.2 * std::sin(2 * phase)));
    s.left[i] = v;
    s.right[i] = -v;
  }
  return s;
}

double seconds_to_resample(const StereoSample &note, double to) {
  const auto start = std::chrono::steady_clock::now();
  StereoSample out = resample_to_rate(note, to);
  benchmark::DoNotOptimize(out.left.data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Arguments: the two rates. The time is that of the pair; "ratio" is it over
// the time of 44100 to 48000 Hz, which every iteration also runs.
void BM_ResampleNote(benchmark::State &state) {
  const auto from = static_cast<double>(state.range(0));
  const auto to = static_cast<double>(state.range(1));
  const StereoSample note = note_at(from);
  const StereoSample reference = note_at(44100);
  double pair = 0.0;
  double base = 0.0;
  for (auto _ : state) {
    const double seconds = seconds_to_resample(note, to);
    state.SetIterationTime(seconds);
    pair += seconds;
    base += seconds_to_resample(reference, 48000);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["ms_44100_48000"] = 1e3 * base / runs;
  state.counters["ratio"] = pair / base;
}
BENCHMARK(BM_ResampleNote)
    ->ArgNames({"from", "to"})
    ->Args({44100, 48000})
    ->Args({44100, 44101})
    ->Args({44056, 48000})
    ->Args({48000, 44100})
    ->Args({8000, 384000})
    ->Args({384000, 8000})
    ->Args({22050, 96000})
    ->Args({96001, 44100})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

const PianoFolder &piano_folder_at_48k() {
  static const PianoFolder folder(48000);
  return folder;
}

// Eight chords of three notes, half a second apart: 12 of the piano's keys.
std::vector<RenderChord> export_take() {
  std::vector<RenderChord> chords;
  for (int i = 0; i < 8; ++i) {
    RenderChord c;
    c.notes = {45 + 3 * i, 51 + 3 * i, 57 + 3 * i};
    c.onsets = {0.0, 0.01, 0.02};
    c.durations.assign(3, 1.9);
    c.time = 0.5 * i;
    chords.push_back(std::move(c));
  }
  return chords;
}

constexpr double kExportSeconds = 4.0 + 1.9 + 1.5;

template <class F>
double seconds_of(F &&f) {
  const auto start = std::chrono::steady_clock::now();
  StereoSample out = f();
  benchmark::DoNotOptimize(out.left.data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Argument: the export's rate (44100 a WAV file, 48000 a video's sound). The
// time is the export's render as it is; "ms_every_note" is that with every
// note decoded again and resampled, "ratio" the first over the second.
void BM_TakeExport(benchmark::State &state) {
  const PianoFolder &piano = piano_folder_at_48k();
  if (!piano.ready()) return state.SkipWithError("cannot make the FLAC folder with ffmpeg");
  const auto rate = static_cast<double>(state.range(0));
  AudioShared shared;
  load_piano_samples(shared, piano.exe(), [] { return std::optional<double>(kTargetRate); });
  const std::vector<RenderChord> chords = export_take();
  double now = 0.0;
  double every = 0.0;
  for (auto _ : state) {
    const double seconds = seconds_of([&] {
      return render_take_with_slots(chords, kExportSeconds, piano_slots_for_keys(shared, take_keys(chords), rate),
                                    0.64f, rate);
    });
    state.SetIterationTime(seconds);
    now += seconds;
    every += seconds_of([&] {
      return render_take_offline(chords, kExportSeconds, resample_piano(shared.piano_samples.get(), rate), 0.64f,
                                 rate);
    });
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["notes"] = static_cast<double>(take_keys(chords).size());
  state.counters["ms_every_note"] = 1e3 * every / runs;
  state.counters["ratio"] = now / every;
}
BENCHMARK(BM_TakeExport)->ArgName("rate")->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
