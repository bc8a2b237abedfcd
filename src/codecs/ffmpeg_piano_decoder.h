// Inside the media library: the FFmpeg decoder behind the table's
// decode_piano_file (codec_library.h).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "codecs/piano_decoder.h"

std::expected<PianoSample, std::string> ffmpeg_decode_piano_file(const std::filesystem::path &path,
                                                                 int32_t key);
