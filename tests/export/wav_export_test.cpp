// WAV files and the takes folder they are exported into, read back by
// independent readers: Python's wave module, sox and ffprobe.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "codecs/piano_decoder.h"
#include "export/takes_folder.h"
#include "export/wav_export.h"
#include "music/model.h"
#include "music/record_state.h"
#include "music/take_event.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

// The whole file as bytes. A file that cannot be opened gives an empty vector, so callers compare
// the size before they index into the result.
std::vector<uint8_t> read_bytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Little-endian, as WAV stores its sizes; the caller makes sure that four bytes follow. A byte is
// promoted to int before it is shifted, so the top one is widened to unsigned first: 0x80 shifted
// by 24 would not fit a signed int.
uint32_t u32_at(const std::vector<uint8_t> &b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Little-endian two's complement: the bytes 0x01 0x80 make 0x8001, which the cast turns into
// -32767.
int16_t s16_at(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<int16_t>(b[at] | (b[at + 1] << 8));
}

// The command's standard output, trailing white space dropped.
std::string run(const std::string &command) {
  // A command that cannot be started, or that prints nothing, gives an empty string. The exit
  // status is not looked at, so a missing tool shows up as a mismatch where the caller compares
  // the text.
  std::string out;
  if (FILE *pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

// For the shell: single quotes keep names such as "my chords.wav" in one argument. The path itself
// must hold no single quote.
std::string quoted(const fs::path &path) { return "'" + path.string() + "'"; }

// Channels, sample width, rate and frames as Python's wave module reads them.
std::string python_wave_info(const fs::path &path) {
  // The path goes in as an argument, outside the Python text, and print puts one space between the
  // values. The sample width is in bytes here, so 16-bit stereo starts "2 2", where soxi_info
  // gives "2 16".
  return run("/usr/bin/python3 -c 'import sys, wave; w = wave.open(sys.argv[1]); "
             "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())' " +
             quoted(path));
}

// Channels, bits per sample, rate and samples per channel, one soxi call each. run drops each
// newline, so the four join into one line such as "2 16 44100 3".
std::string soxi_info(const fs::path &path) {
  return run("soxi -c " + quoted(path)) + " " + run("soxi -b " + quoted(path)) + " " +
         run("soxi -r " + quoted(path)) + " " + run("soxi -s " + quoted(path));
}

// p=0 leaves out the section name. The fields come in ffprobe's own order, not the order asked
// for: the rate stands before the channels, as in "pcm_s16le,44100,2,3".
std::string ffprobe_info(const fs::path &path) {
  return run("ffprobe -v error -select_streams a:0 -show_entries "
             "stream=codec_name,channels,sample_rate,duration_ts -of csv=p=0 " +
             quoted(path));
}

// ------------------------------------------------------------------ samples

TEST(WavSample, Conversion) {
  // The scale is 32767 both ways and the fraction is cut off, not rounded: 0.99999 x 32767 =
  // 32766.67 gives 32766, and -0.5 x 32767 = -16383.5 gives -16383. Input beyond full scale,
  // infinities included, is clamped, and NaN becomes silence.
  const struct {
    float in;
    int16_t out;
  } cases[] = {
      {1.0f, 32767},       {1.5f, 32767},    {-1.0f, -32767},
      {-3.0f, -32767},     {0.99999f, 32766}, {std::numeric_limits<float>::quiet_NaN(), 0},
      {0.0f, 0},           {-0.5f, -16383},  {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
  };
  for (const auto &c : cases) EXPECT_EQ(wav_sample(c.in), c.out) << c.in;
}

TEST(WavSize, DataMustFitTheSizeFields) {
  // 36 + 4 x frames must stay within 32 bits.
  EXPECT_TRUE(wav_frames_fit(0));
  // 4 x 1073741814 + 36 = 4294967292, the last multiple of four that 32 bits can hold. One frame
  // more makes exactly 2^32.
  EXPECT_TRUE(wav_frames_fit(1073741814));
  EXPECT_FALSE(wav_frames_fit(1073741815));
  // Guards against wrap-around in the check itself: in 64 bits, 4 times this count plus 36 would
  // come out as 32 and seem to fit.
  EXPECT_FALSE(wav_frames_fit(std::numeric_limits<uint64_t>::max()));
}

// -------------------------------------------------------------------- files

TEST(WavFile, HeaderAndSamplesReadBack) {
  TempDir dir;
  const fs::path path = dir.path() / "three frames.wav";
  const std::vector<float> left{1.0f, -1.0f, 0.25f};
  // One sample longer than the left channel, so the file must stop at three frames and 0.5 must
  // not appear in it.
  const std::vector<float> right{0.0f, std::numeric_limits<float>::quiet_NaN(), -3.0f, 0.5f};
  ASSERT_TRUE(write_wav(path, left, right));

  const std::vector<uint8_t> bytes = read_bytes(path);
  const std::vector<uint8_t> header{
      'R', 'I', 'F', 'F', 48, 0, 0, 0,                          // 36 + 12 data bytes
      'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,      // format chunk of 16
      1, 0, 2, 0,                                               // PCM, two channels
      0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0,                       // 44100 Hz, 176400 bytes/s
      4, 0, 16, 0,                                              // 4-byte frames, 16 bits
      'd', 'a', 't', 'a', 12, 0, 0, 0,
  };
  ASSERT_EQ(bytes.size(), 44u + 12u);  // the common frames only
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 44), header);
  const std::vector<int16_t> samples{s16_at(bytes, 44), s16_at(bytes, 46), s16_at(bytes, 48),
                                     s16_at(bytes, 50), s16_at(bytes, 52), s16_at(bytes, 54)};
  // Interleaved, left before right: the NaN in the second frame is 0, 0.25 x 32767 = 8191.75 is
  // cut to 8191, and -3 is clamped.
  EXPECT_EQ(samples, (std::vector<int16_t>{32767, 0, -32767, 0, 8191, -32767}));

  EXPECT_EQ(python_wave_info(path), "2 2 44100 3");
  EXPECT_EQ(run("/usr/bin/python3 -c 'import sys, wave, array; w = wave.open(sys.argv[1]); "
                "print(*array.array(\"h\", w.readframes(3)))' " + quoted(path)),
            "32767 0 -32767 0 8191 -32767");
  EXPECT_EQ(soxi_info(path), "2 16 44100 3");
  EXPECT_EQ(ffprobe_info(path), "pcm_s16le,44100,2,3");
}

TEST(WavFile, FailuresAreReported) {
  TempDir dir;
  const std::vector<float> second(44100, 0.5f);
  // Every write into /dev/full fails; the buffer makes the first at 8 KiB.
  EXPECT_FALSE(write_wav("/dev/full", second, second));
  // A header alone is 44 bytes and stays in the buffer, so this failure shows only when the buffer
  // is flushed; the writer has to check that step as well.
  EXPECT_FALSE(write_wav("/dev/full", {}, {}));
  // The parent folder does not exist, and write_wav is expected to fail rather than create it.
  EXPECT_FALSE(write_wav(dir.path() / "missing" / "my chords.wav", second, second));
}

// ------------------------------------------------------------------- export

// A model with a take present and a one-tone piano, exporting into a cache
// folder of its own.
class ExportTest : public testing::Test {
 protected:
  ExportTest() {
    // One second of a 440 Hz sine at half scale, the same in both channels, so a rendered chord
    // has samples other than zero.
    PianoSample tone{60, {}, {}, 44100.0};
    for (int i = 0; i < 44100; ++i) {
      tone.left.push_back(static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 44100.0)));
    }
    tone.right = tone.left;
    shared().piano_samples.set({tone});

    TakeEvent chord;
    chord.played.notes = {60, 64, 67};
    chord.played.onsets = {0.0, 0.0, 0.0};
    chord.release = 2.0;
    model.take = {chord};
    // Both lengths start out equal; the tests then change one of them to show which one the export
    // goes by.
    model.take_seconds = model.loop_seconds = 2.0;
    model.record_state = RecordState::TakePresent;
  }

  AudioShared &shared() { return *audio.handle.shared; }
  fs::path base() const { return cache.path() / "Quaverly" / "Takes"; }

  // With the error code, a takes folder that does not exist yet counts as holding no exports
  // instead of throwing.
  std::vector<fs::path> export_folders() const {
    std::vector<fs::path> folders;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(base(), ec)) folders.push_back(entry.path());
    return folders;
  }

  // The order of these members matters: the folder must exist before the variable can point to it,
  // the variable is set before the audio and the model are built, and the model needs the audio
  // handle.
  TempDir cache;
  ScopedEnv cache_var{"XDG_CACHE_HOME", cache.path().string()};
  AudioSetup audio = create_audio();
  Model model{audio.handle, "/nonexistent/quaverly"};
  // No default device: the piano cache is left alone.
  DefaultRateQuery no_device = [] { return std::optional<double>(); };
};

