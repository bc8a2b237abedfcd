#include "model.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "synth_internal.h"
#include "synth_fixture.h"
#include "log_support.h"
#include "test_support.h"
#include "model_support.h"

namespace fs = std::filesystem;

namespace {

using log_support::last_log_line;
using model_support::reset_engine_options;

using test_support::TempDir;

const ::testing::Environment *const log_folder =
    ::testing::AddGlobalTestEnvironment(new log_support::LogFolder);

constexpr double kRate = 48000.0;
constexpr double kStart = 10000.0;  // the driven clock's first reading, ms

std::string read_text(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<int32_t> table_entry(int32_t degree, int32_t variant) {
  const uint64_t word = synth_detail::chord_table[degree * 4 + variant].load();
  std::vector<int32_t> notes;
  for (uint64_t i = 0; i < (word & 0xFF); ++i) {
    notes.push_back(static_cast<int32_t>((word >> (8 * (i + 1))) & 0xFF));
  }
  return notes;
}


// A model on a driven clock, saving into its own folder, with a stream that
// counts as running (so no wake waits) and, once start_engine is called, a
// real engine instance rendered by the test.
class ModelTest : public testing::Test {
 protected:
  ModelTest() {
    audio.handle.shared->stream_running = true;
    reset_engine_options();
  }

  ~ModelTest() override {
    audio.handle.shared->instance = nullptr;
    synth_destroy(instance);
    reset_engine_options();
  }

  AudioShared &shared() { return *audio.handle.shared; }
  fs::path settings_path() const { return dir.path() / "settings.json"; }
  Saved saved_on_disk() const { return parse_settings(read_text(settings_path())); }

  void start_engine() {
    instance = synth_create(kRate);
    // One sampled note: every other note plays it shifted.
    synth_test::install(instance, 60, synth_test::sine_slot(kRate, 261.63, 3.0));
    shared().instance = instance;
  }

  void render(int64_t frames) { synth_test::render(instance, frames); }
  // Lets the engine take its queued commands without advancing its clock.
  void take_commands() { synth_render(instance, nullptr, nullptr, 0); }

  // Files every drained pad chord into the take as a recording does: a copy
  // of its live chord at the frame it sounded.
  void file_reports() {
    for (const synth_test::Event &e : synth_test::drain(instance)) {
      const auto live = model.live_chords.find(static_cast<uint32_t>(e.id));
      if (e.id < 0 || live == model.live_chords.end()) continue;
      TakeEvent filed = live->second;
      filed.time = static_cast<double>(e.frame) / kRate;
      model.take.push_back(filed);
    }
  }

  // Start frames of the piano voices started since the clock's frame,
  // relative to the earliest.
  std::vector<int64_t> voice_offsets() const {
    std::vector<int64_t> starts;
    for (const synth_detail::Voice &v : instance->voices) {
      const bool started_now = v.start_frame >= instance->clock;
      if (v.slot != nullptr && v.bus == 0 && started_now) starts.push_back(v.start_frame);
    }
    std::ranges::sort(starts);
    const int64_t first = starts.empty() ? 0 : starts.front();
    for (int64_t &s : starts) s -= first;
    return starts;
  }

  ManualClock clock{kStart};
  TempDir dir;
  AudioSetup audio = create_audio();
  Model model{audio.handle, dir.path()};
  SynthInstance *instance = nullptr;
};

// ---------------------------------------------------------------- settings

struct SettingsCase {
  const char *what;
  std::string text;
  Saved expected;
};

TEST(Settings, FileTextToSaved) {
  const Saved defaults;
  const SettingsCase cases[] = {
      {"empty object", "{}", defaults},
      {"every field",
       R"({"tonic": 10, "minor": false, "knob": 2, "bass": false, "quantize": false, "bpm": 75,
           "volume": 0.25, "wide": true, "showInDock": false})",
       {10, false, 2, false, false, 75, 0.25, true, false}},
      {"every field null",
       R"({"tonic": null, "minor": null, "knob": null, "bass": null, "quantize": null, "bpm": null,
           "volume": null, "wide": null, "showInDock": null})",
       defaults},
      {"surrounding whitespace", " \t\r\n{\"tonic\": 2}\n\n", {.tonic = 2}},
      // Tonic and minor.
      {"tonic out of range drops minor", R"({"tonic": 14, "minor": false})", defaults},
      {"negative tonic", R"({"tonic": -1, "minor": false})", defaults},
      {"null tonic is absent", R"({"tonic": null, "minor": false})", defaults},
      {"minor absent is minor", R"({"tonic": 3})", {.tonic = 3, .minor = true}},
      {"major kept", R"({"tonic": 0, "minor": false})", {.tonic = 0, .minor = false}},
      {"minor without tonic", R"({"minor": false})", defaults},
      // Clamps.
      {"above the ranges", R"({"knob": 9, "bpm": 20, "volume": 1.5})", {.knob = 5, .bpm = 60, .volume = 1.0}},
      {"below the ranges", R"({"knob": -9, "bpm": 201, "volume": -0.5})",
       {.knob = -5, .bpm = 200, .volume = 0.0}},
      {"integer volume", R"({"volume": 0})", {.volume = 0.0}},
      {"volume beyond i64", R"({"volume": 18446744073709551615})", {.volume = 1.0}},
      {"i32 limits are in range", R"({"knob": -2147483648, "bpm": 2147483647})", {.knob = -5, .bpm = 200}},
      // Other members are skipped whatever they hold, known keys inside them too.
      {"other keys",
       R"({"showInDock": false, "x": {"tonic": 3, "y": [1, {"z": null}]}, "x": "again", "tonic": 4})",
       {.tonic = 4, .showInDock = false}},
      {"escaped key", R"({"ton\u0069c": 6})", {.tonic = 6}},
      // The array form, in key order.
      {"array", R"([10, false, 2, false, false, 75, 0.25, true, false])",
       {10, false, 2, false, false, 75, 0.25, true, false}},
      {"short array", "[7]", {.tonic = 7}},
      {"array with nulls", "[null, false, 4]", {.knob = 4}},
      // Any of these gives every default, the valid members included.
      {"trailing comma", R"({"tonic": 5, "bpm": 90,})", defaults},
      {"text for a number", R"({"tonic": 5, "bpm": "90"})", defaults},
      {"bpm beyond i32", R"({"tonic": 5, "bpm": 3000000000})", defaults},
      {"knob below i32", R"({"tonic": 5, "knob": -2147483649})", defaults},
      {"fraction for an integer", R"({"tonic": 5.0, "bpm": 90})", defaults},
      {"number for a bool", R"({"tonic": 5, "bass": 0})", defaults},
      {"text for a bool", R"({"tonic": 5, "wide": "true"})", defaults},
      {"bool for the volume", R"({"tonic": 5, "volume": true})", defaults},
      {"volume beyond f64", R"({"tonic": 5, "volume": 1e400})", defaults},
      {"key twice", R"({"tonic": 5, "tonic": 6})", defaults},
      {"key twice, first null", R"({"tonic": null, "tonic": 5})", defaults},
      {"key twice, escaped", R"({"tonic": 5, "ton\u0069c": 5})", defaults},
      {"array under a known key", R"({"tonic": 5, "knob": [1]})", defaults},
      {"object under a known key", R"({"tonic": 5, "bass": {}})", defaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"tonic\": 5}", defaults},
      {"two values", R"({"tonic": 5} {})", defaults},
      {"comment", R"({"tonic": 5 /* five */})", defaults},
      {"cut short", R"({"tonic": 5)", defaults},
      {"invalid UTF-8 in a skipped member", "{\"tonic\": 5, \"x\": \"\xff\"}", defaults},
      {"bare number", "5", defaults},
      {"bare null", "null", defaults},
      {"empty text", "", defaults},
      {"only whitespace", "  \n", defaults},
      {"array of ten", R"([5, false, 2, false, false, 90, 0.5, true, false, true])", defaults},
      {"wrong type in the array", "[5, 1]", defaults},
      {"nesting in the array", "[5, [false]]", defaults},
  };
  for (const SettingsCase &c : cases) {
    EXPECT_EQ(parse_settings(c.text), c.expected) << c.what;
  }
}

