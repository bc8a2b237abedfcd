// The whole export of a 10 s take video against the ffmpeg program encoding
// the same NV12 frames and the same sound with the same settings (libx264
// veryfast, High, 10 Mbit/s, BT.709, the export's thread count and sync
// lookahead; AAC at 192 kbit/s), and where the export's time goes: building
// the frames' lists, rasterising and converting them, and encoding.
//
// BM_ExportVsFfmpeg runs both sides in every iteration, so a load that comes
// and goes falls on both; the raw frames it gives ffmpeg are the pipeline's
// own output, captured once. ffmpeg also runs with its own thread choice
// (ffmpeg_auto_*), as a user's ffmpeg would. load_1min is the system's load
// when the benchmark began.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codecs/mp4_sink.h"
#include "display/present.h"
#include "display/render.h"
#include "display/text.h"
#include "export/mp4_encoder.h"
#include "export/video_job.h"
#include "export/video_pipeline.h"
#include "export/video_scene.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Two passes of 4.1 s and the end card make a video of 10 s.
constexpr double kPassSeconds = 4.1;
// ffmpeg is given far longer than it needs even on a loaded machine.
constexpr auto kFfmpegBound = std::chrono::minutes(10);

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A three-note chord every half second, on the pads in turn.
std::vector<TakeEvent> busy_take() {
  std::vector<TakeEvent> take;
  for (int i = 0; 0.5 * i < kPassSeconds; ++i) {
    TakeEvent e;
    e.played.notes = {60, 64, 67};
    e.played.onsets = {0.0, 0.0, 0.0};
    e.time = 0.5 * i;
    e.pad = static_cast<uint64_t>(i % 8);
    take.push_back(e);
  }
  return take;
}

// Interleaved stereo: what the encoder and ffmpeg are given is the same, and
// what it sounds like does not change the AAC encoder's work much.
std::vector<float> tone_audio(uint64_t frames) {
  std::vector<float> audio(2 * frames);
  for (uint64_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(0.2 * std::sin(2.0 * std::numbers::pi * 261.63 * static_cast<double>(i) /
                                                      kVideoAudioRate));
    audio[2 * i] = v;
    audio[2 * i + 1] = v;
  }
  return audio;
}

