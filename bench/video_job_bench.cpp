// What the video export costs outside its frames: the main thread's share of
// a press on Video (copying the take into a job), and the "video" thread's
// work before its first frame (fonts, logo, the audio of both passes, the
// folder), with a render that ends at once.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "codecs/piano_decoder.h"
#include "export/video_job.h"
#include "music/model.h"
#include "music/record_state.h"
#include "music/take_event.h"
#include "music/video_state.h"
#include "sound/audio_shared.h"

namespace {

// The takes folder in a temporary folder of its own, removed at the end.
struct CacheHome {
  CacheHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quaverly-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    path = pattern;
    setenv("XDG_CACHE_HOME", pattern.c_str(), 1);
  }
  ~CacheHome() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

// One three-note chord a second, on the pads in turn.
std::vector<TakeEvent> chords(int count) {
  std::vector<TakeEvent> take;
  for (int i = 0; i < count; ++i) {
    TakeEvent e;
    e.played.notes = {60, 64, 67};
    e.played.onsets = {0.0, 0.0, 0.0};
    e.time = i;
    e.pad = static_cast<uint64_t>(i % 7);
    take.push_back(e);
  }
  return take;
}

// A piano of 4 s sine tones every third note from 36 to 96 at 48000 Hz.
std::vector<PianoSample> sine_piano() {
  std::vector<PianoSample> samples;
  for (int key = 36; key <= 96; key += 3) {
    PianoSample s{key, std::vector<float>(4 * 48000), {}, 48000.0};
    const double f = 440.0 * std::pow(2.0, (key - 69) / 12.0);
    for (size_t i = 0; i < s.left.size(); ++i) {
      s.left[i] = 0.2f * static_cast<float>(std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i) / 48000.0));
    }
    s.right = s.left;
    samples.push_back(std::move(s));
  }
  return samples;
}

void BM_PressStartsRender(benchmark::State &state) {
  const CacheHome home;
  AudioSetup audio = create_audio();
  Model model(audio.handle, home.path);
  model.take = chords(static_cast<int>(state.range(0)));
  model.loop_seconds = static_cast<double>(state.range(0));
  model.record_state = RecordState::TakePresent;
  const VideoStart start{.deliver = {}, .default_rate = {}, .start = [](VideoJob job) {
                           benchmark::DoNotOptimize(job.events.data());
                           return true;
                         }};
  for (auto _ : state) {
    model.video_rendering = false;
    benchmark::DoNotOptimize(prepare_video_file(model, start));
  }
  state.SetLabel(std::to_string(state.range(0)) + " chords");
}
BENCHMARK(BM_PressStartsRender)->Arg(8)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);

void BM_VideoThreadBeforeFrames(benchmark::State &state) {
  const CacheHome home;
  AudioSetup audio = create_audio();
  audio.handle.shared->piano_samples.set(sine_piano());
  const auto seconds = static_cast<int>(state.range(0));
  const VideoRenderer no_frames = [](const std::filesystem::path &, std::span<const float> samples, uint64_t,
                                     const VideoGammaTable &, const VideoFrameSource &, VideoProgress &) {
    benchmark::DoNotOptimize(samples.data());
    return Mp4Result(std::unexpect, "no frames");
  };
  for (auto _ : state) {
    VideoJob job{.deliver = [](VideoMade made) { benchmark::DoNotOptimize(made); },
                 .events = chords(seconds),
                 .tonic = 0,
                 .minor = false,
                 .audio = audio.handle.shared,
                 .default_rate = [] { return std::optional<double>(); },
                 .loop_seconds = static_cast<double>(seconds),
                 .volume = 0.8,
                 .knob = 0,
                 .progress = std::make_shared<VideoProgress>(0),
                 .take_version = 1};
    export_take_video(std::move(job), no_frames);
  }
  state.SetLabel("a take of " + std::to_string(seconds) + " s");
}
BENCHMARK(BM_VideoThreadBeforeFrames)->Arg(2)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace
