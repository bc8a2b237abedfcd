// Libraries of our own that the program loads the first time it needs them
// (codecs/codec_library.h, update/http.h): linking their dependencies into the program would make
// every start wait for those to be loaded and relocated.
#pragma once

#include <expected>
#include <string>
#include <string_view>

// Loads the library at file and looks up its entry point; the error names
// the library as `what` ("the media library"), the file and why. The
// library stays loaded.
std::expected<void *, std::string> open_loadable_entry(const std::string &file, const char *entry,
                                                       std::string_view what);

// The table that the library's entry point, a function without arguments,
// returns.
template <class Table>
std::expected<const Table *, std::string> open_loadable(const std::string &file, const char *entry,
                                                        std::string_view what) {
  const std::expected<void *, std::string> found = open_loadable_entry(file, entry, what);
  if (!found) return std::unexpected(found.error());
  return reinterpret_cast<const Table *(*)()>(*found)();
}
