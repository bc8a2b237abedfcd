// Saving a prepared take file where the player chooses and dragging it out,
// over fake dialogs and drags.
#include "take_out.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crash.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

void write_text(const fs::path &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

std::set<std::string> names_in(const fs::path &folder) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The log is process-wide and set once: every test here logs into this one.
const fs::path &log_folder() {
  static const test_support::TempDir data;
  static const bool initialised = (init_crash_folder(data.path()), true);
  (void)initialised;
  return data.path();
}

std::string log_text() { return test_support::read_file(log_folder() / "Crash" / "log.txt"); }

TEST(SaveFileType, OneTypePerTakeButton) {
  EXPECT_EQ(save_file_type(HitKind::Audio)->name, "WAV audio");
  EXPECT_EQ(save_file_type(HitKind::Audio)->extension, "wav");
  EXPECT_EQ(save_file_type(HitKind::Midi)->name, "MIDI");
  EXPECT_EQ(save_file_type(HitKind::Midi)->extension, "mid");
  EXPECT_EQ(save_file_type(HitKind::Video)->name, "MPEG-4 video");
  EXPECT_EQ(save_file_type(HitKind::Video)->extension, "mp4");
  for (HitKind other : {HitKind::Pad, HitKind::Record, HitKind::Play, HitKind::DropTake, HitKind::Edge}) {
    EXPECT_FALSE(save_file_type(other).has_value());
  }
  EXPECT_EQ(default_save_name("/t/0123456789ABCDEF/my chords.wav"), "my chords.wav");
  EXPECT_EQ(default_save_name("/t/0123456789ABCDEF/Quaverly take.mp4"), "Quaverly take.mp4");
  EXPECT_EQ(default_save_name("/t/0123456789ABCDEF/\xff\xfe.mid"), "take");
}

enum class Outcome { Chosen, Cancelled, OverExisting, OverExistingCopyFails, OntoTheSourceItself, OntoALinkToIt };

TEST(SaveThroughDialog, EveryKindAndOutcome) {
  log_folder();
  for (HitKind kind : {HitKind::Audio, HitKind::Midi, HitKind::Video}) {
    const SaveFileType type = *save_file_type(kind);
    for (Outcome outcome : {Outcome::Chosen, Outcome::Cancelled, Outcome::OverExisting,
                            Outcome::OverExistingCopyFails, Outcome::OntoTheSourceItself, Outcome::OntoALinkToIt}) {
      SCOPED_TRACE(type.extension + " outcome " + std::to_string(static_cast<int>(outcome)));
      test_support::TempDir dir;
      const fs::path takes = dir.path() / "takes" / "0123456789ABCDEF";
      const fs::path chosen = dir.path() / "chosen";
      fs::create_directories(takes);
      fs::create_directories(chosen);
      const std::string base = kind == HitKind::Video ? "Quaverly take." : "my chords.";
      const fs::path prepared = takes / (base + type.extension);
      write_text(prepared, "the take as " + type.extension);
      fs::path target = chosen / ("song." + type.extension);
      if (outcome == Outcome::OverExisting || outcome == Outcome::OverExistingCopyFails) {
        write_text(target, "the player's own file");
      }
      if (outcome == Outcome::OntoTheSourceItself) target = prepared;
      if (outcome == Outcome::OntoALinkToIt) fs::create_hard_link(prepared, target);

      bool modal = false;
      int shown = 0;
      const SaveDialog dialog = [&](const SaveFileType &asked, const std::string &name) -> std::optional<fs::path> {
        ++shown;
        EXPECT_TRUE(modal) << "modal while the dialog is open";
        EXPECT_EQ(asked.name, type.name);
        EXPECT_EQ(asked.extension, type.extension);
        EXPECT_EQ(name, base + type.extension);
        // The prepared file is gone by the time of the copy.
        if (outcome == Outcome::OverExistingCopyFails) fs::rename(prepared, takes / "moved away");
        if (outcome == Outcome::Cancelled) return std::nullopt;
        return target;
      };
      save_through_dialog(prepared, kind, dialog, modal);
      EXPECT_EQ(shown, 1);
      EXPECT_FALSE(modal) << "cleared once the dialog has closed";

      const std::string take_text = "the take as " + type.extension;
      switch (outcome) {
        case Outcome::Chosen:
        case Outcome::OverExisting:
          EXPECT_EQ(test_support::read_file(target), take_text);
          EXPECT_EQ(test_support::read_file(prepared), take_text) << "the prepared file stays";
          EXPECT_EQ(names_in(chosen), std::set<std::string>{target.filename().string()}) << "no temporary left";
          break;
        case Outcome::Cancelled:
          EXPECT_TRUE(names_in(chosen).empty());
          EXPECT_EQ(names_in(takes), std::set<std::string>{prepared.filename().string()});
          break;
        case Outcome::OverExistingCopyFails:
          EXPECT_EQ(test_support::read_file(target), "the player's own file") << "a failed copy keeps the old file";
          EXPECT_EQ(names_in(chosen), std::set<std::string>{target.filename().string()}) << "no temporary left";
          EXPECT_NE(log_text().find("[export] could not save " + target.string()), std::string::npos) << log_text();
          break;
        case Outcome::OntoTheSourceItself:
          EXPECT_EQ(test_support::read_file(prepared), take_text);
          EXPECT_EQ(names_in(takes), std::set<std::string>{prepared.filename().string()});
          break;
        case Outcome::OntoALinkToIt:
          EXPECT_TRUE(fs::equivalent(prepared, target)) << "one file: nothing is copied over it";
          EXPECT_EQ(test_support::read_file(target), take_text);
          EXPECT_EQ(names_in(chosen), std::set<std::string>{target.filename().string()});
          break;
      }
    }
  }
}

TEST(SaveThroughDialog, OtherKindsAndAMissingDialogDoNothing) {
  test_support::TempDir dir;
  const fs::path prepared = dir.path() / "my chords.wav";
  write_text(prepared, "take");
  bool modal = false;
  int shown = 0;
  const SaveDialog dialog = [&](const SaveFileType &, const std::string &) -> std::optional<fs::path> {
    ++shown;
    return dir.path() / "copy.wav";
  };
  save_through_dialog(prepared, HitKind::Pad, dialog, modal);
  EXPECT_EQ(shown, 0);
  save_through_dialog(prepared, HitKind::Audio, SaveDialog{}, modal);
  EXPECT_FALSE(modal);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"my chords.wav"});
}