// Sixteen digits with upper-case letters. The ranges are spelled out because isxdigit would let
// lower case through.
bool hex_name(const std::string &name) {
  if (name.size() != 16) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

TEST_F(ExportTest, OneBarTakeRendersItsLengthAndTail) {
  // The cases share one model and build on each other: the piano taken away in the second is still
  // gone in the third, so the case with sound must come first. With events the length starts from
  // the 2 s loop and the 9.0 must not count, as 12.4 s would be 546,840 frames. Without events it
  // starts from take_seconds.
  const struct {
    const char *what;
    bool piano;
    bool events;
    double take_seconds;
    uint32_t frames;
  } cases[] = {
      // (2 + 1.9) + 1.5 = 5.4 s, and 5.4 x 44100 lies just above 238,140.
      {"one bar", true, true, 9.0, 238141},
      {"piano not loaded yet: silent, full length", false, true, 9.0, 238141},
      {"no events: the take's own length", false, false, 1.0, 194041},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.piano) shared().piano_samples.set({});
    if (!c.events) model.take.clear();  // (1 + 1.9) + 1.5 x 44100 is just above a whole number too
    model.take_seconds = c.take_seconds;

    const std::optional<fs::path> path = export_wav(model, no_device);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->filename(), "my chords.wav");
    EXPECT_TRUE(hex_name(path->parent_path().filename().string())) << *path;
    EXPECT_EQ(path->parent_path().parent_path(), base());

    const std::vector<uint8_t> bytes = read_bytes(*path);
    // For 238,141 frames: 952,564 data bytes, 952,608 in the file, and 952,600 in the RIFF size,
    // which leaves out its own first 8 bytes.
    ASSERT_EQ(bytes.size(), 44u + 4u * c.frames);
    EXPECT_EQ(u32_at(bytes, 40), 4u * c.frames);
    EXPECT_EQ(u32_at(bytes, 4), 36u + 4u * c.frames);
    bool sound = false;
    // Steps through both channels and stops at the first sample that is not zero.
    for (size_t at = 44; at < bytes.size() && !sound; at += 2) sound = s16_at(bytes, at) != 0;
    EXPECT_EQ(sound, c.piano && c.events);

    const std::string frames = std::to_string(c.frames);
    EXPECT_EQ(python_wave_info(*path), "2 2 44100 " + frames);
    EXPECT_EQ(soxi_info(*path), "2 16 44100 " + frames);
    EXPECT_EQ(ffprobe_info(*path), "pcm_s16le,44100,2," + frames);
  }
}

