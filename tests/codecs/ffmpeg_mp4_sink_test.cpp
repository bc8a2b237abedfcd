// The FFmpeg sink, read back by FFmpeg's own tools.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codecs/piano_decoder.h"
#include "display/text.h"
#include "export/mp4_encoder.h"
#include "export/video_job.h"
#include "export/video_scene.h"
#include "music/take_playback.h"
#include "sound/offline_render.h"
#include "sound/resampler.h"
#include "support/test_support.h"

namespace {

class Mp4File : public ::testing::Test {
 protected:
  // The program bounds FFmpeg's allocations at its first piano decode;
  // the same bound holds here, and a whole frame must fit under it.
  static void SetUpTestSuite() { (void)decode_piano_file("/nonexistent", 60); }

  // Runs a tool and gives its standard output; standard error goes to
  // the given text.
  std::string run_tool(const std::vector<std::string> &args, std::string *err = nullptr, int *code = nullptr) {
    const std::filesystem::path out = dir_.path() / "tool.out";
    const std::filesystem::path errors = dir_.path() / "tool.err";
    std::filesystem::remove(errors);
    const int exit = test_support::reap(test_support::spawn(args, out, errors), std::chrono::seconds(120));
    if (code != nullptr) *code = exit;
    if (err != nullptr) *err = test_support::read_file(errors);
    return test_support::read_file(out);
  }

  struct Streams {
    nlohmann::json video, sound;
  };

  // The streams ffprobe reads, checked against what every take video is:
  // H.264 High 1080x1920 yuv420p, BT.709 limited range, progressive at 30/1
  // with `frames` frames, AAC LC at 48 kHz in stereo; and a decode of the
  // whole file that FFmpeg finds nothing wrong with.
  Streams expect_take_video(const std::filesystem::path &path, uint64_t frames) {
    const auto probe = nlohmann::json::parse(run_tool(
        {"ffprobe", "-v", "error", "-count_frames", "-show_streams", "-of", "json", path.string()}));
    Streams streams;
    EXPECT_EQ(probe["streams"].size(), 2u) << probe.dump(2);
    for (const auto &s : probe["streams"]) (s["codec_type"] == "video" ? streams.video : streams.sound) = s;
    const nlohmann::json &video = streams.video, &sound = streams.sound;
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["profile"], "High");
    EXPECT_EQ(video["width"], 1080);
    EXPECT_EQ(video["height"], 1920);
    EXPECT_EQ(video["pix_fmt"], "yuv420p");
    EXPECT_EQ(video["color_range"], "tv");
    EXPECT_EQ(video["color_space"], "bt709");
    EXPECT_EQ(video["color_transfer"], "bt709");
    EXPECT_EQ(video["color_primaries"], "bt709");
    EXPECT_EQ(video["field_order"], "progressive");
    EXPECT_EQ(video["r_frame_rate"], "30/1");
    EXPECT_EQ(video["avg_frame_rate"], "30/1");
    EXPECT_EQ(video["nb_read_frames"], std::to_string(frames));
    EXPECT_EQ(sound["codec_name"], "aac");
    EXPECT_EQ(sound["profile"], "LC");
    EXPECT_EQ(sound["sample_rate"], "48000");
    EXPECT_EQ(sound["channels"], 2);

    std::string errors;
    int code = -1;
    EXPECT_EQ(run_tool({"ffmpeg", "-v", "error", "-i", path.string(), "-f", "null", "-"}, &errors, &code), "");
    EXPECT_EQ(errors, "");
    EXPECT_EQ(code, 0);
    return streams;
  }

  test_support::TempDir dir_;
};

// Frame n: luma a level rising by 3 a frame plus a gradient that moves down
// with n and has whole periods in the picture, so that its average is the
// same in every frame; chroma a gradient across.
std::vector<uint8_t> moving_gradient(uint64_t n) {
  std::vector<uint8_t> f(kVideoNv12Bytes);
  for (uint32_t y = 0; y < kVideoHeight; ++y) {
    const auto level = static_cast<uint8_t>(40 + 3 * n + (y / 8 + 4 * n) % 48);
    std::fill_n(f.begin() + static_cast<ptrdiff_t>(y) * kVideoWidth, kVideoWidth, level);
  }
  for (size_t i = size_t{kVideoWidth} * kVideoHeight; i < f.size(); ++i) f[i] = static_cast<uint8_t>(64 + i % kVideoWidth / 8);
  return f;
}