TEST(Settings, TextOfTheDefaultsIsByteExact) {
  EXPECT_EQ(settings_text(Saved{}),
            "{\n"
            "  \"tonic\": 1,\n"
            "  \"minor\": true,\n"
            "  \"knob\": -3,\n"
            "  \"bass\": true,\n"
            "  \"quantize\": true,\n"
            "  \"bpm\": 120,\n"
            "  \"volume\": 0.8,\n"
            "  \"wide\": false,\n"
            "  \"showInDock\": true\n"
            "}");
}

// Files as the program writes them, written out here by hand. Between them,
// every two fields of one type differ in some file, so a field read or
// written under another one's key shows.
TEST(Settings, HandWrittenFilesReadAndWriteBack) {
  const struct {
    const char *text;
    Saved saved;
  } cases[] = {
      {"{\n"
       "  \"tonic\": 9,\n"
       "  \"minor\": false,\n"
       "  \"knob\": 4,\n"
       "  \"bass\": true,\n"
       "  \"quantize\": false,\n"
       "  \"bpm\": 96,\n"
       "  \"volume\": 0.5,\n"
       "  \"wide\": true,\n"
       "  \"showInDock\": false\n"
       "}",
       {.tonic = 9, .minor = false, .knob = 4, .bass = true, .quantize = false, .bpm = 96, .volume = 0.5,
        .wide = true, .showInDock = false}},
      {"{\n"
       "  \"tonic\": 0,\n"
       "  \"minor\": true,\n"
       "  \"knob\": -5,\n"
       "  \"bass\": false,\n"
       "  \"quantize\": true,\n"
       "  \"bpm\": 200,\n"
       "  \"volume\": 1.0,\n"
       "  \"wide\": false,\n"
       "  \"showInDock\": false\n"
       "}",
       {.tonic = 0, .minor = true, .knob = -5, .bass = false, .quantize = true, .bpm = 200, .volume = 1.0,
        .wide = false, .showInDock = false}},
      {"{\n"
       "  \"tonic\": 11,\n"
       "  \"minor\": false,\n"
       "  \"knob\": -1,\n"
       "  \"bass\": false,\n"
       "  \"quantize\": true,\n"
       "  \"bpm\": 60,\n"
       "  \"volume\": 0.0,\n"
       "  \"wide\": true,\n"
       "  \"showInDock\": true\n"
       "}",
       {.tonic = 11, .minor = false, .knob = -1, .bass = false, .quantize = true, .bpm = 60, .volume = 0.0,
        .wide = true, .showInDock = true}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(parse_settings(c.text), c.saved) << c.text;
    EXPECT_EQ(settings_text(c.saved), c.text);
  }
}

TEST(Settings, VolumeWrittenShortestWithAFraction) {
  const struct {
    double volume;
    const char *line;
  } cases[] = {
      {1.0, "\"volume\": 1.0,"},
      {0.0, "\"volume\": 0.0,"},
      {0.1 + 0.2, "\"volume\": 0.30000000000000004,"},
      {std::numeric_limits<double>::quiet_NaN(), "\"volume\": null,"},
      {std::numeric_limits<double>::infinity(), "\"volume\": null,"},
  };
  for (const auto &c : cases) {
    Saved saved;
    saved.volume = c.volume;
    const std::string text = settings_text(saved);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    if (std::isfinite(c.volume)) {
      EXPECT_EQ(parse_settings(text).volume, c.volume);
    }
  }
}

// The folder's entries by name: a save leaves settings.json and nothing else.
std::vector<std::string> entries(const fs::path &folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry &e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

using Names = std::vector<std::string>;

TEST_F(ModelTest, SavedSettingsLoadBack) {
  model.saved = Saved{10, false, 2, false, false, 75, 0.25, true, false};
  save_settings(model);
  EXPECT_EQ(read_text(settings_path()), settings_text(model.saved));
  EXPECT_EQ(entries(dir.path()), Names{"settings.json"});
  EXPECT_EQ(settings_temporary_path(dir.path()), dir.path() / ("settings-" + std::to_string(getpid()) + ".tmp"));

  Model loaded(audio.handle, dir.path());
  load_settings(loaded);
  EXPECT_EQ(loaded.saved, model.saved);
}

// Runs body in a child process that ends with body's result as its exit
// code. Nothing else leaves the child, not even an exception that the test
// framework would catch and go on after.
pid_t start_child(const std::function<int()> &body) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  int code = 2;
  try {
    code = body();
  } catch (...) {
  }
  _exit(code);
}

// Loads in a child process, so that a load that blocks or aborts fails the
// test instead of taking the test program with it: whether the child came
// back in time with the expected settings.
bool loads_in_child(const AudioHandle &audio, const fs::path &dir, const Saved &expected) {
  const pid_t pid = start_child([&] {
    Model loaded(audio, dir);
    loaded.saved.tonic = 7;
    load_settings(loaded);
    return loaded.saved == expected ? 0 : 1;
  });
  return pid > 0 && test_support::reap(pid, std::chrono::seconds(60)) == 0;
}

TEST_F(ModelTest, AnythingButASmallRegularFileLoadsTheDefaults) {
  model.saved.tonic = 7;
  load_settings(model);  // no file yet
  EXPECT_EQ(model.saved, Saved{});

  TempDir elsewhere;
  const fs::path real_file = elsewhere.path() / "real.json";
  std::ofstream(real_file) << R"({"tonic": 3})";
  // Settings padded with blanks to the cap, and one byte past it.
  const std::string at_cap = R"({"tonic": 4})" + std::string(64 * 1024 - 12, ' ');
  const struct {
    const char *what;
    std::function<void()> make;
    Saved expected;
  } cases[] = {
      {"a folder", [&] { fs::create_directory(settings_path()); }, Saved{}},
      {"a FIFO: its open would wait for a writer", [&] { ASSERT_EQ(mkfifo(settings_path().c_str(), 0600), 0); },
       Saved{}},
      {"a link to an endless device", [&] { fs::create_symlink("/dev/zero", settings_path()); }, Saved{}},
      {"a link to a regular file", [&] { fs::create_symlink(real_file, settings_path()); }, Saved{.tonic = 3}},
      {"64 KiB", [&] { std::ofstream(settings_path()) << at_cap; }, Saved{.tonic = 4}},
      {"past 64 KiB", [&] { std::ofstream(settings_path()) << at_cap << ' '; }, Saved{}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    EXPECT_TRUE(loads_in_child(audio.handle, dir.path(), c.expected));
    fs::remove_all(settings_path());
  }
}

// A temporary file that cannot be made, or that fails on being written,
// never replaces the settings, and no part of it stays behind.
TEST_F(ModelTest, FailedSaveLeavesTheSettingsFileUnchangedAndNoTemporaryFile) {
  const fs::path temporary = settings_temporary_path(dir.path());
  model.saved.tonic = 5;
  save_settings(model);
  const std::string old_text = read_text(settings_path());
  model.saved.tonic = 6;

  fs::create_directory(temporary);
  save_settings(model);
  EXPECT_EQ(read_text(settings_path()), old_text);
  EXPECT_EQ(last_log_line(), "[settings] not saved: Is a directory");
  fs::remove(temporary);

  if (fs::exists("/dev/full")) {
    // /dev/full accepts the open and refuses the bytes.
    fs::create_symlink("/dev/full", temporary);
    save_settings(model);
    // Renamed into place, the link would make every later read endless.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(settings_path())));
    EXPECT_EQ(read_text(settings_path()), old_text);
    EXPECT_EQ(last_log_line(), "[settings] not saved: No space left on device");
    EXPECT_EQ(entries(dir.path()), Names{"settings.json"});
  }

  // A disk that fills up half-way through the text, for root too: the file
  // size limit stops the write after a few bytes.
  const pid_t pid = start_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16, 16};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
    save_settings(model);
    return 0;
  });
  ASSERT_GT(pid, 0);
  ASSERT_EQ(test_support::reap(pid), 0);
  EXPECT_EQ(read_text(settings_path()), old_text);
  EXPECT_EQ(entries(dir.path()), Names{"settings.json"});

  save_settings(model);
  EXPECT_EQ(saved_on_disk().tonic, 6);
}

