// Inside the media library: the FFmpeg work behind the table that media.h
// hands out.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "audio.h"
#include "mp4.h"

std::expected<PianoSample, std::string> ffmpeg_decode_piano_file(const std::filesystem::path &path,
                                                                 int32_t key);
std::unique_ptr<Mp4Sink> ffmpeg_mp4_sink();
