// Where the rasteriser puts a command's points. Part of the rasteriser; only
// render*.cpp use it.
#pragma once

#include <cmath>

#include "display/draw.h"

// The painter's coverage moves exactly with whole-pixel shifts only when a
// point's coordinates survive the shift unrounded. Under one transform that
// joins a command's own with the scale and the rendered rectangle's corner,
// a point of a label at y = 335 is rounded as 15 + p in the band from row
// 320 but as 335 + p in the whole picture, and pixels along its edge come
// out a level apart. So the command's own transform is applied here, the
// point put on a grid of 2^-20 logical pixel, and the painter left only the
// scale and the whole-pixel shift: scaling a point of the grid by a scale of
// few bits is exact, and shifting the result by whole pixels then is too.
struct DeviceMap {
  Transform2D own;  // the command's transform
  double scale = 1.0;
  double x = 0.0;  // the rendered rectangle's corner in the whole picture
  double y = 0.0;
};

inline double on_fine_grid(double v) {
  constexpr double kSteps = 1048576.0;
  return std::nearbyint(v * kSteps) / kSteps;
}

// In logical pixels, on the grid.
inline Point to_logical(const Transform2D &own, Point p) {
  const Point q = apply(own, p);
  return {on_fine_grid(q.x), on_fine_grid(q.y)};
}

// In the rendered rectangle's pixels, as the painter maps a logical point.
inline Point to_device(const DeviceMap &m, Point p) {
  const Point q = to_logical(m.own, p);
  return {m.scale * q.x - m.x, m.scale * q.y - m.y};
}