// Two instances saving at once: every read of the file, at any moment, is
// one instance's whole text. The two texts differ in length, so one written
// over the other would leave the longer one's tail behind.
TEST_F(ModelTest, TwoProcessesSavingAtOnceNeverLeaveAMixedFile) {
  const Saved first{.tonic = 3, .volume = 0.25};
  const Saved second{.tonic = 5, .bpm = 100, .volume = 0.123456789};
  ASSERT_NE(settings_text(first).size(), settings_text(second).size());
  model.saved = first;
  save_settings(model);

  constexpr int kSaves = 1000;
  const auto start_saving = [&](const Saved &saved) {
    return start_child([&] {
      Model writer(audio.handle, dir.path());
      writer.saved = saved;
      for (int i = 0; i < kSaves; ++i) save_settings(writer);
      return 0;
    });
  };
  pid_t writers[] = {start_saving(first), start_saving(second)};
  ASSERT_GT(writers[0], 0);
  ASSERT_GT(writers[1], 0);

  // Reads until both writers are done (a bound in case one hangs).
  size_t reads = 0;
  size_t mixed = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int done = 0;
  for (int status; done < 2 && std::chrono::steady_clock::now() < give_up;) {
    const Saved read = saved_on_disk();
    ++reads;
    if (read != first && read != second) ++mixed;
    for (pid_t &writer : writers) {
      if (writer > 0 && waitpid(writer, &status, WNOHANG) == writer) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        writer = -1;
        ++done;
      }
    }
  }
  for (const pid_t writer : writers) {
    if (writer > 0) {
      EXPECT_EQ(test_support::reap(writer, std::chrono::seconds(1)), 0) << "a writer hung";
    }
  }
  EXPECT_EQ(mixed, 0u) << "of " << reads << " reads";
  EXPECT_EQ(entries(dir.path()), Names{"settings.json"});
}

