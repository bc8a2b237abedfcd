#include "take_out.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>

#include "crash.h"
#include "utf8.h"

namespace fs = std::filesystem;

namespace {

// Hidden, beside the target, and never the name of another save's file.
fs::path temporary_beside(const fs::path &target) {
  static std::atomic<uint64_t> counter{0};
  return target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter.fetch_add(1)) + ".part");
}

}  // namespace

std::optional<SaveFileType> save_file_type(HitKind kind) {
  switch (kind) {
    case HitKind::Audio: return SaveFileType{"WAV audio", "wav"};
    case HitKind::Midi: return SaveFileType{"MIDI", "mid"};
    case HitKind::Video: return SaveFileType{"MPEG-4 video", "mp4"};
    default: return std::nullopt;
  }
}

std::string default_save_name(const fs::path &prepared) {
  std::string name = prepared.filename().string();
  if (name.empty() || !valid_utf8(name)) return "take";
  return name;
}

bool save_copy(const fs::path &source, const fs::path &target) {
  std::error_code ec;
  // Copying the file onto itself would first empty it.
  if (fs::equivalent(source, target, ec)) return true;
  fs::path temporary;
  for (;;) {
    temporary = temporary_beside(target);
    fs::copy_file(source, temporary, ec);
    if (ec != std::errc::file_exists) break;
  }
  if (!ec) fs::rename(temporary, target, ec);
  if (!ec) return true;
  std::error_code ignored;
  fs::remove(temporary, ignored);
  log_line("[export] could not save " + target.string() + ": " + ec.message());
  return false;
}

void save_through_dialog(const fs::path &prepared, HitKind kind, const SaveDialog &dialog, bool &modal) {
  const std::optional<SaveFileType> type = save_file_type(kind);
  if (!type) return;
  modal = true;
  const std::optional<fs::path> target = dialog ? dialog(*type, default_save_name(prepared)) : std::nullopt;
  modal = false;
  if (target) save_copy(prepared, *target);
}

std::vector<uint8_t> drag_image() {
  std::vector<uint8_t> pixels(kDragImageSize * kDragImageSize * 4, 0);
  for (uint32_t y = 2; y < 30; ++y) {
    for (uint32_t x = 6; x < 26; ++x) {
      uint8_t *p = &pixels[(y * kDragImageSize + x) * 4];
      p[0] = p[1] = p[2] = 0xA8;
      p[3] = 0xFF;
    }
  }
  return pixels;
}

void drag_file_out(const fs::path &file, bool has_window, const DragOut &drag_out, bool &modal) {
  if (!has_window) return;
  modal = true;
  if (drag_out.drag && drag_out.button_held && drag_out.button_held()) drag_out.drag(file, drag_image());
  modal = false;
}
