// Saving a prepared take file where the player chooses and dragging it out,
// over fake dialogs and drags.
#include "export/take_out.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/data_folder.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// The temporary stream closes at the end of the statement, so the bytes are on disk before the
// next line reads or copies the file. A missing parent folder gives no error here, just no file,
// so callers create folders first.
void write_text(const fs::path &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// Lists one level only, hidden names included, so a temporary file left under a dotted name would
// show up too. A set makes the comparison independent of directory order. A folder that does not
// exist throws.
std::set<std::string> names_in(const fs::path &folder) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The log is process-wide and set once: every test here logs into this one.
const fs::path &log_folder() {
  // Both statics are built on the first call, in this order, because the log setup needs the
  // folder's path. The folder then lasts until the process exits, outliving each test's own
  // TempDir.
  static const test_support::TempDir data;
  static const bool initialised = (init_crash_folder(data.path()), true);
  (void)initialised;
  return data.path();
}

// Returns what every test so far has logged, not just the current one. Tests therefore search it
// for a message holding their own temporary path instead of comparing the whole text.
std::string log_text() { return test_support::read_file(log_folder() / "Crash" / "log.txt"); }

TEST(SaveFileType, OneTypePerTakeButton) {
  EXPECT_EQ(save_file_type(HitKind::Audio)->name, "WAV audio");
  EXPECT_EQ(save_file_type(HitKind::Audio)->extension, "wav");
  EXPECT_EQ(save_file_type(HitKind::Midi)->name, "MIDI");
  EXPECT_EQ(save_file_type(HitKind::Midi)->extension, "mid");
  EXPECT_EQ(save_file_type(HitKind::Video)->name, "MPEG-4 video");
  EXPECT_EQ(save_file_type(HitKind::Video)->extension, "mp4");
  // Kinds without a file to save give an empty optional, so callers must check before
  // dereferencing.
  for (HitKind other : {HitKind::Pad, HitKind::Record, HitKind::Play, HitKind::DropTake, HitKind::Edge}) {
    EXPECT_FALSE(save_file_type(other).has_value());
  }
  EXPECT_EQ(default_save_name("/t/0123456789ABCDEF/my chords.wav"), "my chords.wav");
  EXPECT_EQ(default_save_name("/t/0123456789ABCDEF/Quaverly take.mp4"), "Quaverly take.mp4");
  // The bytes FF and FE never occur in valid UTF-8, so this name cannot be offered as text. The
  // fallback is the bare word, without the extension.
  EXPECT_EQ(default_save_name("/t/0123456789ABCDEF/\xff\xfe.mid"), "take");
}

// The last two outcomes both aim at the prepared file itself: one by its own path, the other
// through a second name for the same inode, which comparing paths would not reveal.
enum class Outcome { Chosen, Cancelled, OverExisting, OverExistingCopyFails, OntoTheSourceItself, OntoALinkToIt };

TEST(SaveThroughDialog, EveryKindAndOutcome) {
  // Called for its side effect: the log must point into the test's folder before a failing save
  // writes to it.
  log_folder();
  for (HitKind kind : {HitKind::Audio, HitKind::Midi, HitKind::Video}) {
    const SaveFileType type = *save_file_type(kind);
    // Each of the 18 combinations gets a new TempDir, so no file from one outcome can satisfy the
    // checks of another. The trace prints the outcome as its position in the enum, so "wav outcome
    // 3" is OverExistingCopyFails.
    for (Outcome outcome : {Outcome::Chosen, Outcome::Cancelled, Outcome::OverExisting,
                            Outcome::OverExistingCopyFails, Outcome::OntoTheSourceItself, Outcome::OntoALinkToIt}) {
      SCOPED_TRACE(type.extension + " outcome " + std::to_string(static_cast<int>(outcome)));
      test_support::TempDir dir;
      const fs::path takes = dir.path() / "takes" / "0123456789ABCDEF";
      const fs::path chosen = dir.path() / "chosen";
      fs::create_directories(takes);
      fs::create_directories(chosen);
      // The dialog must be offered the prepared file's own name, which differs by kind: "Quaverly
      // take.mp4" for video, "my chords.wav" or "my chords.mid" for the others.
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
      std::vector<std::string> messages;
      TakeExport take_export;
      // The fake dialog runs inside save_through_dialog and reads the same modal variable that was
      // passed to it, so it sees the flag as it stands while the dialog is open. The folder
      // argument is ignored here and has a test of its own below.
      take_export.save_dialog = [&](const SaveFileType &asked, const std::string &name,
                                    const std::optional<fs::path> &) -> std::optional<fs::path> {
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
      take_export.show_failure = [&](const std::string &text) { messages.push_back(text); };
      save_through_dialog(prepared, kind, take_export, modal);
      EXPECT_EQ(shown, 1);
      EXPECT_FALSE(modal) << "cleared once the dialog has closed";
      const std::vector<std::string> no_message;
      // Only the failed copy may produce a message. A cancel, or a choice that lands on the
      // prepared file, is not an error and stays silent. The text names the full target path and
      // ends with the system's reason, here for the source that was renamed away.
      EXPECT_EQ(messages, outcome == Outcome::OverExistingCopyFails
                              ? std::vector<std::string>{"The file \u201c" + target.string() +
                                                         "\u201d was not saved: No such file or directory."}
                              : no_message);

      const std::string take_text = "the take as " + type.extension;
      switch (outcome) {
        case Outcome::Chosen:
        case Outcome::OverExisting:
          EXPECT_EQ(test_support::read_file(target), take_text);
          EXPECT_EQ(test_support::read_file(prepared), take_text) << "the prepared file stays";
          // The chosen folder may hold the target and nothing else, which also rules out a
          // temporary file left beside it.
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
        // Opening the target for writing would truncate the only copy of the take before it could
        // be read, so this choice has to leave the file as it is.
        case Outcome::OntoTheSourceItself:
          EXPECT_EQ(test_support::read_file(prepared), take_text);
          EXPECT_EQ(names_in(takes), std::set<std::string>{prepared.filename().string()});
          break;
        case Outcome::OntoALinkToIt:
          // Equal text would not be enough: replacing the target by a rename would leave the same
          // bytes under a new inode and break the link. This comparison looks at the file's
          // identity, not its content.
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
  int messages = 0;
  TakeExport take_export;
  take_export.save_dialog = [&](const SaveFileType &, const std::string &,
                                const std::optional<fs::path> &) -> std::optional<fs::path> {
    ++shown;
    return dir.path() / "copy.wav";
  };
  take_export.show_failure = [&](const std::string &) { ++messages; };
  // Pad has no file type, so the call must end before the dialog is asked, even though a working
  // one is set.
  save_through_dialog(prepared, HitKind::Pad, take_export, modal);
  EXPECT_EQ(shown, 0);
  // Audio does have a type, so in the next call the missing dialog alone is what stops the save.
  take_export.save_dialog = nullptr;
  save_through_dialog(prepared, HitKind::Audio, take_export, modal);
  EXPECT_FALSE(modal);
  EXPECT_EQ(messages, 0);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"my chords.wav"});
}

TEST(SaveThroughDialog, AFailedSaveIsShownWhileModalWithTheSystemsReason) {
  log_folder();
  test_support::TempDir dir;
  const fs::path prepared = dir.path() / "my chords.wav";
  write_text(prepared, "take");
  const fs::path gone = dir.path() / "gone";
  fs::create_directory(gone);
  bool modal = false;
  std::vector<std::string> messages;
  TakeExport take_export;
  take_export.save_dialog = [&](const SaveFileType &, const std::string &,
                                const std::optional<fs::path> &) -> std::optional<fs::path> {
    // The folder is removed while the dialog is open.
    fs::remove(gone);
    return gone / "song.wav";
  };
  take_export.show_failure = [&](const std::string &text) {
    EXPECT_TRUE(modal) << "the window must not hide behind the message";
    messages.push_back(text);
  };
  save_through_dialog(prepared, HitKind::Audio, take_export, modal);
  EXPECT_FALSE(modal);
  EXPECT_EQ(messages, std::vector<std::string>{"The file \u201c" + (gone / "song.wav").string() +
                                               "\u201d was not saved: No such file or directory."});
  // The removed folder is absent from the list as well: a save must not recreate a folder that
  // disappeared.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"my chords.wav"});
  EXPECT_FALSE(take_export.last_save_folder.has_value()) << "no save went anywhere";
}

// A dialog, message or drag can open inside another's event loop (a video
// made while a save dialog is open): closing the inner one leaves the outer
// one modal.
TEST(SaveThroughDialog, AnInnerDialogOrDragLeavesTheOuterOneModal) {
  log_folder();
  test_support::TempDir dir;
  const fs::path prepared = dir.path() / "my chords.wav";
  write_text(prepared, "take");
  TakeExport take_export;
  take_export.save_dialog = [&](const SaveFileType &, const std::string &,
                                const std::optional<fs::path> &) -> std::optional<fs::path> {
    return dir.path() / "missing" / "song.wav";  // fails, so the message shows too
  };
  take_export.show_failure = [](const std::string &) {};
  // Starts true to stand for an outer dialog that is already open. The calls below must put back
  // the value they found; simply writing false at the end would pass the other tests but fail
  // here.
  bool modal = true;
  save_through_dialog(prepared, HitKind::Audio, take_export, modal);
  EXPECT_TRUE(modal);
  // The button is reported as held so that the drag really runs; otherwise the flag would never be
  // touched and the check would prove nothing.
  DragOut drag_out{.button_held = [] { return true; }, .drag = [](const fs::path &, std::span<const uint8_t>) {}};
  drag_file_out(prepared, true, drag_out, modal);
  EXPECT_TRUE(modal);
}

TEST(SaveThroughDialog, OpensInTheFolderOfTheLastSaveWhileItIsThere) {
  log_folder();
  test_support::TempDir dir;
  const fs::path prepared = dir.path() / "my chords.mid";
  write_text(prepared, "take");
  const fs::path first = dir.path() / "first";
  const fs::path second = dir.path() / "second";
  fs::create_directory(first);
  fs::create_directory(second);
  // What each dialog is asked to open and answers.
  std::vector<std::optional<fs::path>> opened_in;
  // One answer per dialog, in order. The first save goes to "first", so dialogs two, three and
  // four open there; the fourth saves to "second", which is deleted before the fifth opens, so
  // that one gets no folder. The missing folder in the third answer makes that save fail.
  const std::vector<std::optional<fs::path>> answers{first / "a.mid", std::nullopt, dir.path() / "missing" / "b.mid",
                                                     second / "c.mid", second / "d.mid"};
  bool modal = false;
  TakeExport take_export;
  take_export.save_dialog = [&](const SaveFileType &, const std::string &,
                                const std::optional<fs::path> &folder) -> std::optional<fs::path> {
    opened_in.push_back(folder);
    // The folder was pushed just before, so size minus one is the index of this dialog. A sixth
    // dialog would make at() throw instead of reading past the end.
    return answers.at(opened_in.size() - 1);
  };
  // Saved; cancelled; failed; saved elsewhere; then the folder goes.
  for (int i = 0; i < 4; ++i) save_through_dialog(prepared, HitKind::Midi, take_export, modal);
  fs::remove_all(second);
  save_through_dialog(prepared, HitKind::Midi, take_export, modal);
  const std::vector<std::optional<fs::path>> expected{std::nullopt, first, first, first, std::nullopt};
  EXPECT_EQ(opened_in, expected) << "the home folder first; a cancel or a failure changes nothing";
  EXPECT_EQ(test_support::read_file(first / "a.mid"), "take");
}

TEST(SaveCopy, FailuresLeaveTheTargetAndNoTemporaryAndAreLogged) {
  log_folder();
  test_support::TempDir dir;
  const fs::path source = dir.path() / "my chords.mid";
  write_text(source, "take");
  // A folder where the file would go: the rename cannot replace it.
  const fs::path folder_target = dir.path() / "taken.mid";
  fs::create_directory(folder_target);
  // The file inside shows that the folder is neither replaced nor emptied on the way to the
  // failure.
  write_text(folder_target / "inside", "kept");
  EXPECT_FALSE(save_copy(source, folder_target));
  EXPECT_EQ(test_support::read_file(folder_target / "inside"), "kept");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"my chords.mid", "taken.mid"}));
  // A folder that does not exist.
  EXPECT_FALSE(save_copy(source, dir.path() / "missing" / "song.mid"));
  const std::string log = log_text();
  EXPECT_NE(log.find("could not save " + folder_target.string()), std::string::npos) << log;
  EXPECT_NE(log.find("could not save " + (dir.path() / "missing" / "song.mid").string()), std::string::npos) << log;

  // The same source still saves after two failures, so a failed copy neither consumes nor damages
  // it.
  EXPECT_TRUE(save_copy(source, dir.path() / "song.mid"));
  EXPECT_EQ(test_support::read_file(dir.path() / "song.mid"), "take");
}