// What every benchmark here renders, and the pipeline's own frames of it in
// memory and, for ffmpeg, in files.
struct ExportFixture {
  ExportFixture()
      : scene(make_video_scene(busy_take(), kPassSeconds, 0, false, 0, decode_logo_png(embedded_logo_png()))),
        text(build_font_collection()),
        gamma(make_video_gamma_table()),
        audio(tone_audio(video_audio_frames(scene.pass_seconds))),
        frames_file(dir.path() / "frames.nv12"),
        audio_file(dir.path() / "audio.f32") {
    nv12.resize(scene.end_frame - scene.first_frame);
    const EncoderBody capture = [this](const EncoderJob &in) {
      for (uint64_t received = 0; received < in.total_frames; ++received) {
        std::optional<VideoFrame> frame = in.receive_frame();
        if (!frame) return false;
        nv12[frame->index] = frame->nv12;
        in.return_buffer(std::move(frame->nv12));
      }
      return true;
    };
    VideoProgress progress{0};
    captured = render_take_video(dir.path() / "captured.mp4", audio, nv12.size(), gamma, source(), progress,
                                 capture);
    std::ofstream frames_out(frames_file, std::ios::binary);
    for (const std::vector<uint8_t> &frame : nv12) {
      frames_out.write(reinterpret_cast<const char *>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
    std::ofstream audio_out(audio_file, std::ios::binary);
    audio_out.write(reinterpret_cast<const char *>(audio.data()),
                    static_cast<std::streamsize>(audio.size() * sizeof(float)));
    captured = captured && frames_out.good() && audio_out.good();
  }

  // The product's frame builder, with the time it takes added to `building`.
  VideoFrameSource source(double *building = nullptr) {
    return {scene.first_frame, scene.end_frame, [this, building](double t) {
              const auto start = Clock::now();
              DrawList list;
              build_video_frame(scene, text, t, list);
              if (building != nullptr) *building += seconds_since(start);
              return list;
            }};
  }

  test_support::TempDir dir;
  VideoScene scene;
  TextContext text;
  VideoGammaTable gamma;
  std::vector<float> audio;
  fs::path frames_file;
  fs::path audio_file;
  std::vector<std::vector<uint8_t>> nv12;
  bool captured = false;
};

ExportFixture &fixture() {
  static ExportFixture f;
  return f;
}

// The frame channel, drained and thrown away: the pipeline without encoding.
bool discard_frames(const EncoderJob &in) {
  for (uint64_t received = 0; received < in.total_frames; ++received) {
    std::optional<VideoFrame> frame = in.receive_frame();
    if (!frame) return false;
    in.return_buffer(std::move(frame->nv12));
  }
  return true;
}

// The product's encoder body; `waiting` gets the time it spent waiting for
// the workers' frames.
bool timed_writer(const EncoderJob &in, double &waiting) {
  EncoderJob timed = in;
  timed.receive_frame = [&in, &waiting] {
    const auto start = Clock::now();
    std::optional<VideoFrame> frame = in.receive_frame();
    waiting += seconds_since(start);
    return frame;
  };
  return video_writer_thread(timed).has_value();
}

// The system's load average over the last minute.
double load_average() {
  double load = 0.0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// ffmpeg's exit code, -1 when it could not start or outlived the bound. With
// same_threads, its encoder runs as the export's does; otherwise it picks
// its threads itself.
int run_ffmpeg(const ExportFixture &f, const fs::path &out, bool same_threads) {
  const std::string size = std::to_string(kVideoWidth) + "x" + std::to_string(kVideoHeight);
  std::vector<std::string> args{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                "-f", "rawvideo", "-pix_fmt", "nv12", "-s", size,
                                "-r", std::to_string(kVideoFramesPerSecond), "-i", f.frames_file.string(),
                                "-f", "f32le", "-ar", std::to_string(kVideoAudioRate), "-ac", "2",
                                "-i", f.audio_file.string(),
                                "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high", "-b:v", "10M",
                                "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                                "-color_range", "tv", "-c:a", "aac", "-b:a", "192k"};
  if (same_threads) {
    args.insert(args.end(), {"-threads:v", std::to_string(video_encoder_threads(usable_processors())), "-x264-params",
                             "sync-lookahead=" + std::to_string(kVideoEncoderSyncLookahead)});
  }
  args.push_back(out.string());
  const fs::path log = f.dir.path() / "ffmpeg.log";
  const pid_t pid = test_support::spawn(args, log, log);
  return pid < 0 ? -1 : test_support::reap(pid, kFfmpegBound);
}

bool usable(benchmark::State &state, const ExportFixture &f) {
  if (f.captured) return true;
  state.SkipWithError("the pipeline's frames could not be captured");
  return false;
}

void BM_ExportVsFfmpeg(benchmark::State &state) {
  ExportFixture &f = fixture();
  if (!usable(state, f)) return;
  const double load = load_average();
  const fs::path ours_file = f.dir.path() / "ours.mp4", theirs_file = f.dir.path() / "ffmpeg.mp4";
  double ours = 0, theirs = 0, ours_cpu = 0, theirs_cpu = 0, building = 0, waiting = 0, auto_time = 0, auto_cpu = 0;
  for (auto _ : state) {
    VideoProgress progress{0};
    const EncoderBody writer = [&waiting](const EncoderJob &in) { return timed_writer(in, waiting); };
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    const auto start = Clock::now();
    const bool made =
        render_take_video(ours_file, f.audio, f.nv12.size(), f.gamma, f.source(&building), progress, writer);
    const double ours_now = seconds_since(start);
    ours_cpu += cpu_seconds(RUSAGE_SELF) - cpu_before;

    const double children_before = cpu_seconds(RUSAGE_CHILDREN);
    const auto spawned = Clock::now();
    const int code = run_ffmpeg(f, theirs_file, true);
    const double theirs_now = seconds_since(spawned);
    const double children_between = cpu_seconds(RUSAGE_CHILDREN);
    theirs_cpu += children_between - children_before;
    const auto spawned_auto = Clock::now();
    const int auto_code = run_ffmpeg(f, theirs_file, false);
    auto_time += seconds_since(spawned_auto);
    auto_cpu += cpu_seconds(RUSAGE_CHILDREN) - children_between;
    if (!made || code != 0 || auto_code != 0) {
      state.SkipWithError(made ? "ffmpeg failed (see ffmpeg.log)" : "our export failed");
      return;
    }
    ours += ours_now;
    theirs += theirs_now;
    state.SetIterationTime(ours_now);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["ffmpeg_s"] = theirs / n;
  state.counters["ratio"] = ours / theirs;
  state.counters["ours_cpu_s"] = ours_cpu / n;
  state.counters["ffmpeg_cpu_s"] = theirs_cpu / n;
  state.counters["cpu_ratio"] = ours_cpu / theirs_cpu;
  state.counters["ffmpeg_auto_s"] = auto_time / n;
  state.counters["ffmpeg_auto_cpu_s"] = auto_cpu / n;
  state.counters["building_s"] = building / n;
  state.counters["enc_waiting_s"] = waiting / n;
  state.counters["load_1min"] = load;
  state.SetLabel(std::to_string(f.nv12.size()) + " frames; time: ours");
}
BENCHMARK(BM_ExportVsFfmpeg)->UseManualTime()->Unit(benchmark::kMillisecond);

// The producer's share: every frame's list built in turn, as the calling
// thread does.
void BM_ExportBuildOnly(benchmark::State &state) {
  ExportFixture &f = fixture();
  const VideoFrameSource source = f.source();
  for (auto _ : state) {
    for (uint64_t frame = source.first_frame; frame < source.end_frame; ++frame) {
      benchmark::DoNotOptimize(source.build(static_cast<double>(frame) / kVideoFramesPerSecond));
    }
  }
}
BENCHMARK(BM_ExportBuildOnly)->Unit(benchmark::kMillisecond);

// The worker's share, one frame after another as one worker has them: each
// drawn into the kept picture where it differs from the one before, in one
// piece on a thread of Qt's pool, and converted; with the process's
// processor time, the pool's thread included.
void BM_ExportRasteriseConvertSerial(benchmark::State &state) {
  ExportFixture &f = fixture();
  const VideoFrameSource source = f.source();
  std::vector<DrawList> lists;
  for (uint64_t frame = source.first_frame; frame < source.end_frame; ++frame) {
    lists.push_back(source.build(static_cast<double>(frame) / kVideoFramesPerSecond));
  }
  std::vector<uint8_t> picture(kVideoRgbaBytes), nv12(kVideoNv12Bytes);
  const FrameView frame{picture.data(), 0, 0, kVideoWidth, kVideoHeight};
  double rasterising = 0, converting = 0;
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  for (auto _ : state) {
    std::vector<CommandStamp> last;
    for (const DrawList &list : lists) {
      const auto start = Clock::now();
      std::vector<CommandStamp> stamps;
      std::vector<Rect> bounds;
      for (const DrawCommand &c : list) {
        stamps.push_back(command_stamp(c));
        bounds.push_back(stamps.back().bounds);
      }
      std::vector<RenderArea> areas{{0, 0, kVideoWidth, kVideoHeight}};
      if (const auto changed = changed_tiles(last, stamps, kVideoWidth, kVideoHeight, 1.0)) {
        areas.clear();
        for (const DirtyRect &r : *changed) {
          areas.push_back({static_cast<uint32_t>(r.x), static_cast<uint32_t>(r.y), static_cast<uint16_t>(r.width),
                           static_cast<uint16_t>(r.height)});
        }
      }
      render_areas_on_one_thread(list, areas, 1.0, bounds, frame);
      last = std::move(stamps);
      const auto drawn = Clock::now();
      convert_frame_to_nv12(picture, f.gamma, nv12);
      benchmark::DoNotOptimize(nv12.data());
      benchmark::ClobberMemory();
      rasterising += std::chrono::duration<double>(drawn - start).count();
      converting += seconds_since(drawn);
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["rasterise_s"] = rasterising / n;
  state.counters["convert_s"] = converting / n;
  state.counters["all_cpu_s"] = (cpu_seconds(RUSAGE_SELF) - cpu_before) / n;
}
BENCHMARK(BM_ExportRasteriseConvertSerial)->Unit(benchmark::kMillisecond);

// The pipeline with the frames thrown away: building, the workers and the
// channels, without encoding.
void BM_ExportFramesOnly(benchmark::State &state) {
  ExportFixture &f = fixture();
  const fs::path out = f.dir.path() / "unwritten.mp4";
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  for (auto _ : state) {
    VideoProgress progress{0};
    if (!render_take_video(out, f.audio, f.nv12.size(), f.gamma, f.source(), progress, discard_frames)) {
      state.SkipWithError("the frames did not all come");
      return;
    }
  }
  state.counters["workers"] = static_cast<double>(kVideoFrameWorkers);
  state.counters["all_cpu_s"] = (cpu_seconds(RUSAGE_SELF) - cpu_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ExportFramesOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

// The product's encoder body on frames made already, handed out in order
// (each copied into a buffer the encoder has given back, as the workers do).
void BM_ExportEncodeOnly(benchmark::State &state) {
  ExportFixture &f = fixture();
  if (!usable(state, f)) return;
  const fs::path out = f.dir.path() / "encoded.mp4";
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  for (auto _ : state) {
    VideoProgress progress{0};
    std::vector<std::vector<uint8_t>> returned;
    uint64_t next = 0;
    const EncoderJob job{
        .receive_frame = [&]() -> std::optional<VideoFrame> {
          if (next == f.nv12.size()) return std::nullopt;
          std::vector<uint8_t> buffer;
          if (!returned.empty()) {
            buffer = std::move(returned.back());
            returned.pop_back();
          }
          buffer.assign(f.nv12[next].begin(), f.nv12[next].end());
          return VideoFrame{next++, std::move(buffer)};
        },
        .return_buffer = [&](std::vector<uint8_t> buffer) { returned.push_back(std::move(buffer)); },
        .path = out,
        .audio = f.audio,
        .progress = progress,
        .total_frames = f.nv12.size(),
        .audio_frames = f.audio.size() / 2,
    };
    if (!video_writer_thread(job)) {
      state.SkipWithError("the encoder failed");
      return;
    }
  }
  state.counters["all_cpu_s"] = (cpu_seconds(RUSAGE_SELF) - cpu_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ExportEncodeOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