// ---------------------------------------------------------------- setters

TEST_F(ModelTest, StepKnobWrapsAndRebuildsTheChords) {
  const struct {
    int32_t from, to;
  } cases[] = {{-5, -4}, {0, 1}, {4, 5}, {5, -5}, {9, -5}, {-9, -5}};
  for (const auto &c : cases) {
    model.saved.knob = c.from;
    model.dirty = false;
    clock.advance(10.0);
    step_knob(model);
    EXPECT_EQ(model.saved.knob, c.to) << c.from;
    EXPECT_EQ(model.knob_changed_ms, millis_since_start()) << c.from;
    EXPECT_TRUE(model.dirty) << c.from;
    EXPECT_EQ(saved_on_disk().knob, c.to) << c.from;
    EXPECT_EQ(table_entry(0, 0), voice_chord(0, model.saved.tonic, model.saved.minor, c.to + 2, false, false,
                                             model.saved.bass))
        << c.from;
  }
}

TEST_F(ModelTest, SetKnobClampsAndIgnoresTheCurrentValue) {
  set_knob(model, -3);  // the default: nothing at all
  EXPECT_FALSE(fs::exists(settings_path()));
  EXPECT_EQ(model.knob_changed_ms, kNeverMs);
  EXPECT_FALSE(model.dirty);

  set_knob(model, 9);
  EXPECT_EQ(model.saved.knob, 5);
  EXPECT_EQ(saved_on_disk().knob, 5);
  EXPECT_EQ(model.knob_changed_ms, kStart);
  EXPECT_TRUE(model.dirty);
  EXPECT_EQ(table_entry(3, 1), voice_chord(3, 1, true, 7, true, false, true));

  set_knob(model, -20);
  EXPECT_EQ(model.saved.knob, -5);
}

