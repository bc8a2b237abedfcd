#include "base/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The user's cache folder by the XDG rules: $XDG_CACHE_HOME when it is an
// absolute path (an empty or relative one is to be ignored), else
// $HOME/.cache; none without an absolute home.
std::optional<fs::path> cache_home() {
  if (const char *cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') return fs::path(cache);
  if (const char *home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home) / ".cache";
  return std::nullopt;
}

// On disk in the user's cache: exports are never deleted and videos run to
// tens of megabytes, too much for the small RAM-backed runtime folder. A
// shared temporary folder serves only when there is no home.
std::optional<fs::path> cache_folder_path(std::string_view name) {
  if (const std::optional<fs::path> cache = cache_home()) return *cache / "Quaverly" / name;
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  if (error) return std::nullopt;
  return temporary / ("Quaverly " + std::string(name) + "-" + std::to_string(geteuid()));
}

// Makes each missing folder of the path, private as the XDG rules ask for
// the folders a program makes in its cache; false when one cannot be made.
bool make_private_folders(const fs::path &path) {
  fs::path made;
  for (const fs::path &part : path) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> private_cache_folder(std::string_view name) {
  const std::optional<fs::path> base = cache_folder_path(name);
  if (!base) return std::nullopt;
  if (!make_private_folders(*base)) return std::nullopt;
  // Whoever made it first owns it: only our own private directory will do.
  struct stat st{};
  if (::lstat(base->c_str(), &st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0777) != 0700) return std::nullopt;
  return base;
}
