#include "export/take_out.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <string>

#include "base/file_handle.h"
#include "base/log.h"
#include "base/utf8.h"

namespace fs = std::filesystem;

namespace {

// Hidden, beside the target, never the name of another save's file, and
// short whatever the target's name: a name that fits the folder must not
// fail for want of room for the temporary one.
fs::path temporary_beside(const fs::path &target) {
  static std::atomic<uint64_t> counter{0};
  return target.parent_path() /
         (".quaverly-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + ".part");
}

std::unexpected<std::error_code> errno_error(int error) {
  return std::unexpected(std::error_code(error, std::generic_category()));
}

// Reads and writes of our own rather than the library's copy, which reports
// a full disk as an input/output error.
std::expected<void, std::error_code> copy_contents(int from, int to) {
  std::array<uint8_t, 64 * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error(errno);
    if (n == 0) return {};
    if (std::expected<void, int> written = write_all(to, std::span(buffer.data(), static_cast<size_t>(n)));
        !written) {
      return errno_error(written.error());
    }
  }
}

// The copy under its temporary name, complete on the disk.
std::expected<void, std::error_code> write_copy(const fs::path &source, UniqueFd &to) {
  const UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!from) return errno_error(errno);
  if (std::expected<void, std::error_code> copied = copy_contents(from.get(), to.get()); !copied) return copied;
  // A disk that fills up may say so only when the data goes out.
  if (::fsync(to.get()) != 0) return errno_error(errno);
  if (!to.close()) return errno_error(errno);
  return {};
}

std::string failure_text(const fs::path &target, const std::error_code &error) {
  return "The file \u201c" + target.string() + "\u201d was not saved: " + error.message() + ".";
}

// The folder of the last save while it is still there.
std::optional<fs::path> dialog_folder(const TakeExport &take_export) {
  std::error_code error;
  if (take_export.last_save_folder && fs::is_directory(*take_export.last_save_folder, error)) {
    return take_export.last_save_folder;
  }
  return std::nullopt;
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

std::expected<void, std::error_code> save_copy(const fs::path &source, const fs::path &target) {
  std::error_code same;
  // The file is there already.
  if (fs::equivalent(source, target, same)) return {};
  fs::path temporary;
  UniqueFd to;
  do {
    temporary = temporary_beside(target);
    to = UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  } while (!to && errno == EEXIST);
  const bool made = static_cast<bool>(to);
  std::expected<void, std::error_code> saved = made ? write_copy(source, to) : errno_error(errno);
  if (saved && ::rename(temporary.c_str(), target.c_str()) != 0) saved = errno_error(errno);
  if (saved) return saved;
  if (made) ::unlink(temporary.c_str());
  log_line("[export] could not save " + target.string() + ": " + saved.error().message());
  return saved;
}

void save_through_dialog(const fs::path &prepared, HitKind kind, TakeExport &take_export, bool &modal) {
  const std::optional<SaveFileType> type = save_file_type(kind);
  if (!type || !take_export.save_dialog) return;
  const bool was_modal = std::exchange(modal, true);
  const std::optional<fs::path> target =
      take_export.save_dialog(*type, default_save_name(prepared), dialog_folder(take_export));
  if (target) {
    if (const std::expected<void, std::error_code> saved = save_copy(prepared, *target)) {
      take_export.last_save_folder = target->parent_path();
    } else if (take_export.show_failure) {
      // Still modal: the message must not hide the window it is about.
      take_export.show_failure(failure_text(*target, saved.error()));
    }
  }
  modal = was_modal;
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
  const bool was_modal = std::exchange(modal, true);
  if (drag_out.drag && drag_out.button_held && drag_out.button_held()) drag_out.drag(file, drag_image());
  modal = was_modal;
}
