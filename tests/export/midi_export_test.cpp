// MIDI files of a take, byte for byte and as an independent reader (mido)
// reads them back.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "export/midi_export.h"
#include "music/model.h"
#include "music/record_state.h"
#include "music/take_event.h"
#include "support/model_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Builds a take event at the given time whose notes all start together, as every onset offset is
// 0. It sets neither a release nor durations; tests that need those set them on the result. The
// default velocity of 100 is the 0x64 in the expected bytes.
TakeEvent chord(double time, std::vector<int32_t> notes, int32_t velocity = 100) {
  TakeEvent e = model_support::take_event(time);
  // Must come before the move below: afterwards `notes` no longer has a dependable size, and the
  // onsets have to match the notes one to one.
  e.played.onsets.assign(notes.size(), 0.0);
  e.played.notes = std::move(notes);
  e.velocity = velocity;
  return e;
}

// Binary mode keeps every byte as it is. The stream is closed on return, so the file is complete
// when a reader opens it next.
void write_bytes(const fs::path &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What mido reads from the file: "type ticks tracks", then one line per
// message of the first track with its delta time last.
std::vector<std::string> mido_reads(const fs::path &file) {
  // With `-c`, the first argument after the script is sys.argv[1], here the file. Messages other
  // than tempo, program and notes print as type and delta, which is how "end_of_track 0" comes
  // about.
  static const char *const script = R"(
import sys, mido
f = mido.MidiFile(sys.argv[1])
print(f.type, f.ticks_per_beat, len(f.tracks))
for m in f.tracks[0]:
    if m.type == "set_tempo":
        print("tempo", m.tempo, m.time)
    elif m.type == "program_change":
        print("program", m.channel, m.program, m.time)
    elif m.type in ("note_on", "note_off"):
        print(m.type, m.channel, m.note, m.velocity, m.time)
    else:
        print(m.type, m.time)
)";
  // Written next to the MIDI file, so it stays inside the calling test's own temporary folder.
  const fs::path out = file.parent_path() / "mido.out";
  const pid_t pid = test_support::spawn({"/usr/bin/python3", "-c", script, file.string()}, out, out);
  // EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value. After
  // a failure the lines read so far are still returned, and the caller's comparison fails too.
  EXPECT_EQ(test_support::reap(pid), 0) << test_support::read_file(out);
  std::vector<std::string> lines;
  std::istringstream text(test_support::read_file(out));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// `dir` has to outlive the call to mido_reads, which opens the file by path; the lines returned
// are copies and no longer need the folder.
std::vector<std::string> read_back(const std::vector<uint8_t> &bytes) {
  test_support::TempDir dir;
  write_bytes(dir.path() / "take.mid", bytes);
  return mido_reads(dir.path() / "take.mid");
}

// At 120 bpm a second is 2 beats of 480 ticks, so 1.9 s is 1824 ticks. As a variable-length number
// that is 14 x 128 + 32: 0x0E with the continuation bit gives 0x8E, then 0x20. The 39 bytes of
// track data and 22 bytes of headers make 61.
TEST(MidiFile, OneChordAt120BpmIsTheSixtyOneByteFile) {
  const std::vector<uint8_t> bytes = midi_file_bytes(std::vector{chord(0.0, {60, 64, 67})}, 120);
  const std::vector<uint8_t> expected = {
      'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k', 0, 0, 0, 39,
      0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,  // tempo: 500,000 us a beat
      0x00, 0xC0, 0x00,                          // program 0
      0x00, 0x90, 0x3C, 0x64, 0x00, 0x90, 0x40, 0x64, 0x00, 0x90, 0x43, 0x64,
      0x8E, 0x20, 0x80, 0x3C, 0x00,  // 1824 ticks later: 1.9 s
      0x00, 0x80, 0x40, 0x00, 0x00, 0x80, 0x43, 0x00,
      0x00, 0xFF, 0x2F, 0x00};
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(read_back(bytes), (std::vector<std::string>{
                                  "0 480 1", "tempo 500000 0", "program 0 0 0",
                                  "note_on 0 60 100 0", "note_on 0 64 100 0", "note_on 0 67 100 0",
                                  "note_off 0 60 0 1824", "note_off 0 64 0 0", "note_off 0 67 0 0",
                                  "end_of_track 0"}));
}

// A pause longer than 16,383 ticks (about 17 s at 120 bpm) needs a
// three-byte delta: the note off at 1824 and the next chord at 19 s, tick
// 18,240, lie 16,416 = 1 x 128^2 + 0 x 128 + 32 ticks apart.
TEST(MidiFile, LongPauseTakesAThreeByteDelta) {
  // The middle digit of the long delta is 0 but still needs its continuation bit, hence 0x81 0x80
  // 0x20. The first chord ends after 1.9 s although the next comes only at 19 s, so a pause
  // doesn't stretch a note.
  const std::vector<uint8_t> bytes = midi_file_bytes(std::vector{chord(0.0, {60}), chord(19.0, {62})}, 120);
  const std::vector<uint8_t> expected = {
      'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k', 0, 0, 0, 34,
      0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,  // tempo: 500,000 us a beat
      0x00, 0xC0, 0x00,                          // program 0
      0x00, 0x90, 0x3C, 0x64,
      0x8E, 0x20, 0x80, 0x3C, 0x00,        // 1824 ticks later
      0x81, 0x80, 0x20, 0x90, 0x3E, 0x64,  // 16,416 ticks later
      0x8E, 0x20, 0x80, 0x3E, 0x00,
      0x00, 0xFF, 0x2F, 0x00};
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(read_back(bytes), (std::vector<std::string>{"0 480 1", "tempo 500000 0", "program 0 0 0",
                                                        "note_on 0 60 100 0", "note_off 0 60 0 1824",
                                                        "note_on 0 62 100 16416", "note_off 0 62 0 1824",
                                                        "end_of_track 0"}));
}

TEST(MidiFile, TimingVelocitiesAndTempo) {
  TakeEvent strummed = chord(0.0, {60, 64, 67});
  // At 960 ticks a second the notes start at ticks 0, 288 and 576, and the next chord at 480. The
  // first two end at 480; the third starts after the cut and gets one tick, 576 to 577. The next
  // chord ends at 480 + 1824 = 2304, which is 1727 after that.
  strummed.played.onsets = {0.0, 0.3, 0.6};
  TakeEvent released = chord(0.0, {60});
  released.release = 0.01;  // held less than the shortest note: 0.05 s
  TakeEvent timed = chord(0.1, {62});
  // 0.25 s is 240 ticks, in place of the 1824 a last chord gets otherwise.
  timed.played.durations = std::vector<double>{0.25};
  // The last number of a message is the delta from the message before it, not a time from the
  // start, so changing one event shifts the number of its neighbour as well. Velocity 0 has to
  // become 1 because MIDI reads a note on with velocity 0 as a note off.
  const struct {
    const char *what;
    std::vector<TakeEvent> take;
    int32_t bpm;
    std::vector<std::string> messages;  // after the tempo and program lines
  } cases[] = {
      {"chords at 0 s and 1 s: the first ends where the second starts, offs first",
       {chord(0.0, {60, 64, 67}), chord(1.0, {62, 65, 69})},
       120,
       {"note_on 0 60 100 0", "note_on 0 64 100 0", "note_on 0 67 100 0", "note_off 0 60 0 960",
        "note_off 0 64 0 0", "note_off 0 67 0 0", "note_on 0 62 100 0", "note_on 0 65 100 0",
        "note_on 0 69 100 0", "note_off 0 62 0 1824", "note_off 0 65 0 0", "note_off 0 69 0 0"}},
      {"two chords at one time: the first one's offs one tick after the shared ons",
       {chord(0.5, {60}, 90), chord(0.5, {64}, 80)},
       120,
       {"note_on 0 60 90 480", "note_on 0 64 80 0", "note_off 0 60 0 1", "note_off 0 64 0 1823"}},
      {"a strummed chord cut by the next before its last note started",
       {strummed, chord(0.5, {72})},
       120,
       {"note_on 0 60 100 0", "note_on 0 64 100 288", "note_off 0 60 0 192", "note_off 0 64 0 0",
        "note_on 0 72 100 0", "note_on 0 67 100 96", "note_off 0 67 0 1", "note_off 0 72 0 1727"}},
      {"velocities 0, 1, 126, 127 and 300 become 1, 1, 126, 127 and 127",
       {chord(0, {60}, 0), chord(1, {60}, 1), chord(2, {60}, 126), chord(3, {60}, 127), chord(4, {60}, 300)},
       120,
       {"note_on 0 60 1 0", "note_off 0 60 0 960", "note_on 0 60 1 0", "note_off 0 60 0 960",
        "note_on 0 60 126 0", "note_off 0 60 0 960", "note_on 0 60 127 0", "note_off 0 60 0 960",
        "note_on 0 60 127 0", "note_off 0 60 0 1824"}},
      {"a release offset and explicit durations time the offs",
       {released, timed},
       120,
       {"note_on 0 60 100 0", "note_off 0 60 0 48", "note_on 0 62 100 48", "note_off 0 62 0 240"}},
      {"notes outside 0..127 are left out",
       {chord(0.0, {-1, 60, 128, 300})},
       120,
       {"note_on 0 60 100 0", "note_off 0 60 0 1824"}},
      {"an empty take", {}, 60, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> bytes = midi_file_bytes(c.take, c.bpm);
    // The integer division is exact for the tempos in the table, 120 and 60 bpm; a new row with an
    // uneven tempo would need rounding here.
    std::vector<std::string> expected = {"0 480 1", "tempo " + std::to_string(60'000'000 / c.bpm) + " 0",
                                         "program 0 0 0"};
    expected.insert(expected.end(), c.messages.begin(), c.messages.end());
    expected.push_back("end_of_track 0");
    EXPECT_EQ(read_back(bytes), expected);
  }
}

TEST(MidiFile, TempoIsRoundedToWholeMicroseconds) {
  // 60,000,000 / 93 = 645,161.29...
  const std::vector<uint8_t> bytes = midi_file_bytes(std::vector{chord(0.0, {60})}, 93);
  // Fatal, since the iterators below would run past the end of a shorter file.
  ASSERT_GE(bytes.size(), 29u);
  // The 14-byte file header and the 8-byte track header come first, so the 7-byte tempo event
  // starts at offset 22. 0x09D829 is 645,161.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 22, bytes.begin() + 29),
            (std::vector<uint8_t>{0x00, 0xFF, 0x51, 0x03, 0x09, 0xD8, 0x29}));
  // 1.9 s at 93 bpm: 1.9 / (60 / 93) * 480 = 1413.6 ticks.
  EXPECT_EQ(read_back(bytes), (std::vector<std::string>{"0 480 1", "tempo 645161 0", "program 0 0 0",
                                                        "note_on 0 60 100 0", "note_off 0 60 0 1414",
                                                        "end_of_track 0"}));
}

// The three chords differ in time, notes and velocity, so any mix-up in their order would change
// the bytes.
TEST(MidiFile, EventsStoredOutOfTimeOrderGiveTheSameFile) {
  const std::vector<TakeEvent> in_order = {chord(0.0, {60, 64}), chord(0.75, {62}, 70), chord(2.0, {67, 71}, 30)};
  const std::vector<TakeEvent> shuffled = {in_order[2], in_order[0], in_order[1]};
  EXPECT_EQ(midi_file_bytes(shuffled, 137), midi_file_bytes(in_order, 137));
}

// Every folder a takes folder could be looked for in is this test's own.
class MidiExportTest : public testing::Test {
 protected:
  // A take alone is not enough for an export: the record state must be TakePresent too, as
  // NothingWithoutATake shows.
  MidiExportTest() {
    model.take = {chord(0.0, {60, 64, 67})};
    model.take_seconds = model.loop_seconds = 2.0;
    model.record_state = RecordState::TakePresent;
  }

  // Counts files and folders at all depths. The error_code overloads end the walk instead of
  // throwing, so a folder that cannot be opened counts as 0.
  static size_t entries(const fs::path &folder) {
    std::error_code ec;
    size_t n = 0;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }

  // Declared first because the variables below are initialised from its path, and destroyed last.
  // The variables in turn are set before the audio and the model are created.
  test_support::TempDir home;
  test_support::ScopedEnv runtime_var{"XDG_RUNTIME_DIR", home.path().string()};
  test_support::ScopedEnv cache_var{"XDG_CACHE_HOME", home.path().string()};
  test_support::ScopedEnv home_var{"HOME", home.path().string()};
  test_support::ScopedEnv tmp_var{"TMPDIR", home.path().string()};
  // Must precede the model, which is constructed from its handle and is destroyed before it.
  AudioSetup audio = create_audio();
  Model model{audio.handle, "/nonexistent/quaverly"};
};

// The tempo of 93 is set in the saved settings only, so finding 645,161 in the file shows that the
// export takes it from there.
TEST_F(MidiExportTest, EachExportIsANewFileInANewFolder) {
  model.saved.bpm = 93;
  const std::optional<fs::path> first = export_midi(model);
  const std::optional<fs::path> second = export_midi(model);
  // Fatal, as both optionals are dereferenced from here on.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->filename(), "my chords.mid");
  EXPECT_NE(first->parent_path(), second->parent_path());
  EXPECT_EQ(first->parent_path().parent_path(), second->parent_path().parent_path());
  EXPECT_TRUE(fs::exists(*first) && fs::exists(*second)) << "the earlier export stays";
  const std::string bytes = test_support::read_file(*first);
  const std::vector<uint8_t> expected = midi_file_bytes(model.take, 93);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);
  EXPECT_EQ(mido_reads(*second).at(1), "tempo 645161 0");
}

// The model still holds the fixture's chord, so it is the state alone that makes export_midi
// return nothing.
TEST_F(MidiExportTest, NothingWithoutATake) {
  for (RecordState state : {RecordState::Idle, RecordState::CountIn, RecordState::Recording}) {
    model.record_state = state;
    EXPECT_FALSE(export_midi(model).has_value());
  }
  // Counted after all three attempts, in the folder that all four environment variables point to.
  EXPECT_EQ(entries(home.path()), 0u) << "not even a folder";
}

}  // namespace
