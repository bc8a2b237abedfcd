// The output stream and "audio-control" against a real PulseAudio daemon that
// the test starts with null sinks of its own: sound is recorded back from the
// sinks' monitors and checked by content only, never by timing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "music/chords.h"
#include "music/model.h"
#include "music/pads.h"
#include "sound/audio_shared.h"
#include "sound/output_buffer.h"
#include "sound/output_layer.h"
#include "sound/output_supervisor.h"
#include "sound/pulse_layer.h"
#include "support/test_support.h"
#include "synth_fixture.h"

extern char **environ;

namespace {

using test_support::read_file;
using test_support::spawn;
using test_support::reap;

using test_support::eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only bounds for "happened rather than hung"; nothing is timed against them.
constexpr auto kGenerous = 15s;

// A daemon of this test's own, reached through its own runtime folder, with
// the null sink "test" at 48000 Hz. It is stopped and its folder removed at
// the end whatever happened.
class PulseDaemon {
 public:
  PulseDaemon() {
    std::string pattern = (fs::temp_directory_path() / "audio-pulse-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", (dir_ / "pulse").c_str(), 1);
    setenv("PULSE_STATE_PATH", (dir_ / "state").c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);  // the daemon's cookie and settings stay in here
    unsetenv("PULSE_SERVER");
    pid_ = spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--load=module-native-protocol-unix",
                  "--load=module-null-sink sink_name=test rate=48000 norewinds=1"},
                 dir_ / "daemon.out", log());
  }

  ~PulseDaemon() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      reap(pid_);
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  PulseDaemon(const PulseDaemon &) = delete;
  PulseDaemon &operator=(const PulseDaemon &) = delete;

  bool started() const { return pid_ > 0; }
  fs::path log() const { return dir_ / "daemon.log"; }
  const fs::path &dir() const { return dir_; }

  // Runs a client program against the daemon; its exit code and output.
  std::pair<int, std::string> run(const std::vector<std::string> &args) const {
    const fs::path out = dir_ / "client.out";
    const pid_t pid = spawn(args, out, dir_ / "client.log");
    if (pid < 0) return {-1, ""};
    const int code = reap(pid);
    return {code, read_file(out)};
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// Interleaved f32 frames recorded from a monitor source at its own rate and
// channel count.
struct Recording {
  std::vector<float> samples;
  int channels = 0;
  double rate = 0.0;

  std::vector<float> channel(int c) const {
    std::vector<float> out;
    for (size_t i = static_cast<size_t>(c); i < samples.size(); i += static_cast<size_t>(channels)) {
      out.push_back(samples[i]);
    }
    return out;
  }
};

// The power at frequency f over a Hann window of the whole signal.
double goertzel(const std::vector<float> &x, double f, double rate) {
  const double w = 2.0 * std::numbers::pi * f / rate;
  const double coefficient = 2.0 * std::cos(w);
  const double n = static_cast<double>(x.size());
  double s1 = 0.0, s2 = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / n);
    const double s0 = x[i] * hann + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// The chord: the three notes of C major's first pad as the model voices it,
// whose slots are pure tones 4:5:6 above 110 Hz, so that harmonics and
// mixing products of the chord land on multiples of 110 Hz only; the control
// tones lie between them.
const std::vector<int32_t> kNotes = voice_chord(0, 0, false, 2, false, false, false);
constexpr double kTones[] = {440.0, 550.0, 660.0};
constexpr double kControls[] = {385.0, 495.0, 605.0, 715.0};

// Under AddressSanitizer the engine's reverb runs unvectorised with every
// access checked: it renders only 3-9 times faster than real time on an idle
// machine (the plain build about 70 times), so a loaded machine starves the
// stream and the gaps spread power between the tones. There the recordings
// must still hold the chord; the margin over the control tones is the plain
// build's check.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kMargin = 1.0;
#else
constexpr double kMargin = 100.0;
#endif

// Whether the chord dominates one recorded channel.
testing::AssertionResult chord_dominates(const Recording &r, int channel) {
  const std::vector<float> x = r.channel(channel);
  double weakest_tone = INFINITY, strongest_control = 0.0;
  for (double f : kTones) weakest_tone = std::min(weakest_tone, goertzel(x, f, r.rate));
  for (double f : kControls) strongest_control = std::max(strongest_control, goertzel(x, f, r.rate));
  if (!x.empty() && weakest_tone > kMargin * strongest_control && weakest_tone > 1e-3) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "channel " << channel << " of " << x.size() << " frames: weakest tone "
                                     << weakest_tone << ", strongest control " << strongest_control;
}

testing::AssertionResult silent(const Recording &r, int channel) {
  const std::vector<float> x = r.channel(channel);
  const auto loud = std::find_if(x.begin(), x.end(), [](float v) { return v != 0.0f; });
  if (loud == x.end()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "channel " << channel << " has " << *loud << " at frame "
                                     << (loud - x.begin());
}

// Installs the chord's tones into the live instance at its rate, records the
// monitor while a press of the model's first pad plays the chord through the
// running stream, and returns what came back.
std::optional<Recording> record_chord(const PulseDaemon &daemon, AudioShared &shared, Model &model,
                                      const std::string &monitor, int channels) {
  SynthInstance *instance = shared.instance.load();
  const double rate = synth_sample_rate(instance);
  for (size_t i = 0; i < kNotes.size(); ++i) {
    synth_test::install(instance, static_cast<uint32_t>(kNotes[i]), synth_test::sine_slot(rate, kTones[i], 2.0, 0.2f));
  }
  const fs::path file = daemon.dir() / "recording.raw";
  const pid_t parec = spawn({"parec", "-d", monitor, "--raw", "--format=float32le", "--fix-rate", "--fix-channels",
                             "--latency-msec=20"},
                            file, daemon.dir() / "parec.log");
  if (parec < 0) return std::nullopt;
  // The monitor delivers silence until the chord starts: data means it records.
  const bool recording = eventually([&] {
    std::error_code ec;
    return fs::file_size(file, ec) > 0 && !ec;
  });
  // The monitor runs on the sink's clock even while our stream starves, so
  // the recorded length, not the wall clock, says how long the pad was held.
  const auto frames_recorded = [&] {
    std::error_code ec;
    const auto bytes = fs::file_size(file, ec);
    return ec ? 0.0 : static_cast<double>(bytes) / (sizeof(float) * static_cast<size_t>(channels));
  };
  const auto record_for = [&](double seconds) {
    const double until = frames_recorded() + seconds * rate;
    return eventually([&] { return frames_recorded() >= until; }, kGenerous);
  };
  bool recorded = false;
  if (recording) {
    press_pad(model, 0);
    const bool held = record_for(1.5);
    release_pad(model, 0);
    recorded = held && record_for(0.5);
  }
  kill(parec, SIGINT);
  reap(parec);
  if (!recorded) return std::nullopt;
  const std::string bytes = read_file(file);
  Recording r;
  r.channels = channels;
  r.rate = rate;
  const size_t frames = bytes.size() / (sizeof(float) * static_cast<size_t>(channels));
  r.samples.resize(frames * static_cast<size_t>(channels));
  std::copy_n(bytes.data(), r.samples.size() * sizeof(float), reinterpret_cast<char *>(r.samples.data()));
  return r;
}

// Standard error of the whole run, shown in full when a check fails early.
class StderrCapture {
 public:
  StderrCapture() { testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (!taken_) std::printf("standard error so far:\n%s\n", take().c_str());
  }
  std::string take() {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// "audio-control" over the real layer; ended by dropping the only sender.
class Control {
 public:
  Control() : setup_(create_audio()), shared_(setup_.handle.shared) {
    handle_.emplace(std::move(setup_.handle));
    thread_ = spawn_audio_control(std::move(setup_.receiver), shared_);
  }
  ~Control() { stop(); }
  Control(const Control &) = delete;
  Control &operator=(const Control &) = delete;

  // The instance the thread leaves behind is no longer live and is destroyed:
  // the engine's live pointer is process-wide, and the next test's would
  // leave this one unreachable.
  void stop() {
    handle_.reset();
    if (!thread_.joinable()) return;
    thread_.join();
    synth_set_live_instance(nullptr);
    synth_destroy(shared_->instance.exchange(nullptr));
  }

  const AudioHandle &handle() const { return *handle_; }
  AudioShared &shared() const { return *shared_; }

 private:
  AudioSetup setup_;
  std::shared_ptr<AudioShared> shared_;
  std::optional<AudioHandle> handle_;
  std::thread thread_;
};

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(AudioPulse, PlaysFollowsTheDefaultSinkAndRecoversFromALostSink) {
#if defined(__SANITIZE_THREAD__)
  // The client library's lock-free internals are not instrumented (every
  // report lands inside libpulsecommon), and the instrumented engine cannot
  // render in real time, so the recordings would be full of gaps.
  GTEST_SKIP() << "needs an uninstrumented build";
#endif
  PulseDaemon daemon;
  if (!daemon.started()) GTEST_SKIP() << "pulseaudio cannot be started here";
  ASSERT_TRUE(eventually([&] { return daemon.run({"pactl", "info"}).first == 0; })) << read_file(daemon.log());

  StderrCapture standard_error;
  Control control;
  AudioShared &shared = control.shared();
  // The model holds a sender: it goes before the supervisor is stopped.
  std::optional<Model> held_model(std::in_place, control.handle(), daemon.dir() / "data");
  Model &model = *held_model;
  model.saved.tonic = 0;
  model.saved.minor = false;
  model.saved.knob = 0;
  model.saved.bass = false;

  // A wake opens the default sink at its own rate with a new instance.
  wake_engine(control.handle());
  ASSERT_TRUE(shared.stream_running.load());
  SynthInstance *first = shared.instance.load();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(synth_sample_rate(first), 48000.0);
  {
    const auto r = record_chord(daemon, shared, model, "test.monitor", 2);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(chord_dominates(*r, 0));
    EXPECT_TRUE(chord_dominates(*r, 1));
  }

  // A new default sink at another rate and with six channels: the stream
  // follows it with an instance at its rate, sound in the first two channels.
  const auto [loaded, module] = daemon.run(
      {"pactl", "load-module", "module-null-sink", "sink_name=second", "rate=44100", "channels=6", "norewinds=1"});
  ASSERT_EQ(loaded, 0);
  ASSERT_EQ(daemon.run({"pactl", "set-default-sink", "second"}).first, 0);
  SynthInstance *second = nullptr;
  ASSERT_TRUE(eventually([&] {
    second = shared.instance.load();
    return second != first && synth_sample_rate(second) == 44100.0 && shared.stream_running.load();
  }));
  {
    const auto r = record_chord(daemon, shared, model, "second.monitor", 6);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(chord_dominates(*r, 0));
    EXPECT_TRUE(chord_dominates(*r, 1));
    for (int c = 2; c < 6; ++c) EXPECT_TRUE(silent(*r, c));
  }

  // Losing the sink under the stream is a stream error: the stream is built
  // again on what is the default now.
  std::string index = module;
  index.erase(std::remove_if(index.begin(), index.end(), [](char c) { return c < '0' || c > '9'; }), index.end());
  ASSERT_EQ(daemon.run({"pactl", "unload-module", index}).first, 0);
  ASSERT_TRUE(eventually([&] {
    SynthInstance *now = shared.instance.load();
    return now != second && synth_sample_rate(now) == 48000.0 && shared.stream_running.load();
  }));
  {
    const auto r = record_chord(daemon, shared, model, "test.monitor", 2);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(chord_dominates(*r, 0));
    EXPECT_TRUE(chord_dominates(*r, 1));
  }

  held_model.reset();
  control.stop();
  EXPECT_FALSE(shared.stream_running.load());
  const std::string text = standard_error.take();
  EXPECT_TRUE(contains(text, "Quaverly: output device changed: pulse:test -> pulse:second\n")) << text;
  EXPECT_TRUE(contains(text, "Quaverly: audio error: ")) << text;
  // The kill and the new default reach the client on two connections; the
  // check that acts on them may see the new default first.
  EXPECT_TRUE(contains(text, "Quaverly: the output stream failed; a new one\n") ||
              contains(text, "Quaverly: output device changed: pulse:second -> pulse:test\n"))
      << text;
  EXPECT_FALSE(contains(text, "didn't start")) << text;
}

// The value in microseconds of every "<label>: N usec" line of pactl's list.
std::vector<long> usec_values(const std::string &listing, const std::string &label) {
  std::vector<long> values;
  const std::string key = label + ": ";
  for (size_t at = listing.find(key); at != std::string::npos; at = listing.find(key, at + 1)) {
    values.push_back(std::strtol(listing.c_str() + at + key.size(), nullptr, 10));
  }
  return values;
}

// The scheduling policy of this process's thread of that name, or -1.
int thread_policy(const std::string &name) {
  for (const auto &task : fs::directory_iterator("/proc/self/task")) {
    std::string comm = read_file(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != name) continue;
    const int policy = sched_getscheduler(static_cast<pid_t>(std::stol(task.path().filename().string())));
    return policy < 0 ? -1 : policy & ~SCHED_RESET_ON_FORK;
  }
  return -1;
}

// Whether this process may give a thread round-robin priority 5 by itself:
// the limit allows it or it holds CAP_SYS_NICE (bit 23 of its capabilities).
bool may_be_realtime() {
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur >= 5) return true;
  const std::string status = read_file("/proc/self/status");
  const size_t at = status.find("CapEff:");
  if (at == std::string::npos) return false;
  const unsigned long long caps = std::strtoull(status.c_str() + at + 7, nullptr, 16);
  return (caps >> 23) & 1;
}

TEST(AudioPulse, TheStreamKeepsAShortBufferOnARealTimeThread) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs an uninstrumented build";
#endif
  PulseDaemon daemon;
  if (!daemon.started()) GTEST_SKIP() << "pulseaudio cannot be started here";
  ASSERT_TRUE(eventually([&] { return daemon.run({"pactl", "info"}).first == 0; })) << read_file(daemon.log());
  Control control;
  wake_engine(control.handle());
  ASSERT_TRUE(control.shared().stream_running.load());

  // The server's own account of what it holds for the stream: two periods
  // of 128 frames at 48 kHz are 5.3 ms, where the old target kept 15.
  std::string listing;
  ASSERT_TRUE(eventually([&] {
    listing = daemon.run({"pactl", "list", "sink-inputs"}).second;
    return usec_values(listing, "Buffer Latency").size() == 1;
  })) << listing;
  EXPECT_LE(usec_values(listing, "Buffer Latency").at(0), 6000) << listing;

  if (may_be_realtime()) {
    EXPECT_TRUE(eventually([] { return thread_policy("audio-output") == SCHED_RR; }))
        << "policy " << thread_policy("audio-output");
  } else {
    // Refused: the stream plays on an ordinary thread all the same.
    EXPECT_EQ(thread_policy("audio-output"), SCHED_OTHER);
  }
  control.stop();
}

TEST(AudioPulse, UnderrunsLengthenTheStreamsBufferAndCalmShortensItAgain) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs an uninstrumented build";
#endif
  PulseDaemon daemon;
  if (!daemon.started()) GTEST_SKIP() << "pulseaudio cannot be started here";
  ASSERT_TRUE(eventually([&] { return daemon.run({"pactl", "info"}).first == 0; })) << read_file(daemon.log());
  const std::unique_ptr<AudioLayer> layer = make_pulse_layer();
  const std::optional<OutputDevice> device = layer->default_output_device();
  ASSERT_TRUE(device.has_value());
  const auto config = layer->default_output_config(*device);
  ASSERT_TRUE(config.has_value()) << config.error();

  // The callback runs on the stream's own thread: three stalls of 30 ms,
  // each far longer than the first target, once the stream plays.
  std::atomic<int> calls{0}, stalls{0};
  auto stream = layer->build_output_stream(
      *device, *config, std::nullopt,
      [&](float *samples, size_t count) {
        std::fill(samples, samples + count, 0.0f);
        if (++calls % 200 == 0 && stalls < 3) {
          ++stalls;
          std::this_thread::sleep_for(30ms);
        }
      },
      [](const std::string &) {});
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE((*stream)->play().has_value());
  ASSERT_TRUE(eventually([&] { return stalls == 3 && (*stream)->underruns() >= 3; }, kGenerous))
      << (*stream)->underruns() << " underruns after " << stalls << " stalls";

  // The server sets the sink's latency from the stream's target T and its
  // request size R (one period, 2.7 ms) as (T - 2R) / 2: for the first two
  // periods nothing, so the sink's least; for the longest target, 20 ms,
  // 7.3 ms; for half of that 2.3 ms. The sink's configured latency, unlike
  // what the stream holds at a given moment, shows the target as it is.
  const auto configured = [&] {
    // "Latency: 115 usec, configured 500 usec"
    const std::string sinks = daemon.run({"pactl", "list", "sinks"}).second;
    const size_t at = sinks.find("configured ");
    return at == std::string::npos ? -1L : std::strtol(sinks.c_str() + at + 11, nullptr, 10);
  };
  EXPECT_TRUE(eventually([&] { return configured() > 6000; })) << configured() << " us configured";
  // Calm for kBufferCalm, the stream halves its buffer again. A busy
  // machine can run the stream dry meanwhile, which starts the calm over.
  const auto halved = [&] { return configured() >= 0 && configured() < 4000; };
  const auto no_later = std::chrono::steady_clock::now() + 10 * (kBufferCalm + kGenerous);
  uint64_t seen = (*stream)->underruns();
  bool shorter = false;
  while (!shorter && std::chrono::steady_clock::now() < no_later) {
    shorter = eventually(halved, kBufferCalm + kGenerous);
    if ((*stream)->underruns() == seen) break;
    seen = (*stream)->underruns();
  }
  EXPECT_TRUE(shorter) << configured() << " us configured";
  stream->reset();
}

}  // namespace