TEST(SaveCopy, TheSystemsReasonAndAShortTemporaryNameWhateverTheTargetsName) {
  log_folder();
  test_support::TempDir dir;
  const fs::path source = dir.path() / "my chords.wav";
  write_text(source, "take");
  const fs::path out = dir.path() / "out";
  fs::create_directory(out);
  fs::create_directory(out / "taken.wav");
  // The longest name a folder takes (255 bytes) is saved; one more byte is
  // the system's to refuse.
  const std::string longest = std::string(251, 'n') + ".wav";
  const std::string too_long = std::string(252, 'n') + ".wav";
  const struct {
    fs::path target;
    std::string reason;  // empty: saved
  } cases[] = {
      {out / longest, ""},
      {out / "not there" / "song.wav", "No such file or directory"},
      {out / too_long, "File name too long"},
      {out / "taken.wav", "Is a directory"},
  };
  // The cases share one folder, so the expected set grows with each successful save. It starts
  // with the folder created above, which the last case tries to overwrite.
  std::set<std::string> expected_names{"taken.wav"};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target.filename().string().substr(0, 20));
    const std::expected<void, std::error_code> saved = save_copy(source, c.target);
    if (c.reason.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is never called on a
      // result that holds a value.
      EXPECT_TRUE(saved) << saved.error().message();
      EXPECT_EQ(test_support::read_file(c.target), "take");
      expected_names.insert(c.target.filename().string());
    } else {
      // Stops the test here on an unexpected success, because the next line may read error() only
      // when there is one.
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().message(), c.reason);
    }
    EXPECT_EQ(names_in(out), expected_names) << "nothing else is left in the folder";
  }
}

