/*
 * Follows MIDI input from raw bytes to the app and the engine, and tests the rounds that open and
 * close input ports. on_midi_message posts a note to the app and, with strum off, also plays its
 * chord in the engine; on_midi_note then updates the model. The watch tests feed port lists to
 * midi_watch_round over a fake system that records opens and closes, and check what was posted and
 * logged. The note map, chord table and strum option are process-wide, so the engine fixture fills
 * the first two itself and switches strum off afterwards.
 */
#include "music/midi_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "music/chords.h"
#include "music/model.h"
#include "sound/audio_shared.h"
#include "support/log_support.h"
#include "support/midi_support.h"
#include "synth.h"
#include "synth_fixture.h"

namespace fs = std::filesystem;

// Lets googletest print an event in a failure message. It is found by argument-dependent lookup in
// MidiEvent's own namespace, so it has to stay outside the unnamed namespace below. Whatever is
// not a NoteOn is read as Sources, and std::get throws if it is neither.
void PrintTo(const MidiEvent &event, std::ostream *os) {
  if (const auto *n = std::get_if<MidiEvent::NoteOn>(&event.value)) {
    *os << "NoteOn{" << n->note << ", " << n->velocity << ", " << n->degree << "}";
  } else {
    *os << "Sources{" << std::get<MidiEvent::Sources>(event.value).count << "}";
  }
}

namespace {

using log_support::log_lines;
using midi_support::Recorder;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using synth_test::drain;
using synth_test::Event;
using synth_test::Instance;

// Only a bound for "returned rather than hung"; nothing is timed against it.
constexpr auto kGenerous = 60s;

MidiEvent note_on(uint32_t note, uint32_t velocity, int32_t degree) {
  return MidiEvent{MidiEvent::NoteOn{note, velocity, degree}};
}
MidiEvent sources(uint64_t count) { return MidiEvent{MidiEvent::Sources{count}}; }

const ::testing::Environment *const log_folder =
    ::testing::AddGlobalTestEnvironment(new log_support::LogFolder);

// Leaves out the frame of each report, which depends on how much was rendered before, so reports
// compare by id and value alone.
std::vector<std::pair<int32_t, int32_t>> ids_and_values(const std::vector<Event> &events) {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (const Event &e : events) out.emplace_back(e.id, e.value);
  return out;
}

// A real engine instance set live, with a piano of one constant sample and
// the chord table of C major, as the program has them once a stream runs.
class LiveEngine : public ::testing::Test {
 protected:
  // The instance is published twice: through synth_set_live_instance, and in the shared state that
  // the handlers carry. stream_running is set so that a note finds a running stream.
  void SetUp() override {
    fill_midi_note_map();
    rebuild_chords(KeyState{});
    engine_ = synth_test::make_instance(48000.0);
    synth_test::install(engine_.get(), 60, synth_test::constant_slot(48000, 0.05f));
    synth_set_live_instance(engine_.get());
    setup_.handle.shared->instance = engine_.get();
    setup_.handle.shared->stream_running = true;
  }
  // The strum option and the live instance pointer outlast the fixture. Both are reset here,
  // before engine_ is destroyed, or the pointer would be left dangling for the next test.
  void TearDown() override {
    chord_option_set_strum(0);
    synth_set_live_instance(nullptr);
  }

  // Sixteen frames are enough for the engine to start a waiting chord and report it. Draining
  // empties the queue, so a call returns just the reports since the previous one.
  std::vector<std::pair<int32_t, int32_t>> rendered_reports() {
    std::vector<float> left(16), right(16);
    synth_render(engine_.get(), left.data(), right.data(), 16);
    return ids_and_values(drain(engine_.get()));
  }

  MidiInputHandler handler() { return MidiInputHandler{recorder_.callback(), setup_.handle.shared}; }

