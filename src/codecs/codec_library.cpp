/*
 * Looks up the media library's function table by symbol name and keeps the outcome, table or
 * error, for the whole process.
 */
#include "codecs/codec_library.h"

#include "base/loadable.h"
#include "base/log.h"

const char *const kMediaLibraryFile = QUAVERLY_MEDIA_LIBRARY;

std::expected<const MediaLibrary *, std::string> open_media_library(const std::string &file) {
  // The symbol name must match the extern "C" function the library exports.
  return open_loadable<MediaLibrary>(file, "quaverly_media_library", "the media library");
}

std::expected<const MediaLibrary *, std::string> media_library() {
  // Threads racing here wait for one initialization, so a failed load is never retried.
  static const std::expected<const MediaLibrary *, std::string> library = [] {
    auto opened = open_media_library(kMediaLibraryFile);
    if (!opened) log_line("[media] " + opened.error() + "; piano files cannot be read and videos cannot be made");
    return opened;
  }();
  return library;
}
