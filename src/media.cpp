#include "media.h"

#include <dlfcn.h>

#include "engine.h"
#include "crash.h"

const char *const kMediaLibraryFile = QUAVERLY_MEDIA_LIBRARY;

std::expected<const MediaLibrary *, std::string> open_media_library(const std::string &file) {
  void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *why = dlerror();
    return std::unexpected("the media library " + file + " cannot be loaded: " + (why ? why : "unknown error"));
  }
  using Entry = const MediaLibrary *(*)();
  auto entry = reinterpret_cast<Entry>(dlsym(handle, "quaverly_media_library"));
  if (entry == nullptr) {
    dlclose(handle);
    return std::unexpected("the media library " + file + " has no entry point");
  }
  return entry();
}

std::expected<const MediaLibrary *, std::string> media_library() {
  static const std::expected<const MediaLibrary *, std::string> library = [] {
    auto opened = open_media_library(kMediaLibraryFile);
    if (!opened) log_line("[media] " + opened.error() + "; piano files cannot be read and videos cannot be made");
    return opened;
  }();
  return library;
}

std::expected<PianoSample, std::string> decode_piano_file(const std::filesystem::path &path, int32_t key) {
  const auto library = media_library();
  if (!library) return std::unexpected(library.error());
  return (*library)->decode_piano_file(path, key);
}

std::unique_ptr<Mp4Sink> make_ffmpeg_mp4_sink() {
  const auto library = media_library();
  if (!library) return nullptr;
  return (*library)->make_mp4_sink();
}