TEST_F(Mp4File, ShortClipReadsBackAsHighProfileH264AndAacInOrder) {
  constexpr uint64_t kFrames = 45;
  constexpr uint64_t kAudioFrames = 72'000;  // 1.5 s, as long as the pictures
  std::vector<float> audio(2 * kAudioFrames);
  for (size_t i = 0; i < kAudioFrames; ++i) {
    const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
    audio[2 * i] = v;
    audio[2 * i + 1] = -v;
  }
  // Delivered in threes backwards (2, 1, 0, 5, 4, 3, ...).
  std::deque<uint64_t> order;
  for (uint64_t i = 0; i < kFrames; i += 3) order.insert(order.end(), {i + 2, i + 1, i});
  const std::filesystem::path path = dir_.path() / "Quaverly take.mp4";
  std::ofstream(path) << "an older file in the way";
  VideoProgress progress;
  size_t returned = 0;
  const EncoderJob in{
      .receive_frame = [&]() -> std::optional<VideoFrame> {
        if (order.empty()) return std::nullopt;
        const uint64_t n = order.front();
        order.pop_front();
        return VideoFrame{n, moving_gradient(n)};
      },
      .return_buffer =
          [&](std::vector<uint8_t> nv12) {
            EXPECT_EQ(nv12.size(), kVideoNv12Bytes);
            ++returned;
          },
      .path = path,
      .audio = audio,
      .progress = progress,
      .total_frames = kFrames,
      .audio_frames = kAudioFrames,
  };
  // The encoders' chatter (their settings and scores) stays out of standard
  // error, which is where the program's log lines go too.
  testing::internal::CaptureStderr();
  const Mp4Result written = video_writer_thread(in);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(progress.load(), 1000u);
  EXPECT_EQ(returned, kFrames);

  const auto [video, sound] = expect_take_video(path, kFrames);
  const double video_seconds = std::stod(video["duration"].get<std::string>());
  const double audio_seconds = std::stod(sound["duration"].get<std::string>());
  EXPECT_NEAR(video_seconds, 1.5, 1.0 / 30);
  EXPECT_NEAR(audio_seconds, video_seconds, 1.0 / 30);

  // The pictures in frame order: each frame's mean luma is 3 above the last.
  const auto frames = nlohmann::json::parse(run_tool(
      {"ffprobe", "-v", "error", "-f", "lavfi", "-i", "movie='" + path.string() + "',signalstats",
       "-show_entries", "frame_tags=lavfi.signalstats.YAVG", "-of", "json"}));
  ASSERT_EQ(frames["frames"].size(), kFrames) << frames.dump(2);
  double previous = 0.0;
  for (size_t n = 0; n < kFrames; ++n) {
    const double mean = std::stod(frames["frames"][n]["tags"]["lavfi.signalstats.YAVG"].get<std::string>());
    EXPECT_NEAR(mean, 40.0 + 3.0 * static_cast<double>(n) + 23.5, 1.0) << "frame " << n;
    EXPECT_GT(mean, previous) << "frame " << n;
    previous = mean;
  }
}

// The encoder's own record of its settings in the file (x264 writes them
// into the stream): two threads at most, whatever the machine has, and
// one when the thread that starts the encoder may run on one processor only,
// as under taskset.
TEST_F(Mp4File, TheEncoderRunsAtMostTwoThreadsOnTheProcessorsItMayUse) {
  auto settings = [&](const std::string &name) {
    const std::filesystem::path path = dir_.path() / name;
    uint64_t next = 0;
    VideoProgress progress;
    const std::vector<float> audio(2 * 4800, 0.0f);
    const EncoderJob in{
        .receive_frame = [&]() -> std::optional<VideoFrame> {
          if (next == 3) return std::nullopt;
          const uint64_t n = next++;
          return VideoFrame{n, moving_gradient(n)};
        },
        .return_buffer = [](std::vector<uint8_t>) {},
        .path = path,
        .audio = audio,
        .progress = progress,
        .total_frames = 3,
        .audio_frames = 4800,
    };
    EXPECT_TRUE(video_writer_thread(in));
    const std::string bytes = test_support::read_file(path);
    const size_t from = bytes.find("options: ");
    return from == std::string::npos ? std::string() : bytes.substr(from, bytes.find('\0', from) - from);
  };
  auto has = [](const std::string &options, const std::string &setting) {
    return (" " + options + " ").find(" " + setting + " ") != std::string::npos;
  };
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) >= 2) {
    const std::string options = settings("all.mp4");
    EXPECT_TRUE(has(options, "threads=2")) << options;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &all)) continue;
    CPU_SET(cpu, &one);
    break;
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::string options = settings("one.mp4");
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_TRUE(has(options, "threads=1")) << options;
}