  Instance engine_;
  AudioSetup setup_ = create_audio();
  Recorder recorder_;
};

TEST_F(LiveEngine, NoteOnsWithAVelocityPlayTheirChordAndReachTheApp) {
  using NoteOn = MidiEvent::NoteOn;
  // posted is the event the app must receive, or nullopt when the message must be dropped. A
  // degree of -1 still reaches the app but sounds nothing.
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
    std::optional<NoteOn> posted;
  };
  // Data bytes are cut to seven bits: 0x80 | 60 is 188 and reads as note 60, while a velocity byte
  // of 0x80 becomes 0. A note-on with velocity 0 means note-off in MIDI, so it is dropped like
  // one.
  const Case cases[] = {
      {"middle C", {0x90, 60, 100}, NoteOn{60, 100, 0}},
      {"channel 16", {0x9F, 62, 127}, NoteOn{62, 127, 1}},
      {"softest B", {0x93, 71, 1}, NoteOn{71, 1, 6}},
      {"C sharp plays no pad", {0x90, 61, 100}, NoteOn{61, 100, -1}},
      {"data bytes are seven bits", {0x90, 0x80 | 60, 0x80 | 100}, NoteOn{60, 100, 0}},
      {"velocity 0", {0x90, 60, 0}, std::nullopt},
      {"velocity 0 in seven bits", {0x90, 60, 0x80}, std::nullopt},
      {"note-off", {0x80, 60, 100}, std::nullopt},
      {"control change", {0xB0, 64, 127}, std::nullopt},
      {"poly pressure", {0xA0, 60, 100}, std::nullopt},
      {"two bytes", {0x90, 60}, std::nullopt},
      {"one byte", {0x90}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  ManualClock clock(5000.0);
  AudioShared &shared = *setup_.handle.shared;
  const MidiInputHandler h = handler();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    clock.advance(10.0);
    // Cleared for each case, so a stamp found afterwards comes from this message.
    shared.last_activity_ms = kNeverMs;
    on_midi_message(h, c.bytes);

    std::vector<MidiEvent> posted;
    if (c.posted) posted.push_back(MidiEvent{*c.posted});
    EXPECT_EQ(recorder_.take(), posted);
    const bool plays = c.posted && c.posted->degree >= 0;
    EXPECT_EQ(shared.last_activity_ms.load(), plays ? millis_since_start() : kNeverMs);
    std::vector<std::pair<int32_t, int32_t>> reports;
    // A chord the engine plays straight from MIDI reports -1 minus its degree: degree 0 gives -1,
    // degree 6 gives -7. Ids from the pads' counter are not negative, which keeps the two kinds
    // apart.
    if (plays) reports.emplace_back(-1 - c.posted->degree, static_cast<int32_t>(c.posted->velocity));
    EXPECT_EQ(rendered_reports(), reports);
  }
}

// With strum on, on_midi_message posts the note and stamps the activity but leaves the sound to
// on_midi_note, which plays it as a pad chord. The report then carries the counter's id instead of
// the -5 that a direct chord of degree 4 would give.
TEST_F(LiveEngine, WithStrumOnTheMainThreadPlaysTheStrummedChord) {
  ManualClock clock(7000.0);
  Model model(setup_.handle, fs::temp_directory_path() / "quaverly-midi-test-none");
  model.strum = true;
  chord_option_set_strum(1);  // the engine's copy of the option, as the model keeps it

  on_midi_message(handler(), std::vector<uint8_t>{0x90, 67, 90});
  EXPECT_TRUE(rendered_reports().empty()) << "the engine was left out";
  EXPECT_EQ(setup_.handle.shared->last_activity_ms.load(), 7000.0);
  const std::vector<MidiEvent> posted = recorder_.take();
  ASSERT_EQ(posted, std::vector<MidiEvent>{note_on(67, 90, 4)});

  // Tells the two stamps apart: the message marks activity at 7000, the app's handling marks the
  // pad at 7005.
  clock.advance(5.0);
  on_midi_note(model, std::get<MidiEvent::NoteOn>(posted[0].value));
  const int32_t id = model.note_id_counter;
  ASSERT_TRUE(model.live_chords.contains(static_cast<uint32_t>(id)));
  EXPECT_EQ(model.live_chords.at(static_cast<uint32_t>(id)).velocity, 90);
  EXPECT_EQ(model.live_chords.at(static_cast<uint32_t>(id)).pad, 4u);
  EXPECT_EQ(rendered_reports(), (std::vector<std::pair<int32_t, int32_t>>{{id, 90}}))
      << "the chord's first note starts at once and carries the pad chord's id";
  EXPECT_EQ(model.pad_release_ms[4], 7005.0);
  EXPECT_EQ(model.last_chord->name, chord_name(key_state(model), 4).name);
  EXPECT_TRUE(model.held_pads.empty());
  EXPECT_FALSE(model.options_shown);
}

TEST(OnMidiNote, WithStrumOffWakesTheEngineLightsThePadAndShowsTheChord) {
  ManualClock clock(9000.0);
  AudioSetup setup = create_audio();  // no stream runs: the note asks for one
  std::atomic<bool> woken{false};
  // Plays the audio side: it takes the Wake and counts it in wakes_handled. If no command comes
  // within kGenerous it returns with woken still false, so the thread ends and the expectation
  // fails.
  std::thread supervisor([&] {
    if (setup.receiver.receive_until(Clock::now() + kGenerous) != AudioCommand::Wake) return;
    woken = true;
    setup.handle.shared->wakes_handled.fetch_add(1);
  });
  Model model(setup.handle, fs::temp_directory_path() / "quaverly-midi-test-none");
  model.options_shown = true;
  const std::array<double, 8> released_before = model.pad_release_ms;

  on_midi_note(model, MidiEvent::NoteOn{67, 80, 4});
  supervisor.join();
  EXPECT_TRUE(woken);
  std::array<double, 8> released = released_before;
  released[4] = 9000.0;
  EXPECT_EQ(model.pad_release_ms, released);
  EXPECT_EQ(model.last_press_ms, 9000.0);
  ASSERT_TRUE(model.last_chord.has_value());
  const ChordLabel expected = chord_name(key_state(model), 4);
  EXPECT_EQ(model.last_chord->name, expected.name);
  EXPECT_EQ(model.last_chord->notes, expected.notes);
  EXPECT_FALSE(model.options_shown);
  EXPECT_TRUE(model.dirty);
  EXPECT_TRUE(model.held_pads.empty()) << "MIDI notes hold no pad";
  EXPECT_TRUE(model.live_chords.empty()) << "the engine plays it; the model does not again";
}

TEST(OnMidiNote, ANoteWithoutADegreeChangesNothing) {
  ManualClock clock(9000.0);
  AudioSetup setup = create_audio();
  Model model(setup.handle, fs::temp_directory_path() / "quaverly-midi-test-none");
  model.options_shown = true;
  // The degree travels in the event, so the model does not look the note up again; -1 must leave
  // every stamp and label alone.
  on_midi_note(model, MidiEvent::NoteOn{61, 80, -1});
  EXPECT_TRUE(model.options_shown);
  EXPECT_FALSE(model.dirty);
  EXPECT_FALSE(model.last_chord.has_value());
  EXPECT_EQ(model.last_press_ms, kNeverMs);
  for (double stamp : model.pad_release_ms) EXPECT_EQ(stamp, kNeverMs);
  // A deadline of now makes this a poll: Timeout means that no command was waiting.
  EXPECT_EQ(setup.receiver.receive_until(Clock::now()), std::unexpected(ReceiveFailure::Timeout))
      << "no wake";
}

// Presence is whether the count is above zero; the log line carries the count itself.
TEST(OnMidiSources, PublishesPresenceAndLogsTheCount) {
  AudioSetup setup = create_audio();
  Model model(setup.handle, fs::temp_directory_path() / "quaverly-midi-test-none");
  on_midi_sources(model, 2);
  EXPECT_TRUE(setup.handle.shared->midi_present.load());
  EXPECT_EQ(log_lines().back(), "[midi] 2 sources");
  on_midi_sources(model, 0);
  EXPECT_FALSE(setup.handle.shared->midi_present.load());
  EXPECT_EQ(log_lines().back(), "[midi] 0 sources");
}

TEST(NoteMapFill, WhiteKeysOfEveryOctaveAreTheSevenDegrees) {
  fill_midi_note_map();
  // Indexed by the note modulo 12, with -1 for the black keys: 127 % 12 is 7, which gives degree
  // 4.
  const int32_t by_pitch_class[12] = {0, -1, 1, -1, 2, 3, -1, 4, -1, 5, -1, 6};
  for (uint32_t note = 0; note < 128; ++note) {
    EXPECT_EQ(midi_note_map_get(note), by_pitch_class[note % 12]) << "note " << note;
  }
  EXPECT_EQ(midi_note_map_get(60), 0);   // middle C
  EXPECT_EQ(midi_note_map_get(127), 4);  // G9
  EXPECT_EQ(midi_note_map_get(128), -1);
}

// ---------------------------------------------------------------------------
// The watch rounds over a fake MIDI system

class FakeSystem final : public MidiSystem {
 public:
  std::vector<std::string> listed;
  std::set<std::string> refused;      // names whose opening fails
  std::vector<std::string> attempts;  // every open asked for, in order
  std::vector<std::string> closed;    // every connection dropped, in order
  // Keyed by full port name. An entry lasts as long as its connection, whose destructor erases it.
  std::map<std::string, MidiInputHandler> handlers;  // of the open inputs

