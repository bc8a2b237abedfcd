#include "mp4.h"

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

#include "engine.h"
#include "take_playback.h"
#include "text.h"
#include "video.h"
#include "video_scene.h"
#include "test_support.h"

namespace {

// What the encoder did, in order: what it received and what it wrote.
struct Event {
  enum Kind { kOpen, kReceive, kVideo, kAudio, kFinish } kind = kOpen;
  uint64_t index = 0;    // kReceive, kVideo: the frame
  int64_t time = 0;      // kVideo, kAudio
  int64_t duration = 0;  // kVideo, kAudio
  std::vector<int16_t> samples{};  // kAudio
  uint32_t progress = 0;         // kVideo: the counter when the frame came
};

// What the recording sink says when a call of its fails.
constexpr char kSinkFailure[] = "No space left on device";

// A sink that records every call and fails the ones it is told to.
struct RecordingSink final : Mp4Sink {
  std::vector<Event> &log;
  VideoProgress &progress;
  bool open_ok = true;
  bool finish_ok = true;
  std::optional<uint64_t> fail_video;  // the frame index whose write fails
  std::optional<size_t> fail_audio;    // the audio write (from 0) that fails
  size_t audio_calls = 0;

  RecordingSink(std::vector<Event> &l, VideoProgress &p) : log(l), progress(p) {}
  bool open(const std::filesystem::path &) override {
    log.push_back({.kind = Event::kOpen});
    return open_ok;
  }
  bool write_video(uint64_t index, int64_t time, int64_t duration, std::span<const uint8_t>) override {
    log.push_back({.kind = Event::kVideo, .index = index, .time = time, .duration = duration,
                   .progress = progress.load()});
    return fail_video != index;
  }
  bool write_audio(int64_t time, int64_t duration, std::span<const int16_t> samples) override {
    log.push_back({.kind = Event::kAudio, .time = time, .duration = duration,
                   .samples = {samples.begin(), samples.end()}});
    return fail_audio != audio_calls++;
  }
  bool finish() override {
    log.push_back({.kind = Event::kFinish});
    return finish_ok;
  }
  std::string failure() const override { return kSinkFailure; }
};

// One encoder run over a recording sink: the frames arrive in the given
// order, then the channel closes.
struct Encoding {
  std::vector<Event> log;
  VideoProgress progress;
  RecordingSink sink{log, progress};
  std::deque<uint64_t> arrivals;
  std::vector<uint64_t> returned;  // the frames whose buffers came back
  std::vector<float> audio;
  uint64_t total_frames = 0;

  Encoding(std::vector<uint64_t> order, uint64_t total, uint64_t audio_frames)
      : arrivals(order.begin(), order.end()), audio(2 * audio_frames, 0.25f), total_frames(total) {}

  Mp4Result encode() {
    const EncoderJob in{
        .receive_frame = [this]() -> std::optional<VideoFrame> {
          if (arrivals.empty()) return std::nullopt;
          const uint64_t index = arrivals.front();
          arrivals.pop_front();
          log.push_back({.kind = Event::kReceive, .index = index});
          // The buffer carries its frame's index, to see which one comes back.
          return VideoFrame{index, {static_cast<uint8_t>(index)}};
        },
        .return_buffer = [this](std::vector<uint8_t> nv12) { returned.push_back(nv12.at(0)); },
        .path = "take.mp4",
        .audio = audio,
        .progress = progress,
        .total_frames = total_frames,
        .audio_frames = audio.size() / 2,
    };
    return encode_take_mp4(in, sink);
  }

