#include "music/settings.h"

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

#include "music/model.h"
#include "sound/audio_shared.h"
#include "support/log_support.h"
#include "support/model_fixture.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

using log_support::last_log_line;
using model_fixture::ModelTest;
using model_fixture::read_text;

using test_support::TempDir;

const ::testing::Environment *const log_folder =
    ::testing::AddGlobalTestEnvironment(new log_support::LogFolder);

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

}  // namespace
