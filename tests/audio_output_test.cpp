// The output stream and its supervisor over a fake audio output layer, with
// the program's millisecond clock and the supervisor's monotonic clock both
// driven by the tests.
#include "audio_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data_folder.h"
#include "synth_fixture.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The log goes to a crash folder of this test run.
class LogFolder : public testing::Environment {
 public:
  // mkdtemp writes the finished name over the X's, so the pattern has to be a writable string. A
  // failure aborts the run, since the log checks below have nothing to read without the folder.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "audio-output-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    init_crash_folder(root_);
  }
  void TearDown() override {
    // The error code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

 private:
  fs::path root_;
};

// Registered while globals are initialized, before the tests run. GoogleTest owns the environment
// and deletes it; the variable exists just to make the call happen.
const testing::Environment *const log_folder = testing::AddGlobalTestEnvironment(new LogFolder);

// Dereferences crash_dir(), so it must run after LogFolder::SetUp has set the folder.
void clear_log() {
  std::error_code ec;
  fs::remove(*crash_dir() / "log.txt", ec);
}

// The messages logged since clear_log, without their time stamps.
std::vector<std::string> logged() {
  // With no log file the first getline fails and the result is empty, which is what the tests that
  // expect no messages rely on.
  std::ifstream in(*crash_dir() / "log.txt");
  std::vector<std::string> messages;
  for (std::string line; std::getline(in, line);) {
    messages.push_back(line.size() > 20 ? line.substr(20) : line);  // "YYYY-MM-DD HH:MM:SS "
  }
  return messages;
}

// The stream and the layer refer to each other, so the stream's members that use the layer are
// defined after both classes.
class FakeLayer;

// Stands in for an opened device stream. Its callbacks are public so that a test can act as the
// device: call data to pull a buffer, call error to report a failure, or raise underrun_count.
class FakeStream final : public LayerStream {
 public:
  FakeStream(FakeLayer &layer, OutputDataFn data, OutputErrorFn error);
  ~FakeStream() override;
  std::expected<void, std::string> play() override;
  uint64_t underruns() const override { return underrun_count; }

  OutputDataFn data;
  OutputErrorFn error;
  // A running total for this stream, not a count since the last reading; tests set it to a higher
  // value to simulate new underruns.
  uint64_t underrun_count = 0;

 private:
  // The layer must outlive the stream, whose destructor still edits the layer's live list.
  FakeLayer &layer_;
};

// Succeeds at each step unless a test fills in the error text for that step or clears the device.
// The counters and the live list let tests see what was tried and which streams still exist.
class FakeLayer final : public AudioLayer {
 public:
  std::optional<OutputDevice> default_output_device() override {
    // Counted even when there is no device, so an unchanged count shows that nobody looked.
    ++device_queries;
    return device;
  }

  std::expected<OutputConfig, std::string> default_output_config(const OutputDevice &) override {
    if (!config_error.empty()) return std::unexpected(config_error);
    return config;
  }

  std::expected<std::unique_ptr<LayerStream>, std::string> build_output_stream(
      const OutputDevice &, const OutputConfig &, std::optional<uint32_t> fixed_frames,
      OutputDataFn data, OutputErrorFn error) override {
    // Counts attempts: the number goes up, and the requested frames are recorded, before a build
    // error is returned.
    ++builds;
    asked_fixed_frames = fixed_frames;
    if (!build_error.empty()) return std::unexpected(build_error);
    return std::make_unique<FakeStream>(*this, std::move(data), std::move(error));
  }

  std::optional<OutputDevice> device = OutputDevice{"speakers", "fake:speakers"};
  // Without a buffer size range a start logs "Default", which is why the supervisor tests expect
  // that word in their log lines.
  OutputConfig config{48000, 2, {}, std::nullopt};
  std::string config_error, build_error, play_error;  // empty: that step succeeds
  std::string error_while_playing;  // reported through the stream's callback during play()

  int device_queries = 0;
  int builds = 0;
  std::optional<uint32_t> asked_fixed_frames;
  // Non-owning: the unique_ptr returned by build_output_stream owns the stream, and the stream
  // adds and removes itself here.
  std::vector<FakeStream *> live;  // built and not dropped yet, oldest first
};

FakeStream::FakeStream(FakeLayer &layer, OutputDataFn data_fn, OutputErrorFn error_fn)
    : data(std::move(data_fn)), error(std::move(error_fn)), layer_(layer) {
  layer_.live.push_back(this);
}

FakeStream::~FakeStream() { std::erase(layer_.live, this); }

std::expected<void, std::string> FakeStream::play() {
  // The error callback fires before the result is returned, so a single play() can both report an
  // error and fail.
  if (!layer_.error_while_playing.empty()) error(layer_.error_while_playing);
  if (!layer_.play_error.empty()) return std::unexpected(layer_.play_error);
  return {};
}

// A shared record and a fake layer; the instance the tests leave behind is
// no longer live and is destroyed.
struct Rig {
  // Starts with no log, so logged() returns what this rig's own test or case wrote.
  Rig() { clear_log(); }
  ~Rig() {
    // The live pointer is cleared before the instance is destroyed, so that it never points at a
    // freed one. Streams have to be gone by then too, which is why tests declare the rig before
    // the stream or supervisor that uses it.
    synth_set_live_instance(nullptr);
    synth_destroy(shared->instance.exchange(nullptr));
  }