TEST_F(ModelTest, VolumeReachesTheSharedGainAndTheLiveLevel) {
  start_engine();
  const struct {
    double volume, stored;
    float level;
  } cases[] = {{0.5, 0.5, 0.25f}, {1.5, 1.0, 1.0f}, {-2.0, 0.0, 0.0f}, {0.8, 0.8, 0.64f}};
  for (const auto &c : cases) {
    clock.advance(5.0);
    model.dirty = false;
    set_volume(model, c.volume);
    EXPECT_EQ(model.saved.volume, c.stored) << c.volume;
    EXPECT_EQ(shared().gain.get(), c.level) << c.volume;
    EXPECT_FLOAT_EQ(instance->level.load(), c.level) << c.volume;
    EXPECT_EQ(saved_on_disk().volume, c.stored) << c.volume;
    EXPECT_EQ(model.volume_changed_ms, millis_since_start()) << c.volume;
    EXPECT_TRUE(model.dirty) << c.volume;
  }

  clock.advance(5.0);
  touch_volume(model);
  EXPECT_TRUE(model.volume_touched);
  EXPECT_EQ(model.volume_changed_ms, millis_since_start());
}

TEST_F(ModelTest, BpmReachesTheSharedTempoAndTheLiveInstance) {
  start_engine();
  const struct {
    int32_t bpm, stored;
  } cases[] = {{90, 90}, {3000, 200}, {20, 60}, {-5, 60}};
  for (const auto &c : cases) {
    set_bpm(model, c.bpm);
    EXPECT_EQ(model.saved.bpm, c.stored) << c.bpm;
    EXPECT_EQ(shared().bpm.get(), static_cast<double>(c.stored)) << c.bpm;
    EXPECT_EQ(instance->tempo.load(), static_cast<double>(c.stored)) << c.bpm;
    EXPECT_EQ(saved_on_disk().bpm, c.stored) << c.bpm;
  }
}

TEST_F(ModelTest, BassAndKeyRebuildTheChordTable) {
  toggle_bass(model);
  EXPECT_FALSE(model.saved.bass);
  EXPECT_FALSE(saved_on_disk().bass);
  EXPECT_EQ(table_entry(4, 0), voice_chord(4, 1, true, -1, false, false, false));

  start_engine();
  model.last_chord = chord_name(key_state(model), 2);
  set_key(model, 9, false);
  EXPECT_FALSE(model.last_chord.has_value());
  const Saved on_disk = saved_on_disk();
  EXPECT_EQ(on_disk.tonic, 9);
  EXPECT_FALSE(on_disk.minor);
  EXPECT_EQ(table_entry(5, 2), voice_chord(5, 9, false, -1, false, true, false));

  // The new tonic chord sounds at once and reports nothing.
  render(256);
  EXPECT_EQ(synth_active_voices(instance),
            static_cast<int32_t>(voice_chord(0, 9, false, -1, false, false, false).size()));
  EXPECT_TRUE(synth_test::drain(instance).empty());
}

TEST_F(ModelTest, OutputRateIsTheSharedRate) {
  EXPECT_EQ(output_sample_rate(audio.handle), 48000.0);
  shared().sample_rate.set(44100.0);
  EXPECT_EQ(output_sample_rate(audio.handle), 44100.0);
}

TEST_F(ModelTest, DirtyRule) {
  const struct {
    const char *what;
    std::function<void(Model &)> change;
    bool stays_dirty;
  } cases[] = {
      {"nothing recent", [](Model &) {}, false},
      {"press 2001 ms ago", [](Model &m) { m.last_press_ms = kStart - 2001.0; }, false},
      {"press 2000 ms ago", [](Model &m) { m.last_press_ms = kStart - 2000.0; }, true},
      {"pad 7 released", [](Model &m) { m.pad_release_ms[7] = kStart - 100.0; }, true},
      {"knob changed", [](Model &m) { m.knob_changed_ms = kStart; }, true},
      {"volume changed", [](Model &m) { m.volume_changed_ms = kStart; }, true},
      {"option changed", [](Model &m) { m.modifier_changed_ms = kStart; }, true},
      {"counting in", [](Model &m) { m.record_state = RecordState::CountIn; }, true},
      {"recording", [](Model &m) { m.record_state = RecordState::Recording; }, true},
      {"take present, still", [](Model &m) { m.record_state = RecordState::TakePresent; }, false},
      {"take playing",
       [](Model &m) {
         m.record_state = RecordState::TakePresent;
         m.playing = true;
       },
       true},
      {"metronome", [](Model &m) { m.metronome = true; }, true},
      {"pad held", [](Model &m) { m.held_pads.insert(0); }, true},
      {"knob drag", [](Model &m) { m.knob_dragging = true; }, true},
      {"volume touched", [](Model &m) { m.volume_touched = true; }, true},
      {"preview pending", [](Model &m) { m.preview_pending = 1; }, true},
      {"release pending", [](Model &m) { m.pending_releases.push_back({3, kStart + 50.0}); }, true},
  };
  for (const auto &c : cases) {
    Model m(audio.handle, dir.path());
    m.dirty = true;
    c.change(m);
    apply_dirty_rule(m);
    EXPECT_EQ(m.dirty, c.stays_dirty) << c.what;
  }
}