// The export as the job wires it: the pipeline's frame workers feeding the
// real encoder body, one solid colour a frame.
TEST_F(Mp4File, TakeRenderedThroughThePipelineReadsBackFrameForFrame) {
  // Each colour with its luma once through the gamma table, in limited range.
  const std::pair<uint32_t, double> colours[] = {{0x000000, 16.0}, {0xFFFFFF, 235.0}, {0xFF0000, 63.0},
                                                 {0x00FF00, 173.0}, {0x0000FF, 32.0}, {0x808080, 116.0}};
  constexpr uint64_t kFrames = std::size(colours);
  const VideoFrameSource source{0, kFrames, [&](double seconds) {
                                  const auto n = static_cast<size_t>(std::llround(seconds * kVideoFramesPerSecond));
                                  return DrawList{Fill{rect_path(0, 0, kVideoWidth, kVideoHeight), {},
                                                       to_rgba(colours[n].first), FillRule::NonZero}};
                                }};
  const std::vector<float> audio(2 * kFrames * kVideoAudioRate / kVideoFramesPerSecond, 0.0f);
  const std::filesystem::path path = dir_.path() / "take.mp4";
  VideoProgress progress;
  const Mp4Result made = render_take_video_file(path, audio, kFrames, make_video_gamma_table(), source, progress);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(progress.load(), 1000u);

  const auto probe = nlohmann::json::parse(run_tool({"ffprobe", "-v", "error", "-count_frames", "-select_streams",
                                                     "v:0", "-show_streams", "-of", "json", path.string()}));
  ASSERT_EQ(probe["streams"].size(), 1u) << probe.dump(2);
  EXPECT_EQ(probe["streams"][0]["nb_read_frames"], std::to_string(kFrames));
  const auto frames = nlohmann::json::parse(run_tool(
      {"ffprobe", "-v", "error", "-f", "lavfi", "-i", "movie='" + path.string() + "',signalstats",
       "-show_entries", "frame_tags=lavfi.signalstats.YAVG", "-of", "json"}));
  ASSERT_EQ(frames["frames"].size(), kFrames) << frames.dump(2);
  for (size_t n = 0; n < kFrames; ++n) {
    const double mean = std::stod(frames["frames"][n]["tags"]["lavfi.signalstats.YAVG"].get<std::string>());
    EXPECT_NEAR(mean, colours[n].second, 2.0) << "frame " << n;
  }
}

// A chord of the test take on a pad, its notes ending after `held` seconds.
TakeEvent take_chord(double time, uint64_t pad, std::vector<int32_t> notes, std::string name, double held) {
  TakeEvent e;
  e.pad = pad;
  e.time = time;
  e.held = held;
  e.release = held;
  e.label = {notes, std::move(name), 0x2261D2};
  e.played.onsets.assign(notes.size(), 0.0);
  e.played.durations = std::vector<double>(notes.size(), held);
  e.played.notes = std::move(notes);
  return e;
}

