// The data folder, the crash folder in it and the run markers there.
// Everything here is best effort: a folder or file that cannot be made costs
// the crash features some information, never the program its run, so no
// failure is reported.
#include "base/data_folder.h"

#include "base/crash_files.h"
#include "base/version.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRunningPrefix = "running-";

struct CrashFolder {
  fs::path dir;
  // The marker's full path is made once here so that removing it needs no
  // allocation and works inside a signal handler.
  std::string running_marker;
  // The folders that tests published before this one and then forgot: still
  // reachable, since a thread may be reading one yet.
  const CrashFolder* forgotten_before = nullptr;
};

// Set once, never freed: threads may read it until the process is gone.
std::atomic<const CrashFolder*> published{nullptr};
// The latest of the folders that forget_crash_folder_for_tests took back.
std::atomic<const CrashFolder*> forgotten{nullptr};

const char* non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// The number of a "running-N" marker: an optional "+", then decimal digits
// only, within 32 bits.
std::optional<uint32_t> marker_number(std::string_view name) {
  if (name.size() <= kRunningPrefix.size() || !name.starts_with(kRunningPrefix)) return std::nullopt;
  std::string_view digits = name.substr(kRunningPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

void publish(const fs::path& folder) {
  if (published.load(std::memory_order_acquire) != nullptr) return;
  auto* cell = new CrashFolder{folder, (folder / (std::string(kRunningPrefix) + std::to_string(own_pid()))).string(),
                               forgotten.load(std::memory_order_acquire)};
  const CrashFolder* none = nullptr;
  if (!published.compare_exchange_strong(none, cell, std::memory_order_release, std::memory_order_relaxed)) {
    delete cell;
  }
}

// Runs that ended without removing their marker were cut short; renaming
// their markers keeps that knowledge for the crash prompt without counting
// them again at the following start. A marker whose run is still going (an
// instance this start could not reach) is not one of them.
void mark_ended_runs(const fs::path& folder) {
  const uint32_t own = own_pid();
  std::vector<std::pair<std::string, uint32_t>> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    const std::optional<uint32_t> n = marker_number(name);
    if (n && *n != own && !is_running_instance(*n)) found.emplace_back(std::move(name), *n);
  }
  for (const auto& [name, n] : found) {
    fs::rename(folder / name, folder / ("ended-" + std::to_string(n)), ec);
  }
}

}  // namespace

fs::path app_data_dir() {
  fs::path base;
  if (const char* xdg = non_empty_env("XDG_DATA_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else if (const char* home = non_empty_env("HOME")) {
    base = fs::path(home) / ".local" / "share";
  }
  fs::path dir = base / "Quaverly";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

bool is_running_instance(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // The executable's link is what identifies the program: a process id alone
  // may have been reused by anything since the marker was written. A zombie
  // or a process of another user has no readable link and does not count.
  struct stat self {}, other {};
  return ::stat("/proc/self/exe", &self) == 0 &&
         ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &other) == 0 && self.st_dev == other.st_dev &&
         self.st_ino == other.st_ino;
}

const fs::path* crash_dir() {
  const CrashFolder* cell = published.load(std::memory_order_acquire);
  return cell != nullptr ? &cell->dir : nullptr;
}

void init_crash_folder(const fs::path& data_dir) {
  const fs::path folder = data_dir / "Crash";
  std::error_code ec;
  fs::create_directories(folder, ec);
  publish(folder);
  const CrashFolder* cell = published.load(std::memory_order_acquire);
  if (cell == nullptr) return;
  mark_ended_runs(cell->dir);
  write_whole(cell->running_marker.c_str(), kDisplayVersion);
}

void forget_crash_folder_for_tests() {
  if (const CrashFolder* cell = published.exchange(nullptr, std::memory_order_acq_rel)) {
    forgotten.store(cell, std::memory_order_release);
  }
}

void remove_running_marker() {
  if (const CrashFolder* cell = published.load(std::memory_order_acquire)) ::unlink(cell->running_marker.c_str());
}