  std::shared_ptr<AudioShared> shared = std::make_shared<AudioShared>();
  FakeLayer layer;
};

// ---------------------------------------------------------------------------
// Output stream

TEST(AudioOutputStart, AsksForTheFixedBufferOnlyWhereTheRangeHoldsIt) {
  // 128 frames are requested when they lie within the range, both ends included: 64 to 1024 and
  // 128 to 128 hold them, while 256 to 1024 starts too high and 16 to 64 ends too low. Without a
  // range nothing is requested.
  const struct {
    std::optional<BufferSizeRange> range;
    uint32_t rate;
    std::optional<uint32_t> fixed;
    std::string log;
  } cases[] = {
      {BufferSizeRange{64, 1024}, 48000, 128, "[audio] started at 48000 Hz, Fixed(128)"},
      {BufferSizeRange{128, 128}, 44100, 128, "[audio] started at 44100 Hz, Fixed(128)"},
      {BufferSizeRange{256, 1024}, 48000, std::nullopt, "[audio] started at 48000 Hz, Default"},
      {BufferSizeRange{16, 64}, 48000, std::nullopt, "[audio] started at 48000 Hz, Default"},
      {std::nullopt, 96000, std::nullopt, "[audio] started at 96000 Hz, Default"},
  };
  for (const auto &c : cases) {
    // A new rig per case gives it an empty log and a record without an instance.
    Rig rig;
    rig.layer.config.buffer_range = c.range;
    rig.layer.config.sample_rate = c.rate;
    const auto started = start_audio_output(rig.shared, rig.layer);
    ASSERT_TRUE(started.has_value()) << c.log;
    EXPECT_EQ(rig.layer.asked_fixed_frames, c.fixed) << c.log;
    EXPECT_EQ(logged(), std::vector<std::string>{c.log});
    EXPECT_TRUE(rig.shared->stream_running.load());
    EXPECT_EQ(started->identity, "fake:speakers");
  }
}

TEST(AudioOutputStart, FailsWithTheLayersTextAndLeavesTheStreamStopped) {
  // The cases follow the order of the start's steps: device, configuration, rate check, instance,
  // build, play. The first four fail before an instance exists, the last two after it.
  const struct {
    const char *name;
    void (*arrange)(FakeLayer &);
    std::string error;
    bool instance_made;  // a failure after the instance step keeps the new instance
  } cases[] = {
      {"no device", [](FakeLayer &l) { l.device.reset(); }, "no output device", false},
      {"configuration", [](FakeLayer &l) { l.config_error = "format unreadable"; }, "format unreadable", false},
      {"rate the engine refuses", [](FakeLayer &l) { l.config.sample_rate = 500; },
       "the sound engine cannot run at 500 Hz", false},
      {"zero rate", [](FakeLayer &l) { l.config.sample_rate = 0; }, "the sound engine cannot run at 0 Hz", false},
      {"build", [](FakeLayer &l) { l.build_error = "device busy"; }, "device busy", true},
      {"play", [](FakeLayer &l) { l.play_error = "cannot start"; }, "cannot start", true},
  };
  for (const auto &c : cases) {
    Rig rig;
    c.arrange(rig.layer);
    const auto started = start_audio_output(rig.shared, rig.layer);
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_EQ(started.error(), c.error) << c.name;
    EXPECT_FALSE(rig.shared->stream_running.load()) << c.name;
    EXPECT_TRUE(rig.layer.live.empty()) << c.name << ": a stream that failed to play is dropped";
    EXPECT_TRUE(logged().empty()) << c.name;
    EXPECT_EQ(rig.shared->instance.load() != nullptr, c.instance_made) << c.name;
    if (c.instance_made) {
      // The instance that a failed build or play leaves behind has already been made the live one.
      EXPECT_EQ(synth_detail::live_instance.load(), rig.shared->instance.load()) << c.name;
    }
  }
}

TEST(AudioOutputStart, MakesANewInstanceOnlyWhenTheRateMovesByMoreThanHalfAHertz) {
  // The limit itself still keeps the instance: 48000.5 against 48000 differs by exactly 0.5 and is
  // kept, 48000.6 is replaced. Halves are exact in a double, so the boundary cases do not depend
  // on rounding.
  const struct {
    double recorded;  // sample_rate of the record when the device opens
    uint32_t device;
    bool replaced;
  } cases[] = {
      {48000.0, 48000, false}, {48000.5, 48000, false}, {47999.5, 48000, false},
      {48000.6, 48000, true},  {47999.4, 48000, true},  {48000.0, 44100, true},
  };
  for (const auto &c : cases) {
    Rig rig;
    // The returned stream is a temporary and is dropped at the end of this statement. The instance
    // survives it because the shared record holds it.
    ASSERT_TRUE(start_audio_output(rig.shared, rig.layer).has_value());
    SynthInstance *first = rig.shared->instance.load();
    // Changes just the recorded rate; the instance was made at 48000 Hz. This shows that the
    // record is what the next start compares with the device.
    rig.shared->sample_rate.set(c.recorded);
    rig.layer.config.sample_rate = c.device;
    const auto again = start_audio_output(rig.shared, rig.layer);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(rig.shared->instance.load() != first, c.replaced) << c.recorded << " -> " << c.device;
    if (!c.replaced) {
      // For example, a recorded 48000.5 stays 48000.5 and is not rounded to the device's 48000.
      EXPECT_EQ(rig.shared->sample_rate.get(), c.recorded) << "a kept instance changes nothing";
    }
  }
}

