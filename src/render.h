// Turning a draw list, or the part of it that touches one rectangle, into
// premultiplied RGBA8 pixels at a display scale. Re-entrant: the video's frame
// workers call it from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "draw.h"

// Width x height pixels of premultiplied R, G, B, A bytes, rows top to bottom.
struct Pixmap {
  uint16_t width = 0;
  uint16_t height = 0;
  std::vector<uint8_t> pixels;
};

// The `Image` command's sampling word: nearest neighbour unless this bit is
// set. Images always extend their edge pixels (pad) when sampled.
inline constexpr uint32_t kSamplingBilinear = 1;

// The rectangle whose top-left is (x, y) in physical pixels (logical x scale)
// of the whole picture. bounds, when given, holds draw_command_bounds of every
// command, index-aligned with the list; commands whose bounds miss the
// rectangle are not drawn, and a missed layer skips its whole content.
Pixmap render_draw_list(std::span<const DrawCommand> commands, uint32_t x, uint32_t y, uint16_t width,
                        uint16_t height, double scale, std::optional<std::span<const Rect>> bounds = std::nullopt);

// The logical-pixel box that a command can touch.
Rect draw_command_bounds(const DrawCommand &command);