// ---------------------------------------------------------------- pads

TEST_F(ModelTest, OnePressGivesOneReportWithItsId) {
  start_engine();
  press_pad(model, 4);
  EXPECT_EQ(model.note_id_counter, 1);
  EXPECT_EQ(model.held_pads, std::set<uint64_t>{4});
  ASSERT_TRUE(model.last_chord.has_value());
  EXPECT_EQ(model.last_chord->name, chord_name(key_state(model), 4).name);
  EXPECT_EQ(model.last_press_ms, kStart);
  EXPECT_EQ(shared().last_activity_ms.load(), kStart);
  ASSERT_EQ(model.live_chords.count(1), 1u);
  const TakeEvent &live = model.live_chords.at(1);
  EXPECT_EQ(live.pad, 4u);
  EXPECT_EQ(live.held, 0.2);
  EXPECT_EQ(live.velocity, 100);
  EXPECT_EQ(live.played.notes, voice_chord(4, 1, true, -1, false, false, true));
  EXPECT_EQ(live.played.gain, 1.0f);

  render(4800);
  const std::vector<synth_test::Event> events = synth_test::drain(instance);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (synth_test::Event{1, 100, model.press_frames.at(4)}));

  // A MIDI-played chord carries its velocity as gain and report value.
  play_pad_chord(model, 2, 64);
  render(256);
  const std::vector<synth_test::Event> midi = synth_test::drain(instance);
  ASSERT_EQ(midi.size(), 1u);
  EXPECT_EQ(midi[0].id, 2);
  EXPECT_EQ(midi[0].value, 64);
  EXPECT_EQ(model.live_chords.at(2).played.gain, velocity_gain(64));
  EXPECT_EQ(model.press_frames.at(2), 4800);
}

TEST_F(ModelTest, SeventhsPadIsNoChord) {
  start_engine();
  press_pad(model, 7);
  press_pad(model, 8);
  render(256);
  EXPECT_TRUE(model.held_pads.empty());
  EXPECT_TRUE(model.live_chords.empty());
  EXPECT_EQ(synth_active_voices(instance), 0);
}

TEST_F(ModelTest, StrumSpreadsTheChordOverAnEighthNote) {
  start_engine();
  model.saved.bass = false;
  const struct {
    int32_t bpm;
    bool seventh;
    std::vector<int64_t> offsets;  // frames at 48 kHz
  } cases[] = {
      {60, false, {0, 12000, 24000}},
      {120, false, {0, 6000, 12000}},
      {200, false, {0, 3600, 7200}},
      {120, true, {0, 4000, 8000, 12000}},
  };
  model.strum_space = true;
  update_chord_modifiers(model, true);
  for (const auto &c : cases) {
    model.saved.bpm = c.bpm;
    model.seventh_tab = c.seventh;
    update_chord_modifiers(model, true);
    press_pad(model, 0);
    take_commands();  // every note's voice now waits for its onset
    const std::vector<int64_t> offsets = voice_offsets();
    ASSERT_EQ(offsets.size(), c.offsets.size()) << c.bpm;
    for (size_t i = 0; i < offsets.size(); ++i) {
      EXPECT_NEAR(offsets[i], c.offsets[i], 1) << c.bpm << " note " << i;
    }
    release_pad(model, 0);
    render(30000);
    EXPECT_EQ(synth_test::drain(instance).size(), 1u) << c.bpm;
  }
  const std::vector<double> &onsets = model.live_chords.at(4).played.onsets;
  ASSERT_EQ(onsets.size(), 4u);
  EXPECT_NEAR(onsets[1], 0.0833333, 1e-6);
  EXPECT_NEAR(onsets[2], 0.1666667, 1e-6);
  EXPECT_EQ(onsets[3], 0.25);
}

