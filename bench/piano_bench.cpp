// Start-up cost of the piano: decoding a folder of 30 stereo FLAC notes of 4 s
// at 44100 Hz, resampling them to 48000 Hz, and both as the loader does them.
// The folder is made with the ffmpeg tool in a temporary folder first.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio_piano.h"
#include "engine.h"

namespace {

namespace fs = std::filesystem;

constexpr int kNotes = 30;
constexpr double kSeconds = 4.0;
constexpr double kTargetRate = 48000.0;

// <temp>/Resources/Piano, with an executable path beside it for the loader.
class PianoFolder {
 public:
  PianoFolder() {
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
          ":s=44100:d=" + std::to_string(kSeconds) + "' -c:a flac '" +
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
  static const PianoFolder folder;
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

}  // namespace
