// Turning a draw list, or the part of it that touches one rectangle, into
// premultiplied RGBA8 pixels at a display scale. Re-entrant: the video's frame
// workers call it from several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "display/draw.h"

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

// The same pixels as render_draw_list with bounds, rendered as bands of rows
// on Qt's global thread pool and stitched; returns once every band is done.
// The painter hands large fills of a thread outside that pool to the pool's
// threads and waits for them, which costs more than the fills on a busy
// machine; painting on the pool's own threads keeps each fill on its thread.
// From a thread of the pool, the bands are rendered on the calling thread.
Pixmap render_draw_list_in_bands(std::span<const DrawCommand> commands, uint32_t x, uint32_t y, uint16_t width,
                                 uint16_t height, double scale, std::span<const Rect> bounds);

// A rectangle of the picture in physical pixels.
struct RenderArea {
  uint32_t x = 0;
  uint32_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
};

// Premultiplied RGBA8 pixels, width * 4 bytes a row, that hold the picture's
// rectangle whose top-left is (x, y).
struct FrameView {
  uint8_t *pixels = nullptr;
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Renders each area straight into the frame's pixels, replacing what they
// held, with the pixels render_draw_list_in_bands gives it: the bands of all
// areas go to the pool at once, so a present of several changed rectangles
// waits for the pool once. Areas must lie inside the frame and not overlap.
void render_areas_in_bands(std::span<const DrawCommand> commands, std::span<const RenderArea> areas, double scale,
                           std::span<const Rect> bounds, FrameView frame);

// The same pixels as render_areas_in_bands, each area rendered in one piece
// and all of them on one thread of Qt's pool, as one band is, so that none
// of their fills is handed on to other threads; the caller waits. For
// pictures rendered on several threads of the caller's own at once, whose
// bands would only queue behind each other's.
void render_areas_on_one_thread(std::span<const DrawCommand> commands, std::span<const RenderArea> areas,
                                double scale, std::span<const Rect> bounds, FrameView frame);

// Rows per band of render_draw_list_in_bands: a few tiles.
inline constexpr uint16_t kBandRows = 64;

// The logical-pixel box that a command can touch.
Rect draw_command_bounds(const DrawCommand &command);