// A small file system of its own, mounted over a folder of the test's and
// unmounted with it; nothing when mounts are not permitted here.
class SmallDisk {
 public:
  // The mount point has to exist before mount is called. The errno text is taken straight after
  // the failure, before another call can overwrite it, and kept for the skip message.
  SmallDisk(const fs::path &at, unsigned long flags) : at_(at) {
    fs::create_directory(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", flags, "size=64k,mode=0700") == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    // A detached unmount succeeds even if something still has a file open there. It must come
    // before the TempDir removes its tree, which holds as long as the disk is declared after the
    // TempDir and so destroyed first.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  // Two copies would both unmount the same folder.
  SmallDisk(const SmallDisk &) = delete;
  SmallDisk &operator=(const SmallDisk &) = delete;
  bool mounted() const { return mounted_; }
  const std::string &error() const { return error_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

TEST(SaveCopy, AFullOrReadOnlyDiskSaysSoAndKeepsWhatWasThere) {
  log_folder();
  test_support::TempDir dir;
  const fs::path source = dir.path() / "Quaverly take.mp4";
  write_text(source, std::string(256 * 1024, 'v'));  // four times the disk
  {
    const fs::path full = dir.path() / "full";
    const SmallDisk disk(full, 0);
    // Skipping returns from the whole test, so the read-only half below is not run either. That is
    // why the second mount is asserted: by then mounting is known to be permitted.
    if (!disk.mounted()) GTEST_SKIP() << "no mount permitted here: " << disk.error();
    // This small file fits in the 64 KiB, so the disk runs out during the copy and not before it.
    write_text(full / "old.mp4", "the player's own file");
    const std::expected<void, std::error_code> saved = save_copy(source, full / "old.mp4");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "No space left on device");
    EXPECT_EQ(names_in(full), std::set<std::string>{"old.mp4"}) << "no partial or temporary file";
    EXPECT_EQ(test_support::read_file(full / "old.mp4"), "the player's own file");
    // Nothing at all where nothing was.
    ASSERT_FALSE(save_copy(source, full / "new.mp4"));
    EXPECT_EQ(names_in(full), std::set<std::string>{"old.mp4"});
  }
  {
    const fs::path read_only = dir.path() / "read-only";
    const SmallDisk disk(read_only, MS_RDONLY);
    ASSERT_TRUE(disk.mounted()) << disk.error();
    const std::expected<void, std::error_code> saved = save_copy(source, read_only / "song.mp4");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "Read-only file system");
    EXPECT_TRUE(names_in(read_only).empty());
  }
}

TEST(DragImage, AGreyPageOnTransparentBlack) {
  const std::vector<uint8_t> image = drag_image();
  // 32 by 32 pixels of four bytes make 4096 bytes. It is an assertion because the loop below
  // indexes by these dimensions.
  ASSERT_EQ(image.size(), 32u * 32u * 4u);
  int page = 0;
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 32; ++x) {
      // Rows follow each other without padding, four bytes per pixel. The page's first pixel, x 6
      // and y 2, starts at byte (2 * 32 + 6) * 4 = 280.
      const uint8_t *p = &image[(y * 32 + x) * 4];
      // Both ends are included: columns 6 to 25 are 20 wide and rows 2 to 29 are 28 high, giving
      // the 560 pixels counted at the end.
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
  // Making the file takes time, so the button may be up again when it is ready. The last two cases
  // each remove one condition while keeping the other, so neither check can stand in for the
  // other.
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
    // No file exists at this path, and the fake drag only compares it: the path must arrive
    // unchanged. The flag has to be false afterwards whether or not a drag ran.
    drag_file_out("/takes/0123456789ABCDEF/my chords.wav", c.window, drag_out, modal);
    EXPECT_EQ(drags, c.dragged ? 1 : 0);
    EXPECT_FALSE(modal);
  }
}

}  // namespace