  std::vector<std::string> input_names() override { return listed; }

  // The attempt is noted before it can fail, so refused ports show up in attempts too. On success
  // the handler is kept, which lets a test send messages as if from that port, and the caller owns
  // the returned connection.
  std::expected<std::unique_ptr<MidiInputConnection>, std::string> open_input(
      const std::string &name, MidiInputHandler handler) override {
    attempts.push_back(name);
    if (refused.contains(name)) return std::unexpected("refused");
    handlers.insert_or_assign(name, std::move(handler));
    return std::make_unique<Connection>(*this, name);
  }

 private:
  // Dropping the connection is what closes a port, so the destructor does the recording. It writes
  // through a reference, and the system must therefore outlive its connections.
  class Connection final : public MidiInputConnection {
   public:
    Connection(FakeSystem &system, std::string name) : system_(system), name_(std::move(name)) {}
    ~Connection() override {
      system_.closed.push_back(name_);
      system_.handlers.erase(name_);
    }

   private:
    FakeSystem &system_;
    std::string name_;
  };
};

class WatchRound : public ::testing::Test {
 protected:
  // While a stream runs a round sends no wake, so tests that are not about waking need no thread
  // to answer one.
  WatchRound() { setup_.handle.shared->stream_running = true; }

  void round(std::vector<std::string> listed) {
    system_.listed = std::move(listed);
    midi_watch_round(watch_);
  }
  bool present() const { return setup_.handle.shared->midi_present.load(); }
  // Polls with a deadline of now. A command that is waiting is taken off the queue by the check.
  bool nothing_queued() {
    return setup_.receiver.receive_until(Clock::now()) == std::unexpected(ReceiveFailure::Timeout);
  }