  std::vector<Event> of(Event::Kind kind) const {
    std::vector<Event> picked;
    for (const Event &e : log) {
      if (e.kind == kind) picked.push_back(e);
    }
    return picked;
  }
  // Audio frames in the file when frame index was written.
  uint64_t audio_before(uint64_t index) const {
    uint64_t frames = 0;
    for (const Event &e : log) {
      if (e.kind == Event::kVideo && e.index == index) return frames;
      if (e.kind == Event::kAudio) frames += e.samples.size() / 2;
    }
    ADD_FAILURE() << "frame " << index << " never written";
    return 0;
  }
};

std::vector<Event::Kind> kinds(const std::vector<Event> &log) {
  std::vector<Event::Kind> k;
  for (const Event &e : log) k.push_back(e.kind);
  return k;
}

std::vector<uint64_t> indices(const std::vector<Event> &events) {
  std::vector<uint64_t> i;
  for (const Event &e : events) i.push_back(e.index);
  return i;
}

using K = Event::Kind;

TEST(Mp4Encoder, EarlyFramesWaitForFrameZeroAndGoOutInOrder) {
  Encoding run({1, 2, 0}, 3, 3 * 48000);
  ASSERT_TRUE(run.encode());
  EXPECT_EQ(kinds(run.log), (std::vector<K>{K::kOpen, K::kReceive, K::kReceive, K::kReceive, K::kAudio, K::kVideo,
                                            K::kAudio, K::kVideo, K::kAudio, K::kVideo, K::kAudio, K::kFinish}));
  const std::vector<Event> video = run.of(K::kVideo);
  EXPECT_EQ(indices(video), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(video[0].time, 0);
  EXPECT_EQ(video[1].time, 333'333);
  EXPECT_EQ(video[2].time, 666'666);
  for (const Event &v : video) EXPECT_EQ(v.duration, 333'333);
  EXPECT_EQ(run.returned, (std::vector<uint64_t>{0, 1, 2}));
  // The first second of audio goes in before the first picture.
  const Event first = run.of(K::kAudio).front();
  EXPECT_EQ(first.time, 0);
  EXPECT_EQ(first.duration, 10'000'000);
  EXPECT_EQ(first.samples.size(), 2u * 48000);
}

// 174 frames and 5.8 s of audio, delivered in pairs swapped (1, 0, 3, 2, ...).
TEST(Mp4Encoder, AudioRunsOneSecondAheadOfEachFrame) {
  std::vector<uint64_t> order;
  for (uint64_t i = 0; i < 174; i += 2) order.insert(order.end(), {i + 1, i});
  Encoding run(order, 174, 278'400);
  ASSERT_TRUE(run.encode());

  // a(n) = (n / 30 + 1) x 48000 in double, truncated: a(32) is 99,199, not
  // 99,200, as 32 / 30 is not exact; the last frames are held to the end.
  const struct {
    uint64_t frame;
    uint64_t audio;
    int64_t time;
  } table[] = {{0, 48'000, 0},           {1, 49'600, 333'333},     {31, 97'600, 10'333'323},
               {32, 99'199, 10'666'656}, {33, 100'800, 10'999'989}, {143, 276'800, 47'666'619},
               {144, 278'400, 47'999'952}, {173, 278'400, 57'666'609}};
  const std::vector<Event> video = run.of(K::kVideo);
  ASSERT_EQ(video.size(), 174u);
  for (const auto &row : table) {
    EXPECT_EQ(run.audio_before(row.frame), row.audio) << "frame " << row.frame;
    EXPECT_EQ(video[row.frame].index, row.frame);
    EXPECT_EQ(video[row.frame].time, row.time) << "frame " << row.frame;
  }

  // The blocks follow each other without gap or overlap and cover the audio
  // exactly; each one's time and duration are its frames in 100 ns, truncated.
  uint64_t start = 0;
  for (const Event &a : run.of(K::kAudio)) {
    const uint64_t frames = a.samples.size() / 2;
    ASSERT_GT(frames, 0u);
    EXPECT_EQ(a.time, static_cast<int64_t>(start * 10'000'000 / 48'000));
    EXPECT_EQ(a.duration, static_cast<int64_t>(frames * 10'000'000 / 48'000));
    start += frames;
  }
  EXPECT_EQ(start, 278'400u);
  // The blocks around the inexact a(32).
  const std::vector<Event> audio = run.of(K::kAudio);
  EXPECT_EQ(audio[32].samples.size(), 2u * 1'599);
  EXPECT_EQ(audio[33].samples.size(), 2u * 1'601);
  EXPECT_EQ(audio[32].time, 20'333'333);  // 97,600 frames

  // Per mille of the frames written, read as the next frame comes.
  EXPECT_EQ(video[0].progress, 0u);
  EXPECT_EQ(video[1].progress, 5u);     // 1000 / 174
  EXPECT_EQ(video[87].progress, 500u);  // after frame 86: 87,000 / 174
  for (size_t i = 1; i < video.size(); ++i) EXPECT_GE(video[i].progress, video[i - 1].progress);
  EXPECT_EQ(run.progress.load(), 1000u);
  EXPECT_EQ(run.returned.size(), 174u);
}

TEST(Mp4Encoder, AudioShorterThanASecondGoesInWholeBeforeFrameZero) {
  Encoding run({0, 1, 2}, 3, 12'000);
  ASSERT_TRUE(run.encode());
  const std::vector<Event> audio = run.of(K::kAudio);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].samples.size(), 2u * 12'000);
  EXPECT_EQ(audio[0].duration, 2'500'000);
  EXPECT_EQ(run.audio_before(0), 12'000u);
}

TEST(Mp4Encoder, ZeroFramesWritesTheWholeAudioAndFinishes) {
  Encoding run({}, 0, 72'000);
  ASSERT_TRUE(run.encode());
  ASSERT_EQ(kinds(run.log), (std::vector<K>{K::kOpen, K::kAudio, K::kFinish}));
  EXPECT_EQ(run.log[1].time, 0);
  EXPECT_EQ(run.log[1].duration, 15'000'000);
  EXPECT_EQ(run.log[1].samples.size(), 2u * 72'000);
}

TEST(Mp4Encoder, SamplesBecomeSixteenBitsClampedAndRoundedAwayFromZero) {
  Encoding run({}, 0, 4);
  run.audio = {0.5f, -0.5f, 1.5f, -3.0f, 0.25f, -1.0f, NAN, 0.0f};
  ASSERT_TRUE(run.encode());
  EXPECT_EQ(run.of(K::kAudio).at(0).samples,
            (std::vector<int16_t>{16'384, -16'384, 32'767, -32'767, 8'192, -32'767, 0, 0}));
}

// A failure anywhere is the export's failure, with the sink's reason: the
// file is not finished and the encoder stops receiving at once, so that the
// workers' sends fail.
TEST(Mp4Encoder, AFailedWriteFailsTheExport) {
  {
    SCOPED_TRACE("the last audio block, after the last frame");
    Encoding run({0, 1, 2}, 3, 3 * 48000);
    run.sink.fail_audio = 3;
    EXPECT_EQ(run.encode(), Mp4Result(std::unexpect, kSinkFailure));
    EXPECT_EQ(kinds(run.log).back(), K::kAudio);
    EXPECT_EQ(run.of(K::kAudio).back().samples.size(), 2u * (144'000 - 51'200));
  }
  {
    SCOPED_TRACE("a frame; later frames already waiting");
    Encoding run({1, 0, 3, 2, 4, 5, 6}, 7, 3 * 48000);
    run.sink.fail_video = 1;
    EXPECT_EQ(run.encode(), Mp4Result(std::unexpect, kSinkFailure));
    EXPECT_EQ(kinds(run.log).back(), K::kVideo);
    EXPECT_EQ(run.of(K::kReceive).size(), 2u);
    EXPECT_EQ(run.returned, (std::vector<uint64_t>{0}));
  }
  {
    SCOPED_TRACE("the audio before a frame");
    Encoding run({0, 1, 2}, 3, 3 * 48000);
    run.sink.fail_audio = 1;
    EXPECT_EQ(run.encode(), Mp4Result(std::unexpect, kSinkFailure));
    EXPECT_EQ(indices(run.of(K::kVideo)), (std::vector<uint64_t>{0}));
    EXPECT_EQ(kinds(run.log).back(), K::kAudio);
  }
  {
    SCOPED_TRACE("opening: nothing is received");
    Encoding run({0}, 1, 48000);
    run.sink.open_ok = false;
    EXPECT_EQ(run.encode(), Mp4Result(std::unexpect, kSinkFailure));
    EXPECT_EQ(kinds(run.log), (std::vector<K>{K::kOpen}));
  }
  {
    SCOPED_TRACE("finishing");
    Encoding run({0}, 1, 48000);
    run.sink.finish_ok = false;
    EXPECT_EQ(run.encode(), Mp4Result(std::unexpect, kSinkFailure));
    EXPECT_EQ(kinds(run.log).back(), K::kFinish);
  }
}

TEST(Mp4Encoder, FrameChannelClosingEarlyFailsWithoutFinishing) {
  Encoding run({2, 1}, 3, 48000);
  EXPECT_EQ(run.encode(), Mp4Result(std::unexpect, "the video's pictures stopped before its end"));
  EXPECT_EQ(kinds(run.log), (std::vector<K>{K::kOpen, K::kReceive, K::kReceive}));
  EXPECT_EQ(run.progress.load(), 0u);
}

// ---------------------------------------------------------------------------
// The FFmpeg sink, read back by FFmpeg's own tools.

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