TEST(SaveCopy, FailuresLeaveTheTargetAndNoTemporaryAndAreLogged) {
  log_folder();
  test_support::TempDir dir;
  const fs::path source = dir.path() / "my chords.mid";
  write_text(source, "take");
  // A folder where the file would go: the rename cannot replace it.
  const fs::path folder_target = dir.path() / "taken.mid";
  fs::create_directory(folder_target);
  write_text(folder_target / "inside", "kept");
  EXPECT_FALSE(save_copy(source, folder_target));
  EXPECT_EQ(test_support::read_file(folder_target / "inside"), "kept");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"my chords.mid", "taken.mid"}));
  // A folder that does not exist.
  EXPECT_FALSE(save_copy(source, dir.path() / "missing" / "song.mid"));
  const std::string log = log_text();
  EXPECT_NE(log.find("could not save " + folder_target.string()), std::string::npos) << log;
  EXPECT_NE(log.find("could not save " + (dir.path() / "missing" / "song.mid").string()), std::string::npos) << log;

  EXPECT_TRUE(save_copy(source, dir.path() / "song.mid"));
  EXPECT_EQ(test_support::read_file(dir.path() / "song.mid"), "take");
}

TEST(DragImage, AGreyPageOnTransparentBlack) {
  const std::vector<uint8_t> image = drag_image();
  ASSERT_EQ(image.size(), 32u * 32u * 4u);
  int page = 0;
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 32; ++x) {
      const uint8_t *p = &image[(y * 32 + x) * 4];
      const bool inside = x >= 6 && x <= 25 && y >= 2 && y <= 29;
      const std::vector<uint8_t> expected = inside ? std::vector<uint8_t>{0xA8, 0xA8, 0xA8, 0xFF}
                                                   : std::vector<uint8_t>{0, 0, 0, 0};
      EXPECT_EQ(std::vector<uint8_t>(p, p + 4), expected) << x << "," << y;
      page += inside;
    }
  }
  EXPECT_EQ(page, 20 * 28);
}

TEST(DragFileOut, RunsOnlyFromAWindowWithTheButtonStillDownAndIsModalMeanwhile) {
  const struct {
    const char *what;
    bool window;
    bool held;
    bool dragged;
  } cases[] = {
      {"the button still down", true, true, true},
      {"the button let go while the file was made", true, false, false},
      {"no window", false, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    bool modal = false;
    int drags = 0;
    const DragOut drag_out{
        .button_held = [&] { return c.held; },
        .drag =
            [&](const fs::path &file, std::span<const uint8_t> rgba) {
              ++drags;
              EXPECT_TRUE(modal);
              EXPECT_EQ(file, "/takes/0123456789ABCDEF/my chords.wav");
              EXPECT_EQ(std::vector<uint8_t>(rgba.begin(), rgba.end()), drag_image());
            },
    };
    drag_file_out("/takes/0123456789ABCDEF/my chords.wav", c.window, drag_out, modal);
    EXPECT_EQ(drags, c.dragged ? 1 : 0);
    EXPECT_FALSE(modal);
  }
}

}  // namespace