// A device at a rate the piano is not cached at starts at once, without
// resampling on the way; the piano follows on a thread of its own and goes
// into the live instance.
TEST(AudioOutputStart, ThePianoFollowsAStartAtARateItIsNotCachedAt) {
  Rig rig;
  std::vector<PianoSample> samples;
  // A tenth of a second at 44100 Hz, while the fake device runs at 48000 Hz, so the sample has to
  // be resampled before the engine can use it.
  samples.push_back(PianoSample{60, std::vector<float>(4410, 0.1f), std::vector<float>(4410, 0.1f), 44100.0});
  rig.shared->piano_samples.set(std::move(samples));
  ASSERT_TRUE(start_audio_output(rig.shared, rig.layer).has_value());
  // The piano is put in on another thread, so the test polls the log for the line that reports it.
  const auto put_in = [] {
    const std::vector<std::string> lines = logged();
    return std::find(lines.begin(), lines.end(), "[audio] piano put into the running engine") != lines.end();
  };
  // The minute is an upper limit for slow machines; the wait ends once the line is there.
  ASSERT_TRUE(test_support::eventually(put_in, std::chrono::seconds(60)));
  // The cache is shared with the thread that fills it, so it is read under its mutex.
  std::lock_guard lock(rig.shared->piano_cache.mutex);
  ASSERT_TRUE(rig.shared->piano_cache.value);
  EXPECT_EQ(rig.shared->piano_cache.value->rate, 48000.0);
  // 4410 frames at 44100 Hz last 0.1 s, which is 4800 frames at 48000 Hz.
  EXPECT_EQ(sample_slot_frames(rig.shared->piano_cache.value->samples.at(0).slot.get()), 4800);
}

TEST(AudioOutputStart, ANewInstanceTakesTheSettingsAndBecomesLive) {
  Rig rig;
  ASSERT_TRUE(start_audio_output(rig.shared, rig.layer).has_value());
  SynthInstance *first = rig.shared->instance.load();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(synth_sample_rate(first), 48000.0);
  EXPECT_EQ(synth_detail::live_instance.load(), first);
  // The test has set neither value yet, so these are what an untouched record gives a new
  // instance.
  EXPECT_EQ(first->level.load(), 0.64f);
  EXPECT_EQ(first->tempo.load(), 120.0);

  // The model's setters reach the live instance directly; reopening at the
  // same rate leaves what they set alone.
  synth_set_level(first, 0.3f);
  // The record now says 0.9 while the instance plays at 0.3. If reopening copied the settings
  // again, the level below would be 0.9.
  rig.shared->gain.set(0.9f);
  ASSERT_TRUE(start_audio_output(rig.shared, rig.layer).has_value());
  ASSERT_EQ(rig.shared->instance.load(), first);
  EXPECT_EQ(first->level.load(), 0.3f);

  rig.shared->gain.set(0.25f);
  rig.shared->bpm.set(90.0);
  rig.shared->metronome = true;
  // 44100 Hz is far beyond the half hertz of tolerance, so this start makes a new instance, which
  // takes gain, tempo and metronome from the record. After it, first is compared by address but
  // not read.
  rig.layer.config.sample_rate = 44100;
  ASSERT_TRUE(start_audio_output(rig.shared, rig.layer).has_value());
  SynthInstance *second = rig.shared->instance.load();
  ASSERT_NE(second, first);
  EXPECT_EQ(synth_sample_rate(second), 44100.0);
  EXPECT_EQ(rig.shared->sample_rate.get(), 44100.0);
  EXPECT_EQ(synth_detail::live_instance.load(), second);
  EXPECT_EQ(second->level.load(), 0.25f);
  EXPECT_EQ(second->tempo.load(), 90.0);
  EXPECT_EQ(second->metronome.load(), 1);
}

TEST(AudioOutputStart, TheStreamRendersTheLiveInstanceIntoTheDevicesChannels) {
  Rig rig;
  rig.layer.config.channels = 6;
  const auto started = start_audio_output(rig.shared, rig.layer);
  ASSERT_TRUE(started.has_value());
  SynthInstance *instance = rig.shared->instance.load();
  // A slot of constant value for key 60 gives the note something to play without loading any piano
  // samples.
  synth_test::install(instance, 60, synth_test::constant_slot(48000, 0.5f));
  synth_push_note(instance, 60, 1.0f, 0.0, 1.0, NO_ID, 0);

  constexpr size_t kFrames = 2048;
  // Filled with a value the engine is not expected to write, so that a channel left untouched
  // fails the zero check instead of passing as silence.
  std::vector<float> buffer(kFrames * 6, 123.0f);
  ASSERT_EQ(rig.layer.live.size(), 1u);
  // Acts as the device asking for data. The size passed is in samples, 2048 * 6 = 12288, while the
  // engine counts the 2048 frames.
  rig.layer.live[0]->data(buffer.data(), buffer.size());
  EXPECT_EQ(synth_frames_rendered(instance), static_cast<int64_t>(kFrames));
  bool sound = false;
  for (size_t f = 0; f < kFrames; ++f) {
    // One nonzero sample in the first two channels is enough, as the test is about where sound
    // lands, not how loud it is. The other four channels must be exactly zero in each frame.
    sound = sound || buffer[f * 6] != 0.0f || buffer[f * 6 + 1] != 0.0f;
    for (size_t ch = 2; ch < 6; ++ch) ASSERT_EQ(buffer[f * 6 + ch], 0.0f) << "frame " << f << " channel " << ch;
  }
  EXPECT_TRUE(sound);
}

