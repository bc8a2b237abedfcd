// FFmpeg's decoders and encoders, kept in a library of our own that is loaded
// the first time a file is decoded or a video is written: linking them into
// the program would make every start wait for FFmpeg's libraries to load.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "codecs/mp4_sink.h"
#include "codecs/piano_decoder.h"

// What the library provides; the program and the library come from one
// build, so the table's types are shared as they are.
struct MediaLibrary {
  std::expected<PianoSample, std::string> (*decode_piano_file)(const std::filesystem::path &path, int32_t key);
  std::unique_ptr<Mp4Sink> (*make_mp4_sink)();
};

// Where the build put the library.
extern const char *const kMediaLibraryFile;

// Loads the library at file and takes its table; the error says which file
// failed and why. The library stays loaded.
std::expected<const MediaLibrary *, std::string> open_media_library(const std::string &file);

// kMediaLibraryFile, loaded once for the whole process; a failure is written
// to the log once and then returned to every caller.
std::expected<const MediaLibrary *, std::string> media_library();