TEST_F(ExportTest, TwoQuickExportsTwoFolders) {
  const std::optional<fs::path> first = export_wav(model, no_device);
  const std::optional<fs::path> second = export_wav(model, no_device);
  ASSERT_TRUE(first && second);
  // The file name is the same in both exports, so the folder is what keeps the second from
  // overwriting the first.
  EXPECT_NE(first->parent_path(), second->parent_path());
  EXPECT_TRUE(fs::is_regular_file(*first));
  EXPECT_TRUE(fs::is_regular_file(*second));
  EXPECT_EQ(export_folders().size(), 2u);
}

TEST_F(ExportTest, NothingWithoutATake) {
  for (const RecordState state : {RecordState::Idle, RecordState::CountIn, RecordState::Recording}) {
    // The take's events are still in the model, so the state alone must refuse the export.
    model.record_state = state;
    EXPECT_FALSE(export_wav(model, no_device).has_value());
  }
  // A take whose data would pass 4 GiB: refused before anything is made.
  model.record_state = RecordState::TakePresent;
  // 25,200 s x 44100 = 1,111,320,000 frames before any tail, above the limit of 1,073,741,814. The
  // check on base() below covers the three refusals above too.
  model.loop_seconds = 7.0 * 3600.0;
  EXPECT_FALSE(export_wav(model, no_device).has_value());
  EXPECT_FALSE(fs::exists(base()));
}

TEST_F(ExportTest, TheTakesFolderIsPrivate) {
  const std::optional<fs::path> folder = new_export_folder();
  ASSERT_TRUE(folder.has_value());
  struct stat st{};
  // lstat does not follow links, so a link to a private folder would not pass as the folder
  // itself.
  ASSERT_EQ(lstat(base().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ExportTest, AFolderSomeoneElseMadeIsRefused) {
  TempDir elsewhere;
  // Makes the parent only; each case puts its own kind of entry at base().
  fs::create_directories(base().parent_path());
  const bool root = geteuid() == 0;
  const struct {
    const char *what;
    std::function<void()> make;
  } cases[] = {
      {"a link to another folder", [&] { fs::create_directory_symlink(elsewhere.path(), base()); }},
      {"a folder others may enter", [&] { mkdir(base().c_str(), 0755), chmod(base().c_str(), 0755); }},
      {"a file", [&] { std::ofstream(base()) << "x"; }},
      // Only root can give a folder away.
      {"another user's private folder",
       [&] {
         if (!root) return;
         // The mode is the right one, so the owner alone is the ground for refusal.
         mkdir(base().c_str(), 0700);
         ASSERT_EQ(chown(base().c_str(), geteuid() + 1, getegid()), 0);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    // Looks at the entry itself, not at what a link points to. When nothing was made, takes_folder
    // could simply create a good folder, and the refusal below would not hold.
    if (!fs::exists(fs::symlink_status(base()))) continue;  // a case this user cannot set up
    EXPECT_FALSE(takes_folder().has_value());
    EXPECT_FALSE(export_wav(model, no_device).has_value());
    // Nothing may have been written through the link.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    // Removes a link but not its target, and clears the place for the next case.
    fs::remove_all(base());
  }
}

}  // namespace