TEST(AudioOutputStart, AStreamErrorGoesToStandardErrorAndFlagsTheStream) {
  Rig rig;
  const auto started = start_audio_output(rig.shared, rig.layer);
  ASSERT_TRUE(started.has_value());
  // Removes the "started" line, so the empty log at the end speaks for the error callback alone.
  // The callback prints and sets a flag; the log line about a failed stream comes from the
  // supervisor's check.
  clear_log();
  CaptureStderr();
  rig.layer.live.at(0)->error("device unplugged");
  EXPECT_EQ(GetCapturedStderr(), "Quaverly: audio error: device unplugged\n");
  EXPECT_TRUE(rig.shared->stream_failed.load());
  EXPECT_TRUE(logged().empty());
}

TEST(AudioOutputStart, AStreamThatFailsToPlayLeavesNoErrorForTheNextOne) {
  Rig rig;
  // The callback sets stream_failed during play(), then play() fails as well, so the start has to
  // clear the flag on its way out.
  rig.layer.error_while_playing = "sink gone";
  rig.layer.play_error = "sink gone";
  CaptureStderr();
  EXPECT_FALSE(start_audio_output(rig.shared, rig.layer).has_value());
  // The text does not matter here, but the capture has to be ended: GoogleTest allows one capture
  // of standard error at a time.
  GetCapturedStderr();
  EXPECT_TRUE(rig.layer.live.empty());
  EXPECT_FALSE(rig.shared->stream_failed.load()) << "the next stream would be rebuilt for nothing";
}

// Each block starts a new run of values, so that the output shows where the
// engine's blocks began and which of its two outputs landed where.
std::vector<int32_t> rendered_blocks;

// Stands in for the engine's render function and ignores its instance. It logs the block length in
// a global, since a plain function has no state of its own.
void numbered_render(SynthInstance *, float *left, float *right, int32_t frames) {
  // Taken before the push, so the first block starts from 0, the second from 100000. The step is
  // larger than the longest block, so runs cannot overlap, and the values stay small enough for a
  // float to hold them exactly.
  const auto base = static_cast<float>(rendered_blocks.size() * 100000);
  rendered_blocks.push_back(frames);
  for (int32_t i = 0; i < frames; ++i) {
    left[i] = base + static_cast<float>(i) + 1.0f;
    // The right side is minus three times the left, so sign and size tell the two apart and their
    // mono average is not zero.
    right[i] = -(base + static_cast<float>(i) + 1.0f) * 3.0f;
  }
}

// Clears the list of blocks, so a test compares the blocks of the latest callback made here. No
// engine is needed, because the render function is replaced before the callback is used.
OutputCallback numbered_callback(uint16_t channels) {
  rendered_blocks.clear();
  OutputCallback callback = make_output_callback(channels, nullptr);
  callback.render = numbered_render;
  return callback;
}

TEST(AudioOutputCallback, InterleavesByChannelCount) {
  // Mono averages left and right, stereo interleaves them, and more channels get left and right
  // first and zeros after.
  const struct {
    uint16_t channels;
    std::vector<float> first_two_frames;
  } cases[] = {
      {1, {-1.0f, -2.0f}},  // (1 + -3) / 2, (2 + -6) / 2
      {2, {1, -3, 2, -6}},
      {3, {1, -3, 0, 2, -6, 0}},
      {6, {1, -3, 0, 0, 0, 0, 2, -6, 0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    OutputCallback callback = numbered_callback(c.channels);
    // The 99s would show up in the comparison if the callback left a sample unwritten.
    std::vector<float> buffer(c.first_two_frames.size(), 99.0f);
    callback(buffer.data(), buffer.size());
    EXPECT_EQ(buffer, c.first_two_frames) << c.channels << " channels";
    // Two frames in one block whatever the channel count: for six channels, 12 samples / 6 = 2.
    EXPECT_EQ(rendered_blocks, std::vector<int32_t>{2});
  }
}

TEST(AudioOutputCallback, RendersLongBuffersInBlocksOfAtMost8192Frames) {
  OutputCallback callback = numbered_callback(2);
  std::vector<float> buffer(20000 * 2);
  callback(buffer.data(), buffer.size());
  EXPECT_EQ(rendered_blocks, (std::vector<int32_t>{8192, 8192, 3616}));
  // Frame 8191 is the last of the first block: 0 + 8191 + 1.
  EXPECT_EQ(buffer[2 * 8191], 8192.0f);
  EXPECT_EQ(buffer[2 * 8192], 100001.0f);  // the second block's first frame
  // Frame 16384 = 2 * 8192 opens the third block, whose base is 200000; the + 1 picks the right
  // channel.
  EXPECT_EQ(buffer[2 * 16384 + 1], -200001.0f * 3.0f);
  // The last frame is number 3615 of the third block: 200000 + 3615 + 1.
  EXPECT_EQ(buffer[2 * 19999], 203616.0f);
}

TEST(AudioOutputCallback, WritesWholeFramesOnly) {
  OutputCallback callback = numbered_callback(3);
  // Two samples are less than one frame of three channels, so nothing is rendered and the buffer
  // stays as it was.
  std::vector<float> short_buffer(2, 99.0f);
  callback(short_buffer.data(), short_buffer.size());
  EXPECT_TRUE(rendered_blocks.empty());
  EXPECT_EQ(short_buffer, (std::vector<float>{99.0f, 99.0f}));

  // 7 / 3 gives two whole frames; the seventh sample belongs to no frame and keeps its 99.
  std::vector<float> ragged(7, 99.0f);
  callback(ragged.data(), ragged.size());
  EXPECT_EQ(rendered_blocks, std::vector<int32_t>{2});
  EXPECT_EQ(ragged, (std::vector<float>{1, -3, 0, 2, -6, 0, 99.0f}));
}

// ---------------------------------------------------------------------------
// Buffer target

TEST(BufferTarget, UnderrunsDoubleItToTheLongestAndCalmHalvesItBackToTheFirst) {
  using Clock = std::chrono::steady_clock;
  // The clock's epoch serves as the start; times are passed in, so the test takes no real time.
  const Clock::time_point start{};
  // 256 frames first, 960 (20 ms at 48 kHz) at most.
  BufferTarget target = make_buffer_target(256, 960, start);
  EXPECT_EQ(target.frames, 256u);
  EXPECT_FALSE(target.calm(start + 1h)) << "nothing below the first";

  // The steps run in order on one target, each from the state the last one left. Doubling is
  // capped, 512 * 2 = 1024 becoming 960, and halving stops at the first size, 480 / 2 = 240
  // becoming 256. An underrun restarts the 20 s wait even when the size can grow no further: the
  // one at 20 ms puts the first halving at 20020 ms. A halving restarts it too, so the one at
  // 50000 ms is followed by the next at 70000 ms.
  const struct {
    const char *what;
    std::chrono::milliseconds at;  // after the start
    bool underrun;                 // else a calm check
    bool changes;
    uint32_t frames;
  } steps[] = {
      {"an underrun doubles", 0ms, true, true, 512},
      {"the next one reaches the longest", 10ms, true, true, 960},
      {"and no further", 20ms, true, false, 960},
      {"calm only 20 s after the last underrun", 20019ms, false, false, 960},
      {"then it halves", 20020ms, false, true, 480},
      {"not again at once", 20021ms, false, false, 480},
      {"an underrun meanwhile restarts the wait", 30000ms, true, true, 960},
      {"so 20 s after the halving is too soon", 40020ms, false, false, 960},
      {"20 s after that underrun it halves", 50000ms, false, true, 480},
      {"then down to the first, not below", 70000ms, false, true, 256},
      {"where it stays", 90000ms, false, false, 256},
  };
  for (const auto &step : steps) {
    const Clock::time_point now = start + step.at;
    // Both calls return whether the size changed, not whether the call was noted.
    EXPECT_EQ(step.underrun ? target.underrun(now) : target.calm(now), step.changes) << step.what;
    EXPECT_EQ(target.frames, step.frames) << step.what;
  }
}

// ---------------------------------------------------------------------------
// Supervisor

constexpr double kStartMs = 100000.0;

// Runs the supervisor without its thread: a test moves the clocks and calls each pass itself. The
// millisecond clock decides the back-off after a failed start and the idle minute; the monotonic
// clock decides when the once-a-second check is due and when a burst of underruns is over.
class AudioOutputSupervisor : public testing::Test {
 protected:
  // The lambda reads monotonic_ through this, so a change to the member is seen by the next pass.
  AudioOutputSupervisor() : supervisor_(make_supervisor(rig_.shared, rig_.layer, [this] { return monotonic_; })) {
    CaptureStderr();
  }
  ~AudioOutputSupervisor() override {
    // Ends the capture if the test has not done so, since an open one would break the next test's
    // CaptureStderr.
    if (!stderr_taken_) GetCapturedStderr();
  }

  void wake() { supervisor_pass(supervisor_, AudioCommand::Wake); }

  // Lets both clocks move on, then runs a pass whose wait timed out.
  void idle_pass(double ms) {
    advance(ms);
    supervisor_pass(supervisor_, std::nullopt);
  }

  // Moves both clocks by the same amount. Tests that need them apart change clock_ or monotonic_
  // directly.
  void advance(double ms) {
    clock_.advance(ms);
    monotonic_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::milli>(ms));
  }

  std::string take_stderr() {
    stderr_taken_ = true;
    return GetCapturedStderr();
  }

  AudioShared &shared() { return *rig_.shared; }
  FakeLayer &layer() { return rig_.layer; }

  ManualClock clock_{kStartMs};
  std::chrono::steady_clock::time_point monotonic_{};
  // Declared before supervisor_ and so destroyed after it: the supervisor's stream goes first,
  // while the layer it refers to still exists.
  Rig rig_;
  Supervisor supervisor_;
  bool stderr_taken_ = false;
};

TEST_F(AudioOutputSupervisor, AWakeOpensOneStreamAndEveryWakeIsAnswered) {
  wake();
  EXPECT_TRUE(supervisor_.stream.has_value());
  EXPECT_TRUE(shared().stream_running.load());
  EXPECT_EQ(supervisor_.kept_identity, "fake:speakers");
  EXPECT_EQ(shared().wakes_handled.load(), 1u);
  EXPECT_EQ(shared().last_activity_ms.load(), kStartMs);

  // The monotonic clock stands still, so no device check is due and the pass is about the wake
  // alone.
  clock_.advance(5000.0);
  wake();
  EXPECT_EQ(layer().builds, 1) << "a wake while a stream runs starts nothing";
  EXPECT_EQ(shared().wakes_handled.load(), 2u);
  // A wake counts as activity even when the stream already runs, which puts off the closing of an
  // idle stream.
  EXPECT_EQ(shared().last_activity_ms.load(), kStartMs + 5000.0);
  EXPECT_EQ(take_stderr(), "");
}

TEST_F(AudioOutputSupervisor, AFailedStartBacksOffForTwoSeconds) {
  layer().device.reset();
  wake();
  EXPECT_EQ(take_stderr(), "Quaverly: audio didn't start: no output device\n");
  EXPECT_EQ(logged(), std::vector<std::string>{"[audio] didn't start: no output device"});
  EXPECT_EQ(shared().last_failed_start_ms.load(), kStartMs);
  EXPECT_EQ(shared().wakes_handled.load(), 1u);
  EXPECT_FALSE(shared().stream_running.load());

  layer().device = OutputDevice{"speakers", "fake:speakers"};
  // The device is back, so a start would succeed now; the unchanged query count proves that none
  // was tried.
  const int queries = layer().device_queries;
  clock_.advance(1500.0);
  wake();
  EXPECT_EQ(layer().device_queries, queries) << "nothing tried within the back-off";
  // A wake inside the back-off still counts as handled, although it opened nothing.
  EXPECT_EQ(shared().wakes_handled.load(), 2u);
  EXPECT_FALSE(supervisor_.stream.has_value());

  // 1500 + 500 = 2000 ms after the failure: the back-off is over at exactly two seconds.
  clock_.advance(500.0);
  wake();
  EXPECT_TRUE(supervisor_.stream.has_value());
  EXPECT_TRUE(shared().stream_running.load());
  EXPECT_EQ(shared().wakes_handled.load(), 3u);
}

TEST_F(AudioOutputSupervisor, ChecksTheDeviceOncePerWholeSecondAndOnlyWithAStream) {
  idle_pass(5000.0);
  EXPECT_EQ(layer().device_queries, 0);

  // Puts the clock and the last check back to the same point, so that the seconds below are
  // counted from a known start.
  monotonic_ = {};
  supervisor_.last_check = monotonic_;
  wake();
  // Opening the stream queries the device as well, so the count is taken after the wake.
  const int after_start = layer().device_queries;
  idle_pass(999.0);
  EXPECT_EQ(layer().device_queries, after_start);
  idle_pass(1.0);
  EXPECT_EQ(layer().device_queries, after_start + 1);
  // The next second is counted from the last check: 999 ms after it nothing is asked, 1000 ms
  // after it the device is queried again.
  idle_pass(999.0);
  EXPECT_EQ(layer().device_queries, after_start + 1);
  idle_pass(1.0);
  EXPECT_EQ(layer().device_queries, after_start + 2);
  EXPECT_EQ(layer().builds, 1) << "the same device and no error: nothing to rebuild";
  EXPECT_EQ(take_stderr(), "");
}

TEST_F(AudioOutputSupervisor, ANewDefaultDeviceGetsANewStream) {
  wake();
  SynthInstance *first = shared().instance.load();
  clear_log();
  layer().device = OutputDevice{"headset", "fake:headset"};
  layer().config.sample_rate = 44100;
  layer().config.channels = 1;
  // A full second makes the check due, which finds an identity other than the kept one.
  idle_pass(1000.0);

  EXPECT_EQ(take_stderr(), "Quaverly: output device changed: fake:speakers -> fake:headset\n");
  // The change of device goes to standard error; the log gets just the new start.
  EXPECT_EQ(logged(), std::vector<std::string>{"[audio] started at 44100 Hz, Default"});
  EXPECT_EQ(layer().builds, 2);
  EXPECT_EQ(layer().live.size(), 1u) << "the old stream is dropped";
  EXPECT_EQ(supervisor_.kept_identity, "fake:headset");
  EXPECT_TRUE(shared().stream_running.load());
  EXPECT_NE(shared().instance.load(), first);
  EXPECT_EQ(synth_sample_rate(shared().instance.load()), 44100.0);
}

TEST_F(AudioOutputSupervisor, AStreamErrorRebuildsTheStreamAtTheNextCheck) {
  wake();
  SynthInstance *instance = shared().instance.load();
  clear_log();
  // The callback does no more than print and set stream_failed; the rebuild is left to the
  // supervisor's pass.
  layer().live.at(0)->error("device unplugged");
  idle_pass(999.0);
  EXPECT_EQ(layer().builds, 1) << "acted on at the check only";
  idle_pass(1.0);

  EXPECT_EQ(take_stderr(),
            "Quaverly: audio error: device unplugged\n"
            "Quaverly: the output stream failed; a new one\n");
  EXPECT_EQ(logged(), (std::vector<std::string>{"[audio] the stream failed: a new one",
                                                "[audio] started at 48000 Hz, Default"}));
  // Left set, the flag would make the next check rebuild a working stream.
  EXPECT_FALSE(shared().stream_failed.load());
  EXPECT_EQ(layer().builds, 2);
  EXPECT_EQ(layer().live.size(), 1u);
  EXPECT_TRUE(shared().stream_running.load());
  EXPECT_EQ(shared().instance.load(), instance) << "same rate, same instance";
}

// In the first case a failed stream cannot be built again. In the second the missing device counts
// as a change to an empty identity, so nothing follows the arrow in the message.
TEST_F(AudioOutputSupervisor, AFailedRebuildIsLoggedAndLeavesNoStream) {
  const struct {
    const char *name;
    void (*arrange)(FakeLayer &);
    std::string standard_error;
    std::vector<std::string> log;
  } cases[] = {
      {"stream error, then the build fails",
       [](FakeLayer &l) {
         l.live.at(0)->error("device unplugged");
         l.build_error = "device busy";
       },
       "Quaverly: audio error: device unplugged\nQuaverly: the output stream failed; a new one\n",
       {"[audio] the stream failed: a new one", "[audio] didn't start again: device busy"}},
      {"the device disappears", [](FakeLayer &l) { l.device.reset(); },
       "Quaverly: output device changed: fake:speakers -> \n", {"[audio] didn't start again: no output device"}},
  };
  // Ends the fixture's capture, because each case opens its own and two cannot be open at once.
  take_stderr();
  for (const auto &c : cases) {
    // Each case has its own rig and supervisor; from the fixture it uses just the clocks.
    Rig rig;
    Supervisor supervisor = make_supervisor(rig.shared, rig.layer, [this] { return monotonic_; });
    supervisor_pass(supervisor, AudioCommand::Wake);
    clear_log();
    // Begins after the wake, so the captured text belongs to the failing check.
    CaptureStderr();
    c.arrange(rig.layer);
    advance(1000.0);
    supervisor_pass(supervisor, std::nullopt);
    EXPECT_EQ(GetCapturedStderr(), c.standard_error) << c.name;
    EXPECT_EQ(logged(), c.log) << c.name;
    EXPECT_FALSE(supervisor.stream.has_value()) << c.name;
    EXPECT_TRUE(rig.layer.live.empty()) << c.name;
    EXPECT_FALSE(rig.shared->stream_running.load()) << c.name;
    // A failed rebuild sets the same time as a failed wake, the one the back-off is measured from.
    EXPECT_EQ(rig.shared->last_failed_start_ms.load(), millis_since_start()) << c.name;
    // Still one: a pass whose wait timed out is not a wake.
    EXPECT_EQ(rig.shared->wakes_handled.load(), 1u) << c.name;

    // Without a stream nothing is checked until a wake opens one again.
    const int queries = rig.layer.device_queries;
    advance(5000.0);
    supervisor_pass(supervisor, std::nullopt);
    EXPECT_EQ(rig.layer.device_queries, queries) << c.name;
  }
}

TEST_F(AudioOutputSupervisor, ClosesTheStreamOnlyWhenNothingHasNeededItForAMinute) {
  // A stream closes when the last wake or other activity and the last hiding of the window both
  // lie more than 60000 ms back and nothing is in use. Exactly 60000 ms keeps it open, 60000.5
  // closes it. 3.6e6 ms is an hour, so in those cases the wake is long past and what arrange sets
  // decides the outcome.
  const struct {
    const char *name;
    double after_wake_ms;  // when the check runs
    void (*arrange)(AudioShared &, double now);
    bool closes;
  } cases[] = {
      {"all quiet", 60000.5, [](AudioShared &, double) {}, true},
      {"all quiet for an hour", 3.6e6, [](AudioShared &, double) {}, true},
      {"woken exactly a minute ago", 60000.0, [](AudioShared &, double) {}, false},
      {"window visible", 3.6e6, [](AudioShared &s, double) { s.ui_visible = true; }, false},
      {"MIDI input open", 3.6e7, [](AudioShared &s, double) { s.midi_present = true; }, false},
      {"take playing", 3.6e6, [](AudioShared &s, double) { s.take_playing = true; }, false},
      {"hidden a minute ago", 3.6e6, [](AudioShared &s, double now) { s.last_hide_ms = now - 60000.0; }, false},
      {"hidden just over a minute ago", 3.6e6,
       [](AudioShared &s, double now) { s.last_hide_ms = now - 60000.5; }, true},
      {"chord a minute ago", 3.6e6, [](AudioShared &s, double now) { s.last_activity_ms = now - 60000.0; }, false},
      {"transport running", 3.6e6,
       [](AudioShared &s, double) {
         // The fake stream never asks for data by itself, so the test renders a block to run the
         // engine between the transport's start and the check.
         SynthInstance *instance = s.instance.load();
         synth_start_transport(instance, 0.0, 0);
         std::vector<float> left(64), right(64);
         synth_render(instance, left.data(), right.data(), 64);
       },
       false},
  };
  for (const auto &c : cases) {
    Rig rig;
    Supervisor supervisor = make_supervisor(rig.shared, rig.layer, [this] { return monotonic_; });
    // An earlier case may have moved the clock hours ahead; each wake has to happen at the same
    // start time.
    clock_.set(kStartMs);
    supervisor_pass(supervisor, AudioCommand::Wake);
    ASSERT_TRUE(supervisor.stream.has_value()) << c.name;
    SynthInstance *instance = rig.shared->instance.load();
    clock_.set(kStartMs + c.after_wake_ms);
    c.arrange(*rig.shared, millis_since_start());
    // One second is enough to make the check due, as the idle minute is measured on the other
    // clock.
    monotonic_ += 1s;
    supervisor_pass(supervisor, std::nullopt);
    EXPECT_EQ(!supervisor.stream.has_value(), c.closes) << c.name;
    EXPECT_EQ(!rig.shared->stream_running.load(), c.closes) << c.name;
    EXPECT_EQ(rig.layer.live.empty(), c.closes) << c.name;
    EXPECT_EQ(rig.shared->instance.load(), instance) << c.name << ": the instance stays either way";
  }
}

TEST_F(AudioOutputSupervisor, UnderrunsThatComeTogetherAreLoggedOnceWhenTheyStop) {
  wake();
  clear_log();
  // Valid until the stream is dropped; after the device change the new stream has to be fetched
  // from live again.
  FakeStream &stream = *layer().live.at(0);
  // A burst over three passes: counted, but not logged while it goes on.
  stream.underrun_count = 3;
  idle_pass(500.0);
  stream.underrun_count = 7;
  idle_pass(500.0);
  idle_pass(500.0);
  stream.underrun_count = 8;
  idle_pass(500.0);
  // The last rise, to 8, was seen at 2000 ms; at 2999 ms the quiet has lasted 999 ms, so the burst
  // still counts as going on.
  idle_pass(999.0);
  EXPECT_EQ(logged(), std::vector<std::string>{});
  // A whole second without one ends it: one line with the whole count.
  idle_pass(1.0);
  EXPECT_EQ(logged(), std::vector<std::string>{"[audio] the output ran dry: 8 underruns"});
  idle_pass(5000.0);
  EXPECT_EQ(logged().size(), 1u) << "a quiet stream logs nothing more";

  // The next burst counts from where the last one ended.
  stream.underrun_count = 9;
  // The total went from 8 to 9, so the line reports 1 and uses the singular.
  idle_pass(500.0);
  idle_pass(1000.0);
  EXPECT_EQ(logged().back(), "[audio] the output ran dry: 1 underrun");

  // A burst still going when the stream is dropped is logged with it, and
  // the new stream's own count starts from nothing.
  stream.underrun_count = 20;
  idle_pass(500.0);
  clear_log();
  layer().device = OutputDevice{"headset", "fake:headset"};
  // Two passes of 500 ms since the last check make this one due, so the new device is found while
  // the burst has been quiet for just half a second. The drop itself therefore writes the line, 20
  // - 9 = 11, before the new start is logged.
  idle_pass(500.0);
  EXPECT_EQ(logged(), (std::vector<std::string>{"[audio] the output ran dry: 11 underruns",
                                                "[audio] started at 48000 Hz, Default"}));
  ASSERT_EQ(layer().live.size(), 1u);
  // Compared with the old stream's total of 20 this would be no rise at all; counted from nothing
  // it is 2.
  layer().live.at(0)->underrun_count = 2;
  idle_pass(500.0);
  idle_pass(1000.0);
  EXPECT_EQ(logged().back(), "[audio] the output ran dry: 2 underruns");
  EXPECT_EQ(take_stderr(), "Quaverly: output device changed: fake:speakers -> fake:headset\n")
      << "underruns go to the log only";
}

TEST_F(AudioOutputSupervisor, ClosingTheChannelDropsTheStreamAndEndsTheLoop) {
  AudioSetup setup = create_audio();
  Rig rig;
  // The supervisor works on the record that came with the channel. Placing it in the rig lets the
  // rig's destructor clean up its instance.
  rig.shared = setup.handle.shared;
  {
    // Moved into this scope so that the sender is gone at its end. The channel is then closed with
    // three wakes still queued, and the loop below can run on the test's own thread and return.
    const AudioHandle handle = std::move(setup.handle);
    for (int i = 0; i < 3; ++i) handle.sender.send(AudioCommand::Wake);
  }
  Supervisor supervisor = make_supervisor(rig.shared, rig.layer, [this] { return monotonic_; });
  run_audio_supervisor(supervisor, setup.receiver);  // returns once it sees the channel closed

  EXPECT_EQ(rig.shared->wakes_handled.load(), 3u) << "every queued wake is handled";
  // The first wake opens the stream, and the other two find it running.
  EXPECT_EQ(rig.layer.builds, 1);
  EXPECT_FALSE(supervisor.stream.has_value());
  EXPECT_TRUE(rig.layer.live.empty());
  EXPECT_FALSE(rig.shared->stream_running.load());
}

}  // namespace