  FakeSystem system_;  // first: outlives the watch's connections
  Recorder recorder_;
  AudioSetup setup_ = create_audio();
  // Declared last and so destroyed first, while the recorder and the shared state that its
  // handlers use still exist. The empty braces start it with no connections.
  MidiWatch watch_{&system_, recorder_.callback(), setup_.handle, {}};
};

using Names = std::vector<std::string>;

// A Sources event is posted when the number of open inputs leaves zero or returns to it, not at
// each change. The rounds below leave 0, 1, 1, 2, 1, 0, 0 and 1 inputs open, and three of them
// post.
TEST_F(WatchRound, OpensNewInputsClosesVanishedOnesAndReportsTheFirstAndTheLast) {
  fill_midi_note_map();
  round({});
  EXPECT_TRUE(system_.attempts.empty());
  EXPECT_TRUE(recorder_.take().empty());
  EXPECT_FALSE(present());

  round({"Keys A"});
  EXPECT_EQ(system_.attempts, Names{"Keys A"});
  EXPECT_EQ(log_lines().back(), "[midi] connected Keys A");
  EXPECT_EQ(recorder_.take(), std::vector<MidiEvent>{sources(1)});
  EXPECT_TRUE(present());
  // The input's handler plays into the app and the shared audio state.
  const MidiInputHandler &handler = system_.handlers.at("Keys A");
  EXPECT_EQ(handler.shared, setup_.handle.shared);
  on_midi_message(handler, std::vector<uint8_t>{0x90, 64, 70});
  EXPECT_EQ(recorder_.take(), std::vector<MidiEvent>{note_on(64, 70, 2)});

  round({"Keys A"});
  round({"Keys A", "Keys B"});
  EXPECT_EQ(system_.attempts, (Names{"Keys A", "Keys B"})) << "an open input is not opened again";
  EXPECT_EQ(log_lines().back(), "[midi] connected Keys B");
  EXPECT_TRUE(recorder_.take().empty()) << "a second input is no news";

  round({"Keys B"});
  EXPECT_EQ(system_.closed, Names{"Keys A"});
  EXPECT_TRUE(recorder_.take().empty());
  EXPECT_TRUE(present());

  round({});
  EXPECT_EQ(system_.closed, (Names{"Keys A", "Keys B"}));
  EXPECT_EQ(recorder_.take(), std::vector<MidiEvent>{sources(0)});
  EXPECT_FALSE(present());
  round({});
  EXPECT_TRUE(recorder_.take().empty()) << "the last input's going is reported once";

  round({"Keys A"});
  EXPECT_EQ(recorder_.take(), std::vector<MidiEvent>{sources(1)}) << "plugged back in";
  EXPECT_TRUE(watch_.connections.contains("Keys A"));
}

TEST_F(WatchRound, OpensOneInputPerNameAndCountsWhatOpenedAtOnce) {
  // A name listed twice is one input. The count is posted after the whole list is done, so the app
  // hears 2 once, not 1 and then 2.
  round({"Keys", "Pads", "Keys"});
  EXPECT_EQ(system_.attempts, (Names{"Keys", "Pads"}));
  EXPECT_EQ(watch_.connections.size(), 2u);
  EXPECT_EQ(recorder_.take(), std::vector<MidiEvent>{sources(2)});
}

TEST_F(WatchRound, TriesAFailedInputAgainEveryRoundSilently) {
  system_.refused = {"Keys"};
  // Counted before the rounds, because a port that stays refused would fill the log if each retry
  // wrote a line.
  const size_t logged = log_lines().size();
  round({"Keys"});
  round({"Keys"});
  EXPECT_EQ(system_.attempts, (Names{"Keys", "Keys"}));
  EXPECT_TRUE(recorder_.take().empty());
  EXPECT_FALSE(present());
  EXPECT_EQ(log_lines().size(), logged);

  round({"Keys", "Pads"});
  EXPECT_EQ(system_.attempts, (Names{"Keys", "Keys", "Keys", "Pads"})) << "one failure stops no other";
  EXPECT_EQ(recorder_.take(), std::vector<MidiEvent>{sources(1)});

  system_.refused.clear();
  round({"Keys", "Pads"});
  EXPECT_TRUE(watch_.connections.contains("Keys"));
  EXPECT_TRUE(recorder_.take().empty());
}

TEST_F(WatchRound, SkipsTheAlsaSystemAndThroughPorts) {
  round({"System:Timer 0:0", "System:Announce 0:1", "Midi Through:Midi Through Port-0 14:0"});
  EXPECT_TRUE(system_.attempts.empty());
  EXPECT_TRUE(recorder_.take().empty());
  EXPECT_FALSE(present()) << "the through port is no keyboard";

  // Names that come close to the skipped ones or have an odd ending must still open. Without their
  // addresses they all differ, which matters because two ports of one source name would open only
  // once.
  const Names keyboards = {"USB Keys:USB Keys MIDI 1 20:0", "Keys:Keys 140:0", "Pads:Pads 114:0",
                           "testclient:keys", "Through 14", "Odd 14:x", "Odd 0:"};
  Names listed = keyboards;
  listed.insert(listed.begin() + 1, "Midi Through:Midi Through Port-0 14:0");
  round(listed);
  EXPECT_EQ(system_.attempts, keyboards);
}

TEST(MidiSourceName, DropsOnlyTheTrailingAlsaAddress) {
  // An address is a space, digits, a colon and digits at the very end, with a name in front. Of
  // two addresses in a row just the last is dropped, and 24:0 alone has no name in front, so it
  // stays whole.
  const struct {
    const char *port;
    const char *source;
  } cases[] = {
      {"USB Keyboard:USB Keyboard MIDI 1 20:0", "USB Keyboard:USB Keyboard MIDI 1"},
      {"USB Keyboard:USB Keyboard MIDI 1 128:15", "USB Keyboard:USB Keyboard MIDI 1"},
      {"Keys 24:0", "Keys"},
      {"Keys 1:2 24:0", "Keys 1:2"},
      // Not an address: the name stays whole.
      {"Keys", "Keys"},
      {"Keys MIDI 1", "Keys MIDI 1"},
      {"Through 14", "Through 14"},
      {"Keys 20:", "Keys 20:"},
      {"Keys :0", "Keys :0"},
      {"Keys 20:x", "Keys 20:x"},
      {"Keys 2a:0", "Keys 2a:0"},
      {"Keys 20:0:1", "Keys 20:0:1"},
      {"Keys -20:0", "Keys -20:0"},
      {"Keys20:0", "Keys20:0"},
      {"24:0", "24:0"},
      {"test-keyboard:keys", "test-keyboard:keys"},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(midi_source_name(c.port), c.source) << c.port;
}

// Ports are matched by name without the address, so these two are one source and the one listed
// first is opened.
TEST_F(WatchRound, TwoPortsOfOneDeviceNameOpenOnlyTheFirst) {
  const std::string first = "USB Keyboard:USB Keyboard MIDI 1 20:0";
  const std::string second = "USB Keyboard:USB Keyboard MIDI 1 24:0";
  round({first, "Pads:Pads 28:0", second});
  EXPECT_EQ(system_.attempts, (Names{first, "Pads:Pads 28:0"}));
  EXPECT_EQ(watch_.connections.size(), 2u);
  EXPECT_EQ(recorder_.take(), std::vector<MidiEvent>{sources(2)});
  round({first, "Pads:Pads 28:0", second});
  EXPECT_EQ(system_.attempts.size(), 2u) << "the second stays closed";

  // The first one unplugged: the other of that name takes its place.
  round({"Pads:Pads 28:0", second});
  EXPECT_EQ(system_.closed, Names{first});
  // The vanished port is closed and its namesake opened within one round, so two inputs remain
  // open and nothing is posted.
  EXPECT_EQ(system_.attempts.back(), second);
  EXPECT_EQ(watch_.connections.size(), 2u);
  EXPECT_TRUE(recorder_.take().empty());
}

// A keyboard plugged in again comes back at a new client number: the same
// source for presence, the log and the open inputs, yet opened on its new
// port, since the old one is gone.
TEST_F(WatchRound, AKeyboardPluggedInAgainIsTheSameSource) {
  const std::string before = "USB Keyboard:USB Keyboard MIDI 1 20:0";
  const std::string after = "USB Keyboard:USB Keyboard MIDI 1 24:0";
  const std::string logged = "[midi] connected USB Keyboard:USB Keyboard MIDI 1";
  round({before});
  EXPECT_EQ(log_lines().back(), logged);
  EXPECT_EQ(recorder_.take(), std::vector<MidiEvent>{sources(1)});

  // Out and in again within one round.
  round({after});
  EXPECT_EQ(system_.closed, Names{before});
  EXPECT_EQ(system_.attempts, (Names{before, after}));
  EXPECT_EQ(log_lines().back(), logged);
  EXPECT_TRUE(recorder_.take().empty()) << "still the one source";
  EXPECT_TRUE(present());
  // Connections are keyed by source name and keep the full port name beside it; comparing that
  // port with the list shows that the address has moved.
  ASSERT_TRUE(watch_.connections.contains("USB Keyboard:USB Keyboard MIDI 1"));
  EXPECT_EQ(watch_.connections.at("USB Keyboard:USB Keyboard MIDI 1").port, after);
  EXPECT_TRUE(system_.handlers.contains(after)) << "messages come from the new port";

  // Out for a round and back at yet another number.
  round({});
  EXPECT_EQ(recorder_.take(), std::vector<MidiEvent>{sources(0)});
  round({"USB Keyboard:USB Keyboard MIDI 1 32:0"});
  EXPECT_EQ(recorder_.take(), std::vector<MidiEvent>{sources(1)});
  EXPECT_EQ(log_lines().back(), logged);
  EXPECT_EQ(watch_.connections.size(), 1u);
}

TEST_F(WatchRound, WakesTheEngineEveryRoundWhileAnInputIsOpenAndNoStreamRuns) {
  AudioShared &shared = *setup_.handle.shared;
  shared.stream_running = false;
  round({});
  EXPECT_TRUE(nothing_queued()) << "nothing open, nothing to wake";

  // The second pass finds Keys already open and must wake again, because the stream is still not
  // running.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::atomic<bool> woken{false};
    std::thread supervisor([&] {
      if (setup_.receiver.receive_until(Clock::now() + kGenerous) != AudioCommand::Wake) return;
      woken = true;
      shared.wakes_handled.fetch_add(1);
    });
    round({"Keys"});
    supervisor.join();
    EXPECT_TRUE(woken);
  }
  EXPECT_EQ(recorder_.take(), std::vector<MidiEvent>{sources(1)});

  shared.stream_running = true;
  round({"Keys"});
  EXPECT_TRUE(nothing_queued()) << "a running stream needs no wake";
}

TEST(RtMidiAlsa, WithoutASequencerListsAndOpensNothingAndPrintsNothing) {
  // Opening the sequencer device is the probe: if it succeeds, the case without a sequencer cannot
  // be tried on this machine and the test is skipped.
  const int fd = ::open("/dev/snd/seq", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    GTEST_SKIP() << "this machine has an ALSA sequencer";
  }
  const std::unique_ptr<MidiSystem> system = make_rtmidi_system(MidiBackend::Alsa);
  Recorder recorder;
  AudioSetup setup = create_audio();
  // Capture begins once the system is made, so it covers the listings and the open. Listing is
  // repeated because a watch asks again every round.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(system->input_names().empty());
  EXPECT_FALSE(system->open_input("Keys", MidiInputHandler{recorder.callback(), setup.handle.shared}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
