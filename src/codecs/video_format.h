// The take video's format, shared by the scene that draws its frames, the
// pipeline that converts them and the encoder that writes the file.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kVideoWidth = 1080;
inline constexpr uint32_t kVideoHeight = 1920;
inline constexpr uint32_t kVideoFramesPerSecond = 30;
// Stereo audio frames a second.
inline constexpr uint32_t kVideoAudioRate = 48000;
inline constexpr size_t kVideoRgbaBytes = size_t{kVideoWidth} * kVideoHeight * 4;
inline constexpr size_t kVideoLumaBytes = size_t{kVideoWidth} * kVideoHeight;
// The luma plane, then one U, V pair for each 2 x 2 block: rows of exactly
// kVideoWidth bytes in both planes.
inline constexpr size_t kVideoNv12Bytes = kVideoLumaBytes + kVideoLumaBytes / 2;
