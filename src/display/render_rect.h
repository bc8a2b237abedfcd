// Small axis-aligned rectangle fills (the screen's dots) painted without the
// painter: the painter's coverage of a rectangle at one sub-pixel phase is
// made once per thread and blended in as the painter blends a solid colour.
// Part of the rasteriser; only render.cpp uses it.
#pragma once

#include <QColor>
#include <cstdint>

#include "display/draw.h"
#include "display/render_device.h"

// Premultiplied RGBA8 rows, stride bytes apart.
struct PixelRows {
  uint8_t *pixels = nullptr;
  int width = 0;
  int height = 0;
  size_t stride = 0;
};

// Paints `fill` in `colour` (its colour as the painter takes it), its corners
// placed through `device`, into target, as the painter would fill them, when
// its path is an axis-aligned rectangle of at most kSmallRectPixels a side
// and the map only scales and translates; returns
// false, having painted nothing, for any other fill and for a rectangle at a
// phase that its thread's full cache does not hold.
bool fill_small_rect(PixelRows target, const Fill &fill, const QColor &colour, const DeviceMap &device);

inline constexpr int kSmallRectPixels = 48;

// The painter's source-over blend of a premultiplied colour at a coverage
// into one premultiplied pixel; pixels are four bytes R, G, B, A read as one
// word, so alpha sits in the top byte on this little-endian machine.
inline uint32_t byte_mul(uint32_t x, uint32_t a) {
  uint32_t t = (x & 0xff00ffu) * a;
  t = ((t + ((t >> 8) & 0xff00ffu) + 0x800080u) >> 8) & 0xff00ffu;
  x = ((x >> 8) & 0xff00ffu) * a;
  x = (x + ((x >> 8) & 0xff00ffu) + 0x800080u) & 0xff00ff00u;
  return x | t;
}

inline uint32_t blend_solid(uint32_t dest, uint32_t colour, uint32_t coverage) {
  const uint32_t c = coverage == 255 ? colour : byte_mul(colour, coverage);
  const uint32_t alpha = c >> 24;
  return alpha == 255 ? c : c + byte_mul(dest, 255 - alpha);
}
