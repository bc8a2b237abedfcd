// How a prepared take file leaves the program: copied to the place the
// player picks in the save dialog, or dragged out of the window. The system's
// dialog and drag are seams (the program's are Qt's, in shell/qt/qt_take_out); what is
// done around them is here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "display/draw.h"
#include "export/video_job.h"
#include "sound/piano_loader.h"

// The one file type the save dialog offers for a kind of take file.
struct SaveFileType {
  std::string name;       // "WAV audio"
  std::string extension;  // "wav", without the dot
};

// Audio, Midi and Video have one; every other kind has none.
std::optional<SaveFileType> save_file_type(HitKind kind);

// The name the dialog suggests: the prepared file's own name when it is
// valid UTF-8, else "take".
std::string default_save_name(const std::filesystem::path &prepared);

// The system's save dialog, with no owner window, opened in folder (none:
// the home folder): the one file type, its extension added to a bare name,
// the suggested name, and a question before an existing file is replaced.
// The chosen path, or none when it was cancelled or failed. It runs an event
// loop of its own until it closes.
using SaveDialog = std::function<std::optional<std::filesystem::path>(
    const SaveFileType &type, const std::string &default_name, const std::optional<std::filesystem::path> &folder)>;

// Puts a copy of source at target. The copy is written under a short
// temporary name in the target's folder, flushed to the disk and then
// renamed over the target, so an existing file there stays whole until the
// copy is complete; when source and target are one file there is nothing to
// do. A failed copy is logged, leaves no file behind and gives the system's
// error.
std::expected<void, std::error_code> save_copy(const std::filesystem::path &source,
                                               const std::filesystem::path &target);

inline constexpr uint32_t kDragImageSize = 32;

// The image under the pointer during a drag-out: 32 x 32 straight RGBA
// pixels, rows top to bottom, transparent but for an opaque grey page of 20
// by 28 pixels from column 6, row 2.
std::vector<uint8_t> drag_image();

// The system's drag of one file.
struct DragOut {
  // Whether the left button is down now, asked of the window system rather
  // than of the events still queued: making the file can take seconds, and a
  // drag begun after the release would wait for a button that is already up.
  std::function<bool()> button_held;
  // Drags the file, offering a copy only, with the image; returns when it is
  // dropped or cancelled. It runs an event loop of its own meanwhile.
  std::function<void(const std::filesystem::path &file, std::span<const uint8_t> rgba)> drag;
};

// A drag-out of a prepared file from the main window (none without one):
// modal is set while it runs. Nothing is dragged when the button is no longer
// held. Silent whatever happens.
void drag_file_out(const std::filesystem::path &file, bool has_window, const DragOut &drag_out, bool &modal);

// Tells the player that a file was not saved, and why: a plain-text message
// box with no owner window. It runs an event loop of its own until it closes.
using FailureMessage = std::function<void(const std::string &text)>;

// What the App needs to make and hand out take files: the default device's
// rate for readying the piano on the way, and the seams.
struct TakeExport {
  DefaultRateQuery default_rate;
  SaveDialog save_dialog;
  DragOut drag_out;
  StartVideoThread start_video;  // empty: no video is ever made
  FailureMessage show_failure;   // empty: failures are only logged
  // Where the last save of this run went: the next dialog opens there.
  std::optional<std::filesystem::path> last_save_folder{};
};

// The save dialog for a file prepared for that kind, opened in the folder of
// the last save while that still exists, else in the home folder; modal is
// set until it is over. A chosen place then gets a copy, and the prepared
// file stays. A failed copy is shown with the system's reason; a cancelled or
// failed dialog is silent.
void save_through_dialog(const std::filesystem::path &prepared, HitKind kind, TakeExport &take_export, bool &modal);
