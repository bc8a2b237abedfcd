// MIDI input end to end: a JACK server of the test's own with a virtual
// keyboard port, found and opened by the real watch round over RtMidi, whose
// note reaches both the app's callback and the live engine instance.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <rtmidi/RtMidi.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "music/chords.h"
#include "music/midi_input.h"
#include "music/model.h"
#include "music/record_state.h"
#include "music/recording.h"
#include "sound/audio_shared.h"
#include "support/midi_support.h"
#include "support/test_support.h"
#include "synth_fixture.h"

extern char **environ;

namespace {

using midi_support::Recorder;

using test_support::spawn;
using test_support::reap;
using test_support::read_file;

using test_support::eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only a bound for "happened rather than hung"; nothing is timed against it.
constexpr auto kGenerous = 30s;

bool on_path(const std::string &program) {
  const char *path = std::getenv("PATH");
  if (path == nullptr) return false;
  const std::string dirs = path;
  for (size_t start = 0; start <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    if (::access((fs::path(dirs.substr(start, end - start)) / program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// "jackd -d dummy" under a server name of this process's own, with a home
// folder of its own; every JACK client of the process talks to it. Stopped
// and its folder removed at the end whatever happened.
class JackServer {
 public:
  JackServer() {
    std::string pattern = (fs::temp_directory_path() / "midi-jack-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    const std::string name = "quaverly-midi-test-" + std::to_string(::getpid());
    ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    ::setenv("HOME", dir_.c_str(), 1);
    pid_ = spawn({"jackd", "--name", name, "--no-realtime", "-d", "dummy"}, log(), log());
    if (pid_ < 0) return;
    const pid_t wait = spawn({"jack_wait", "--server", name, "--wait", "--timeout", "20"}, dir_ / "wait.log", dir_ / "wait.log");
    ready_ = wait > 0 && reap(wait) == 0;
  }

  ~JackServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      reap(pid_);
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  JackServer(const JackServer &) = delete;
  JackServer &operator=(const JackServer &) = delete;

  bool ready() const { return ready_; }
  fs::path log() const { return dir_ / "jackd.log"; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};


MidiEvent note_on(uint32_t note, uint32_t velocity, int32_t degree) {
  return MidiEvent{MidiEvent::NoteOn{note, velocity, degree}};
}
MidiEvent sources(uint64_t count) { return MidiEvent{MidiEvent::Sources{count}}; }

void send(RtMidiOut &port, std::vector<unsigned char> message) { port.sendMessage(&message); }

TEST(MidiJack, AKeyboardPortIsFoundOpenedAndPlaysTheLiveEngine) {
  if (!on_path("jackd") || !on_path("jack_wait")) GTEST_SKIP() << "jackd is not installed";
  JackServer server;
  if (!server.ready()) GTEST_SKIP() << "jackd cannot be started here:\n" << read_file(server.log());

  fill_midi_note_map();
  rebuild_chords(KeyState{});
  const synth_test::Instance engine = synth_test::make_instance(48000.0);
  synth_test::install(engine.get(), 60, synth_test::constant_slot(48000, 0.05f));
  synth_set_live_instance(engine.get());

  AudioSetup audio = create_audio();
  audio.handle.shared->stream_running = true;  // no supervisor here to answer a wake
  Recorder recorder;
  const std::unique_ptr<MidiSystem> system = make_rtmidi_system(MidiBackend::Jack);
  MidiWatch watch{system.get(), recorder.callback(), audio.handle, {}};
  auto keyboard = std::make_unique<RtMidiOut>(RtMidi::UNIX_JACK, "test-keyboard");
  keyboard->openVirtualPort("keys");

  midi_watch_round(watch);
  ASSERT_EQ(watch.connections.size(), 1u);
  EXPECT_TRUE(watch.connections.contains("test-keyboard:keys"));
  EXPECT_EQ(recorder.take(), std::vector<MidiEvent>{sources(1)});
  EXPECT_TRUE(audio.handle.shared->midi_present.load());

  // A note that plays no pad shows that the connection carries messages
  // without touching the engine.
  ASSERT_TRUE(eventually([&] {
    send(*keyboard, {0x90, 61, 1});
    // Sent again after a while in case the connection was not carrying yet.
    return eventually([&] { return recorder.holds(note_on(61, 1, -1)); }, 200ms);
  }));
  EXPECT_EQ(audio.handle.shared->last_activity_ms.load(), kNeverMs);

  send(*keyboard, {0x90, 60, 100});
  ASSERT_TRUE(eventually([&] { return recorder.holds(note_on(60, 100, 0)); }));
  for (const MidiEvent &event : recorder.take()) {
    EXPECT_TRUE(event == note_on(61, 1, -1) || event == note_on(60, 100, 0));
  }
  EXPECT_NE(audio.handle.shared->last_activity_ms.load(), kNeverMs);
  // The chord was pushed before the app heard of it.
  std::vector<float> left(16), right(16);
  synth_render(engine.get(), left.data(), right.data(), 16);
  const std::vector<synth_test::Event> reports = synth_test::drain(engine.get());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, -1);
  EXPECT_EQ(reports[0].value, 100);

  // While recording, the keyboard's chord is filed into the take: the main
  // thread hears of the note and the engine's report gives its frame.
  {
    test_support::TempDir data;
    Model model(audio.handle, data.path());
    audio.handle.shared->instance = engine.get();
    std::vector<float> l(1024), r(1024);
    auto render_block = [&] {
      synth_render(engine.get(), l.data(), r.data(), 1024);
      run_engine_steps(model);
    };
    toggle_record(model);
    while (model.record_state == RecordState::CountIn) render_block();
    ASSERT_EQ(model.record_state, RecordState::Recording);
    send(*keyboard, {0x90, 60, 90});
    ASSERT_TRUE(eventually([&] { return recorder.holds(note_on(60, 90, 0)); }));
    on_midi_note(model, std::get<MidiEvent::NoteOn>(note_on(60, 90, 0).value));
    for (int i = 0; i < 20; ++i) render_block();
    toggle_record(model);
    ASSERT_EQ(model.record_state, RecordState::TakePresent);
    ASSERT_EQ(model.raw_take.size(), 1u);
    EXPECT_EQ(model.raw_take[0].pad, 0u);
    EXPECT_EQ(model.raw_take[0].velocity, 90);
    audio.handle.shared->instance = nullptr;
    recorder.take();
  }

  keyboard.reset();  // unplugged
  midi_watch_round(watch);
  EXPECT_TRUE(watch.connections.empty());
  EXPECT_EQ(recorder.take(), std::vector<MidiEvent>{sources(0)});
  EXPECT_FALSE(audio.handle.shared->midi_present.load());
  synth_set_live_instance(nullptr);
}

}  // namespace