// The luma planes' peak signal-to-noise ratio in dB.
double luma_psnr(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  constexpr size_t kLuma = size_t{kVideoWidth} * kVideoHeight;
  double squares = 0.0;
  for (size_t i = 0; i < kLuma; ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    squares += d * d;
  }
  const double mse = squares / static_cast<double>(kLuma);
  return mse == 0.0 ? 100.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The lag within +-max_lag at which sum over [from, to) of a[i] * b[i + lag]
// (left channels of interleaved stereo) is largest.
ptrdiff_t best_lag(std::span<const float> a, std::span<const float> b, size_t from, size_t to, ptrdiff_t max_lag) {
  ptrdiff_t best = 0;
  double best_sum = -1.0;
  for (ptrdiff_t lag = -max_lag; lag <= max_lag; ++lag) {
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) {
      const ptrdiff_t j = static_cast<ptrdiff_t>(i) + lag;
      if (j < 0 || 2 * static_cast<size_t>(j) >= b.size()) continue;
      sum += static_cast<double>(a[2 * i]) * static_cast<double>(b[2 * static_cast<size_t>(j)]);
    }
    if (sum > best_sum) {
      best_sum = sum;
      best = lag;
    }
  }
  return best;
}

std::vector<float> read_floats(const std::filesystem::path &path) {
  const std::string bytes = test_support::read_file(path);
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// A real take's video the way the export makes it: the scene's own frames,
// the offline render of its chords, the pipeline and the real encoder body,
// which is only watched on the way through. The file FFmpeg reads back must
// be the frames and audio the pipeline handed to the encoder.
TEST_F(Mp4File, ATwoChordTakeReadsBackAsThePipelineMadeIt) {
  // One piano sample: a sine sweeping up, so that the sound at any lag but
  // the right one matches itself poorly, unlike a steady tone.
  PianoSample sweep{60, {}, {}, double{kVideoAudioRate}};
  for (size_t i = 0; i < 3 * size_t{kVideoAudioRate}; ++i) {
    const double t = static_cast<double>(i) / kVideoAudioRate;
    sweep.left.push_back(static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * (200.0 * t + 150.0 * t * t))));
  }
  sweep.right = sweep.left;
  // The first chord after half a second of silence, so that the sound has an
  // onset inside the file that a shift in time cannot hide.
  const std::vector<TakeEvent> take = {take_chord(0.5, 0, {60, 64, 67}, "C", 0.6),
                                       take_chord(1.2, 4, {67, 71, 74}, "G", 0.6)};
  constexpr double kLoop = 2.0;
  const VideoScene scene =
      make_video_scene(take, kLoop, 0, false, 0, decode_logo_png(embedded_logo_png()));
  const double pass = video_pass_seconds(take, kLoop);
  const uint64_t total = video_frame_count(pass);
  ASSERT_EQ(scene.first_frame, 0u);
  ASSERT_EQ(scene.end_frame, total);
  ASSERT_GT(total, 61u);

  std::vector<RenderChord> chords;
  for (const TakeEvent &event : scene.events) chords.push_back(take_render_form(event));
  StereoSample rendered =
      render_take_offline(chords, 2.0 * pass + kVideoEndCardSeconds, {sweep}, 1.0f, kVideoAudioRate);
  ASSERT_EQ(rendered.left.size(), video_audio_frames(pass));
  fade_out_video_audio(rendered.left, rendered.right);
  std::vector<float> audio(2 * rendered.left.size());
  for (size_t i = 0; i < rendered.left.size(); ++i) {
    audio[2 * i] = rendered.left[i];
    audio[2 * i + 1] = rendered.right[i];
  }

  TextContext text = build_font_collection();
  const VideoFrameSource source{scene.first_frame, scene.end_frame, [&](double t) {
                                  DrawList list;
                                  build_video_frame(scene, text, t, list);
                                  return list;
                                }};
  // The frames kept as the pipeline delivered them, by index.
  const std::vector<uint64_t> kept_indices = {0, 30, 60, total - 1};
  std::map<uint64_t, std::vector<uint8_t>> kept;
  std::vector<float> given_audio;
  const EncoderBody watched = [&](const EncoderJob &in) {
    given_audio.assign(in.audio.begin(), in.audio.end());
    EncoderJob through = in;
    through.receive_frame = [&]() -> std::optional<VideoFrame> {
      std::optional<VideoFrame> frame = in.receive_frame();
      if (frame && std::ranges::find(kept_indices, frame->index) != kept_indices.end()) {
        kept[frame->index] = frame->nv12;
      }
      return frame;
    };
    return video_writer_thread(through).has_value();
  };
  const std::filesystem::path path = dir_.path() / "Quaverly take.mp4";
  VideoProgress progress;
  ASSERT_TRUE(render_take_video(path, audio, total, make_video_gamma_table(), source, progress, watched));
  EXPECT_EQ(progress.load(), 1000u);
  ASSERT_EQ(kept.size(), kept_indices.size());
  ASSERT_EQ(given_audio, audio);

  const auto [video, sound] = expect_take_video(path, total);
  // The priming the encoder puts in front is trimmed by the file itself.
  EXPECT_EQ(sound["start_time"], "0.000000");
  const double video_seconds = std::stod(video["duration"].get<std::string>());
  const double audio_seconds = std::stod(sound["duration"].get<std::string>());
  EXPECT_NEAR(video_seconds, static_cast<double>(total) / kVideoFramesPerSecond, 1e-6);
  EXPECT_NEAR(audio_seconds, video_seconds, 1.0 / kVideoFramesPerSecond);

  // The kept frames decoded, in index order, against what the pipeline made.
  std::string select = "select='";
  for (size_t k = 0; k < kept_indices.size(); ++k) {
    select += (k == 0 ? "" : "+") + std::string("eq(n\\,") + std::to_string(kept_indices[k]) + ")";
  }
  select += "'";
  const std::filesystem::path pictures = dir_.path() / "frames.nv12";
  std::string errors;
  int code = -1;
  run_tool({"ffmpeg", "-v", "error", "-i", path.string(), "-vf", select, "-fps_mode", "passthrough", "-f",
            "rawvideo", "-pix_fmt", "nv12", pictures.string()},
           &errors, &code);
  ASSERT_EQ(code, 0) << errors;
  const std::string decoded = test_support::read_file(pictures);
  ASSERT_EQ(decoded.size(), kept_indices.size() * kVideoNv12Bytes);
  for (size_t k = 0; k < kept_indices.size(); ++k) {
    const auto *start = reinterpret_cast<const uint8_t *>(decoded.data()) + k * kVideoNv12Bytes;
    const double psnr = luma_psnr({start, kVideoNv12Bytes}, kept[kept_indices[k]]);
    std::cout << "frame " << kept_indices[k] << ": Y PSNR " << psnr << " dB\n";
    EXPECT_GT(psnr, 35.0) << "frame " << kept_indices[k];
  }

  // The sound decoded lines up with the rendered sound: the best lag over the
  // first chord's onset is 0.
  const std::filesystem::path sound_file = dir_.path() / "sound.f32";
  run_tool({"ffmpeg", "-v", "error", "-i", path.string(), "-map", "0:a", "-f", "f32le", "-ac", "2", "-ar", "48000",
            sound_file.string()},
           &errors, &code);
  ASSERT_EQ(code, 0) << errors;
  const std::vector<float> heard = read_floats(sound_file);
  EXPECT_NEAR(static_cast<double>(heard.size() / 2), static_cast<double>(audio.size() / 2),
              double{kVideoAudioRate} / kVideoFramesPerSecond);
  const size_t onset = static_cast<size_t>(0.5 * kVideoAudioRate);
  const ptrdiff_t lag = best_lag(audio, heard, onset - 2400, onset + 9600, 3000);
  std::cout << "audio lag " << lag << " samples\n";
  EXPECT_LE(std::abs(lag), 1);
}

TEST_F(Mp4File, AFolderThatCannotBeWrittenFailsBeforeAnyFrame) {
  VideoProgress progress;
  bool received = false;
  const std::vector<float> audio(2 * 48000);
  const EncoderJob in{
      .receive_frame = [&]() -> std::optional<VideoFrame> {
        received = true;
        return std::nullopt;
      },
      .return_buffer = [](std::vector<uint8_t>) {},
      .path = dir_.path() / "missing" / "take.mp4",
      .audio = audio,
      .progress = progress,
      .total_frames = 1,
      .audio_frames = 48000,
  };
  // In the system's words, as the player is to read them.
  EXPECT_EQ(video_writer_thread(in), Mp4Result(std::unexpect, "No such file or directory"));
  EXPECT_FALSE(received);
  EXPECT_FALSE(std::filesystem::exists(in.path));
}

}  // namespace