TEST_F(ModelTest, NoteIdsWrapAndLiveChordsArePruned) {
  start_engine();
  const struct {
    const char *what;
    int32_t counter;
    std::vector<uint32_t> after_65;  // lowest and highest id
    std::vector<uint32_t> after_66;  // the ids left after the next press
  } cases[] = {
      {"no wrap", 0, {1, 65}, {}},
      {"across the wrap", 499935, {0, 499999}, {0, 1}},
  };
  for (const auto &c : cases) {
    model.live_chords.clear();
    model.note_id_counter = c.counter;
    for (int i = 0; i < 65; ++i) {
      press_pad(model, 1);
      take_commands();
    }
    ASSERT_EQ(model.live_chords.size(), 65u) << c.what;  // 64 does not prune yet
    EXPECT_EQ(model.live_chords.begin()->first, c.after_65[0]) << c.what;
    EXPECT_EQ(model.live_chords.rbegin()->first, c.after_65[1]) << c.what;

    press_pad(model, 1);
    take_commands();
    std::vector<uint32_t> ids;
    for (const auto &[id, event] : model.live_chords) ids.push_back(id);
    if (c.after_66.empty()) {
      // Ids 1 and 2 lie 64 or more below 66.
      EXPECT_EQ(ids.size(), 64u) << c.what;
      EXPECT_EQ(ids.front(), 3u) << c.what;
      EXPECT_EQ(ids.back(), 66u) << c.what;
    } else {
      EXPECT_EQ(ids, c.after_66) << c.what;
    }
    // Every press reported exactly once, under its own id.
    const std::vector<synth_test::Event> events = synth_test::drain(instance);
    ASSERT_EQ(events.size(), 66u) << c.what;
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].id, (c.counter + 1 + static_cast<int32_t>(i)) % 500000) << c.what;
    }
    release_pad(model, 1);
  }
}

TEST_F(ModelTest, OptionsFollowTheirHeldSources) {
  using Source = bool Model::*;
  const struct {
    const char *what;
    Source source;
    bool held;
    bool stamp;
    bool seventh, ninth, strum, shown;
  } steps[] = {
      {"Tab down", &Model::seventh_tab, true, true, true, false, false, true},
      {"8 down", &Model::seventh_digit, true, true, true, false, false, true},
      {"Tab up", &Model::seventh_tab, false, false, true, false, false, true},
      {"8 up", &Model::seventh_digit, false, false, false, false, false, false},
      {"Shift down", &Model::ninth_shift, true, true, false, true, false, true},
      {"Space down", &Model::strum_space, true, true, false, true, true, true},
      {"Shift up", &Model::ninth_shift, false, false, false, false, true, true},
      {"sevenths pad down", &Model::seventh_pad, true, true, true, false, true, true},
      {"0 down", &Model::strum_digit, true, true, true, false, true, true},
      {"Space up", &Model::strum_space, false, false, true, false, true, true},
      {"sevenths pad up", &Model::seventh_pad, false, false, false, false, true, true},
      {"0 up", &Model::strum_digit, false, false, false, false, false, false},
  };
  for (const auto &s : steps) {
    clock.advance(10.0);
    const double before = model.modifier_changed_ms;
    model.*s.source = s.held;
    update_chord_modifiers(model, s.stamp);
    EXPECT_EQ(model.seventh, s.seventh) << s.what;
    EXPECT_EQ(model.ninth, s.ninth) << s.what;
    EXPECT_EQ(model.strum, s.strum) << s.what;
    EXPECT_EQ(model.options_shown, s.shown) << s.what;
    EXPECT_EQ(synth_detail::option_seventh.load(), s.seventh ? 1 : 0) << s.what;
    EXPECT_EQ(synth_detail::option_ninth.load(), s.ninth ? 1 : 0) << s.what;
    EXPECT_EQ(synth_detail::option_strum.load(), s.strum ? 1 : 0) << s.what;
    EXPECT_EQ(model.modifier_changed_ms, s.stamp ? millis_since_start() : before) << s.what;
  }
}

TEST_F(ModelTest, NinthChordIncludesTheSeventh) {
  model.saved = Saved{.tonic = 0, .minor = false, .bass = false};
  model.ninth_shift = true;
  update_chord_modifiers(model, true);
  press_pad(model, 0);
  const TakeEvent &played = model.live_chords.at(1);
  EXPECT_TRUE(played.ninth);
  EXPECT_FALSE(played.seventh);
  EXPECT_EQ(played.played.notes, voice_chord(0, 0, false, -1, true, true, false));
  EXPECT_EQ(played.played.notes.size(), 5u);
  EXPECT_EQ(played.label.name, "CM9");
  EXPECT_FALSE(model.options_shown);  // the press ends the options display
}

