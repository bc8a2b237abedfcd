#include "export/mp4_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace
