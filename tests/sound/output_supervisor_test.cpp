// The supervisor over a fake audio output layer, with the program's
// millisecond clock and the supervisor's monotonic clock both driven by the
// tests.
#include "sound/output_supervisor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sound/audio_shared.h"
#include "sound/output_layer.h"
#include "support/output_stream_fixture.h"
#include "synth.h"

namespace {

using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr double kStartMs = 100000.0;

// Each test calls supervisor_pass itself, on its own thread, so a pass happens only when asked for
// and at a time the test has chosen. The millisecond clock dates wakes, failures and activity; the
// monotonic one decides when the device check is due.
class AudioOutputSupervisor : public testing::Test {
 protected:
  // The supervisor asks for the time through this lambda, which reads monotonic_ anew at each
  // call, so a later change to the member is seen by the next pass.
  AudioOutputSupervisor() : supervisor_(make_supervisor(rig_.shared, rig_.layer, [this] { return monotonic_; })) {
    CaptureStderr();
  }
  // A capture still open here would collide with the one the next test starts, so it is ended
  // unless the test has already taken the text.
  ~AudioOutputSupervisor() override {
    if (!stderr_taken_) GetCapturedStderr();
  }

  void wake() { supervisor_pass(supervisor_, AudioCommand::Wake); }

  // Lets both clocks move on, then runs a pass whose wait timed out.
  void idle_pass(double ms) {
    advance(ms);
    supervisor_pass(supervisor_, std::nullopt);
  }

  // Both clocks move by the same amount. Tests that call clock_.advance directly leave the
  // monotonic clock where it is, so that no device check falls due in between.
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
  Rig rig_;
  // Declared after the clocks and the rig because its initializer uses them, and members are built
  // in order of declaration and destroyed in reverse.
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

  // The later time lets the second wake be told from the first: it builds nothing, but it must
  // still count as handled and renew the activity stamp.
  clock_.advance(5000.0);
  wake();
  EXPECT_EQ(layer().builds, 1) << "a wake while a stream runs starts nothing";
  EXPECT_EQ(shared().wakes_handled.load(), 2u);
  EXPECT_EQ(shared().last_activity_ms.load(), kStartMs + 5000.0);
  EXPECT_EQ(take_stderr(), "");
}

TEST_F(AudioOutputSupervisor, AFailedStartBacksOffForTwoSeconds) {
  layer().device.reset();
  wake();
  EXPECT_EQ(take_stderr(), "Quaverly: audio didn't start: no output device\n");
  EXPECT_EQ(log_lines(), std::vector<std::string>{"[audio] didn't start: no output device"});
  EXPECT_EQ(shared().last_failed_start_ms.load(), kStartMs);
  EXPECT_EQ(shared().wakes_handled.load(), 1u);
  EXPECT_FALSE(shared().stream_running.load());

  // The device is back before the next wake, so only the back-off can keep that wake from opening
  // a stream.
  layer().device = OutputDevice{"speakers", "fake:speakers"};
  const int queries = layer().device_queries;
  clock_.advance(1500.0);
  wake();
  EXPECT_EQ(layer().device_queries, queries) << "nothing tried within the back-off";
  // A wake refused by the back-off is answered too, since the caller waits for this count to move.
  EXPECT_EQ(shared().wakes_handled.load(), 2u);
  EXPECT_FALSE(supervisor_.stream.has_value());

  // This makes 1500 + 500 = 2000 ms since the failure, and exactly two seconds is enough. It also
  // shows that the refused wake did not restart the back-off.
  clock_.advance(500.0);
  wake();
  EXPECT_TRUE(supervisor_.stream.has_value());
  EXPECT_TRUE(shared().stream_running.load());
  EXPECT_EQ(shared().wakes_handled.load(), 3u);
}

TEST_F(AudioOutputSupervisor, ChecksTheDeviceOncePerWholeSecondAndOnlyWithAStream) {
  idle_pass(5000.0);
  EXPECT_EQ(layer().device_queries, 0);

  // Puts the clock and the last check at the same instant, so the 999 ms and 1 ms steps below are
  // measured from a known point.
  monotonic_ = {};
  supervisor_.last_check = monotonic_;
  wake();
  const int after_start = layer().device_queries;
  idle_pass(999.0);
  EXPECT_EQ(layer().device_queries, after_start);
  idle_pass(1.0);
  EXPECT_EQ(layer().device_queries, after_start + 1);
  // The second interval runs from the check just made: 999 ms is again too short and the full 1000
  // ms is enough.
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
  // The new device also differs in rate and channels, so the rebuild must read the configuration
  // afresh, and the changed rate brings a new instance.
  layer().config.sample_rate = 44100;
  layer().config.channels = 1;
  idle_pass(1000.0);

  EXPECT_EQ(take_stderr(), "Quaverly: output device changed: fake:speakers -> fake:headset\n");
  EXPECT_EQ(log_lines(), std::vector<std::string>{"[audio] started at 44100 Hz, Default"});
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
  // The error only sets a flag. The rebuild waits for a pass on which the one-second check is due.
  layer().live.at(0)->error("device unplugged");
  idle_pass(999.0);
  EXPECT_EQ(layer().builds, 1) << "acted on at the check only";
  idle_pass(1.0);

  EXPECT_EQ(take_stderr(),
            "Quaverly: audio error: device unplugged\n"
            "Quaverly: the output stream failed; a new one\n");
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"[audio] the stream failed: a new one",
                                                "[audio] started at 48000 Hz, Default"}));
  // If the flag stayed set, the following check would rebuild a healthy stream.
  EXPECT_FALSE(shared().stream_failed.load());
  EXPECT_EQ(layer().builds, 2);
  EXPECT_EQ(layer().live.size(), 1u);
  EXPECT_TRUE(shared().stream_running.load());
  EXPECT_EQ(shared().instance.load(), instance) << "same rate, same instance";
}

TEST_F(AudioOutputSupervisor, AFailedRebuildIsLoggedAndLeavesNoStream) {
  const struct {
    const char *name;
    void (*arrange)(FakeLayer &);
    std::string standard_error;
    std::vector<std::string> log;
  } cases[] = {
      {"stream error, then the build fails",
       [](FakeLayer &l) {
         // The error hits the stream that is already open, while the build failure affects only
         // the attempt to replace it.
         l.live.at(0)->error("device unplugged");
         l.build_error = "device busy";
       },
       "Quaverly: audio error: device unplugged\nQuaverly: the output stream failed; a new one\n",
       {"[audio] the stream failed: a new one", "[audio] didn't start again: device busy"}},
      {"the device disappears", [](FakeLayer &l) { l.device.reset(); },
       "Quaverly: output device changed: fake:speakers -> \n", {"[audio] didn't start again: no output device"}},
  };
  // Ends the fixture's capture, because each case below opens one of its own, after its first
  // stream has started.
  take_stderr();
  for (const auto &c : cases) {
    Rig rig;
    Supervisor supervisor = make_supervisor(rig.shared, rig.layer, [this] { return monotonic_; });
    supervisor_pass(supervisor, AudioCommand::Wake);
    clear_log();
    CaptureStderr();
    c.arrange(rig.layer);
    // Each local supervisor reads the fixture's monotonic clock, so this also makes its device
    // check due.
    advance(1000.0);
    supervisor_pass(supervisor, std::nullopt);
    EXPECT_EQ(GetCapturedStderr(), c.standard_error) << c.name;
    EXPECT_EQ(log_lines(), c.log) << c.name;
    EXPECT_FALSE(supervisor.stream.has_value()) << c.name;
    EXPECT_TRUE(rig.layer.live.empty()) << c.name;
    EXPECT_FALSE(rig.shared->stream_running.load()) << c.name;
    // A failed rebuild is stamped like a failed first start, so wakes that follow it back off as
    // well.
    EXPECT_EQ(rig.shared->last_failed_start_ms.load(), millis_since_start()) << c.name;
    // The count covers wakes alone; the pass that tried the rebuild adds nothing.
    EXPECT_EQ(rig.shared->wakes_handled.load(), 1u) << c.name;

    // Without a stream nothing is checked until a wake opens one again.
    const int queries = rig.layer.device_queries;
    advance(5000.0);
    supervisor_pass(supervisor, std::nullopt);
    EXPECT_EQ(rig.layer.device_queries, queries) << c.name;
  }
}

// A stream closes when the window is hidden, no MIDI input, take or transport is active, and both
// the last activity and the last hide lie more than 60000 ms back. Except for the first and third
// rows, the cases wait far longer than that, so the one condition they arrange decides the
// outcome.
TEST_F(AudioOutputSupervisor, ClosesTheStreamOnlyWhenNothingHasNeededItForAMinute) {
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
         SynthInstance *instance = s.instance.load();
         synth_start_transport(instance, 0.0, 0);
         // One block is rendered after the transport is started, so that the engine has run with
         // it before the supervisor's check.
         std::vector<float> left(64), right(64);
         synth_render(instance, left.data(), right.data(), 64);
       },
       false},
  };
  for (const auto &c : cases) {
    Rig rig;
    Supervisor supervisor = make_supervisor(rig.shared, rig.layer, [this] { return monotonic_; });
    // The case before may have left the clock hours ahead, so it is set back and the wake is
    // always stamped with kStartMs.
    clock_.set(kStartMs);
    supervisor_pass(supervisor, AudioCommand::Wake);
    ASSERT_TRUE(supervisor.stream.has_value()) << c.name;
    SynthInstance *instance = rig.shared->instance.load();
    clock_.set(kStartMs + c.after_wake_ms);
    // The lambda runs after the clock has moved, so its now is the time of the check, and now -
    // 60000.0 lies exactly on the limit that still keeps the stream open.
    c.arrange(*rig.shared, millis_since_start());
    // A second on the monotonic clock makes the check due in every case; how long the stream has
    // been idle is judged by the other clock.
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
  // The reference is good only while this stream lives. Once the device change below drops it, the
  // new stream has to be fetched from the layer again.
  FakeStream &stream = *layer().live.at(0);
  // A burst over three passes: counted, but not logged while it goes on.
  stream.underrun_count = 3;
  idle_pass(500.0);
  stream.underrun_count = 7;
  idle_pass(500.0);
  // A pass without a new underrun, but just 500 ms after the last one was seen, so the burst goes
  // on.
  idle_pass(500.0);
  stream.underrun_count = 8;
  idle_pass(500.0);
  idle_pass(999.0);
  EXPECT_EQ(log_lines(), std::vector<std::string>{});
  // A whole second without one ends it: one line with the whole count.
  idle_pass(1.0);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"[audio] the output ran dry: 8 underruns"});
  idle_pass(5000.0);
  EXPECT_EQ(log_lines().size(), 1u) << "a quiet stream logs nothing more";

  // The next burst counts from where the last one ended.
  stream.underrun_count = 9;
  // The stream's counter never resets, so the number logged is a difference: 9 - 8 = 1, which also
  // takes the singular word.
  idle_pass(500.0);
  idle_pass(1000.0);
  EXPECT_EQ(log_lines().back(), "[audio] the output ran dry: 1 underrun");

  // A burst still going when the stream is dropped is logged with it, and
  // the new stream's own count starts from nothing.
  stream.underrun_count = 20;
  idle_pass(500.0);
  clear_log();
  layer().device = OutputDevice{"headset", "fake:headset"};
  // Only 500 ms have passed since the burst was last seen growing, so it is the drop that logs it,
  // as 20 - 9 = 11, ahead of the new stream's start line.
  idle_pass(500.0);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"[audio] the output ran dry: 11 underruns",
                                                "[audio] started at 48000 Hz, Default"}));
  ASSERT_EQ(layer().live.size(), 1u);
  layer().live.at(0)->underrun_count = 2;
  idle_pass(500.0);
  idle_pass(1000.0);
  EXPECT_EQ(log_lines().back(), "[audio] the output ran dry: 2 underruns");
  EXPECT_EQ(take_stderr(), "Quaverly: output device changed: fake:speakers -> fake:headset\n")
      << "underruns go to the log only";
}

TEST_F(AudioOutputSupervisor, ClosingTheChannelDropsTheStreamAndEndsTheLoop) {
  AudioSetup setup = create_audio();
  Rig rig;
  // The supervisor must work on the same shared state as the channel's handle, so the rig's own is
  // replaced before the supervisor is made.
  rig.shared = setup.handle.shared;
  {
    // Moving the handle into this block makes it the last sender, and the end of the block closes
    // the channel with three wakes still queued.
    const AudioHandle handle = std::move(setup.handle);
    for (int i = 0; i < 3; ++i) handle.sender.send(AudioCommand::Wake);
  }
  Supervisor supervisor = make_supervisor(rig.shared, rig.layer, [this] { return monotonic_; });
  // The loop runs on the test's own thread, so a sender left alive would keep it from ever
  // returning. Queued wakes are delivered before the closure, hence three handled but a single
  // stream built.
  run_audio_supervisor(supervisor, setup.receiver);  // returns once it sees the channel closed

  EXPECT_EQ(rig.shared->wakes_handled.load(), 3u) << "every queued wake is handled";
  EXPECT_EQ(rig.layer.builds, 1);
  EXPECT_FALSE(supervisor.stream.has_value());
  EXPECT_TRUE(rig.layer.live.empty());
  EXPECT_FALSE(rig.shared->stream_running.load());
}

}  // namespace
