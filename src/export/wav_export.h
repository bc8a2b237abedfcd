// WAV files: the writer of 16-bit stereo PCM files, and the export of the
// take as one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "music/model.h"
#include "sound/piano_loader.h"

// The rate of every WAV file written: 16-bit stereo PCM at this rate.
inline constexpr double kWavRate = 44100.0;
inline constexpr size_t kWavHeaderBytes = 44;

// A float sample as stored: clamped to [-1, 1], scaled by 32767 and truncated
// (so -1 gives -32767, never -32768); NaN gives 0.
int16_t wav_sample(float value);

// Whether that many stereo frames fit the file's 32-bit size fields.
bool wav_frames_fit(uint64_t frames);

// Creates or truncates path and writes the frames common to both channels.
// False when they would not fit the size fields (nothing is created then) or
// any create, write or close fails; a file failed half-way is left as it is.
bool write_wav(const std::filesystem::path &path, std::span<const float> left,
               std::span<const float> right);

// Renders the take present at 44,100 Hz with its reverb tail and writes it
// as kWavFileName in a new export folder; the path, or none when no take
// is present, its data would not fit a WAV file's 32-bit sizes, or anything
// fails (a folder or file made before the failure stays). The default
// device's rate readies the piano cache on the way, as for every render.
// Blocks the calling (main) thread for the whole render and write.
std::optional<std::filesystem::path> export_wav(const Model &model,
                                                const DefaultRateQuery &default_rate);