TEST_F(ModelTest, WithoutAnInstancePadsStillLightAndName) {
  press_pad(model, 3);
  EXPECT_EQ(model.held_pads, std::set<uint64_t>{3});
  ASSERT_TRUE(model.last_chord.has_value());
  EXPECT_EQ(model.last_chord->name, chord_name(key_state(model), 3).name);
  EXPECT_EQ(model.live_chords.size(), 1u);
  EXPECT_EQ(model.press_frames.at(3), 0);
  EXPECT_TRUE(model.dirty);

  clock.advance(120.0);
  model.record_state = RecordState::Recording;
  release_pad(model, 3);
  EXPECT_TRUE(model.held_pads.empty());
  EXPECT_EQ(model.pad_release_ms[3], kStart + 120.0);
  EXPECT_EQ(model.live_chords.at(1).held, 0.05);  // no engine clock: the shortest hold

  preview_tonic_chord(model);
  set_volume(model, 0.5);
  set_bpm(model, 100);
  EXPECT_EQ(shared().gain.get(), 0.25f);
  EXPECT_EQ(shared().bpm.get(), 100.0);
}

TEST_F(ModelTest, ReleasingAPadThatIsNotHeldChangesNothing) {
  release_pad(model, 2);
  EXPECT_EQ(model.pad_release_ms[2], kNeverMs);
  EXPECT_FALSE(model.dirty);
}

TEST_F(ModelTest, HeldTimeGoesToTheChordOfThatPress) {
  start_engine();
  model.record_state = RecordState::Recording;

  // Released after its report was filed: the filed chord gets the time.
  press_pad(model, 2);
  render(480);
  file_reports();
  ASSERT_EQ(model.take.size(), 1u);
  render(24000);
  release_pad(model, 2);
  EXPECT_DOUBLE_EQ(model.take[0].held, 24480.0 / kRate);

  // A quick tap released before its report: the earlier chord keeps its
  // time, and the tap's own chord is filed with its hold.
  press_pad(model, 2);
  release_pad(model, 2);
  EXPECT_DOUBLE_EQ(model.take[0].held, 24480.0 / kRate);
  render(480);
  file_reports();
  ASSERT_EQ(model.take.size(), 2u);
  EXPECT_EQ(model.take[1].held, 0.05);
  EXPECT_DOUBLE_EQ(model.take[0].held, 24480.0 / kRate);

  // Outside a recording the hold is not measured.
  model.record_state = RecordState::Idle;
  press_pad(model, 5);
  render(14400);
  release_pad(model, 5);
  EXPECT_EQ(model.live_chords.at(3).held, 0.2);
}

TEST_F(ModelTest, ReleaseAllPadsEndsEveryHoldAndOption) {
  start_engine();
  press_pad(model, 0);
  press_pad(model, 6);
  model.seventh_tab = model.ninth_digit = model.strum_space = true;
  update_chord_modifiers(model, true);
  model.knob_dragging = true;
  clock.advance(40.0);
  release_all_pads(model);

  EXPECT_TRUE(model.held_pads.empty());
  EXPECT_EQ(model.pad_release_ms[0], kStart + 40.0);
  EXPECT_EQ(model.pad_release_ms[6], kStart + 40.0);
  for (bool Model::*source : {&Model::seventh_tab, &Model::seventh_digit, &Model::seventh_pad,
                              &Model::ninth_shift, &Model::ninth_digit, &Model::strum_space,
                              &Model::strum_digit, &Model::seventh, &Model::ninth, &Model::strum,
                              &Model::options_shown, &Model::knob_dragging}) {
    EXPECT_FALSE(model.*source);
  }
  EXPECT_EQ(synth_detail::option_seventh.load(), 0);
  EXPECT_EQ(synth_detail::option_ninth.load(), 0);
  EXPECT_EQ(synth_detail::option_strum.load(), 0);
  EXPECT_EQ(model.knob_changed_ms, kStart + 40.0);
}

TEST_F(ModelTest, TimersPreviewTheKeyAndLetPlaybackPadsGo) {
  start_engine();
  model.preview_pending = 1;
  model.preview_due = kStart + 150.0;
  model.held_pads = {4};
  model.pending_releases = {{4, kStart + 100.0}, {5, kStart + 50.0}};

  clock.advance(50.0);
  run_pad_timers(model);
  EXPECT_EQ(model.preview_pending, 1);
  ASSERT_EQ(model.pending_releases.size(), 1u);
  EXPECT_EQ(model.pending_releases[0].pad, 4u);
  EXPECT_EQ(model.pad_release_ms[5], kNeverMs);  // it was not lit

  clock.advance(50.0);
  run_pad_timers(model);
  EXPECT_TRUE(model.pending_releases.empty());
  EXPECT_TRUE(model.held_pads.empty());
  EXPECT_EQ(model.pad_release_ms[4], kStart + 100.0);
  render(256);
  EXPECT_EQ(synth_active_voices(instance), 0);

  clock.advance(50.0);
  run_pad_timers(model);
  EXPECT_EQ(model.preview_pending, 0);
  render(256);
  EXPECT_EQ(synth_active_voices(instance),
            static_cast<int32_t>(voice_chord(0, 1, true, -1, false, false, true).size()));
  EXPECT_TRUE(synth_test::drain(instance).empty());
}

}  // namespace
