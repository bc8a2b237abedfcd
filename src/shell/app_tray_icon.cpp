/*
 * Draws the icon from rounded rectangles, without an image file. Each pixel takes 16 samples of
 * the glyph, and the share that hits becomes its alpha.
 */
#include "shell/app_tray_icon.h"

#include <algorithm>
#include <array>

#include "saturate.hpp"

namespace {

// The tray icon's glyph, in glyph units (two pixels each).

struct RoundedRect {
  double left, right, top, bottom, radius;

  bool contains(double x, double y) const {
    if (x < left || x > right || y < top || y > bottom) return false;
    // Distance to the nearest point of the rectangle shrunk by the radius: zero along the straight
    // parts, so only the corners are cut.
    const double dx = x - std::clamp(x, left + radius, right - radius);
    const double dy = y - std::clamp(y, top + radius, bottom - radius);
    return dx * dx + dy * dy <= radius * radius;
  }
};

constexpr std::array<RoundedRect, 3> kWhiteKeys{{
    {0, 4.4, 0, 16.4, 1.1},
    {6, 10.4, 0, 16.4, 1.1},
    {12, 16.4, 0, 16.4, 1.1},
}};
// Each gap is 1.1 units wider than its black key on either side. Starting at -1 with radius 1
// keeps its rounding above the glyph, so its sides are straight from y = 0.
constexpr std::array<RoundedRect, 2> kGaps{{
    {2.74, 7.67, -1, 10.61, 1},
    {8.74, 13.67, -1, 10.61, 1},
}};
constexpr std::array<RoundedRect, 2> kBlackKeys{{
    {3.84, 6.57, 0, 9.51, 0.8},
    {9.84, 12.57, 0, 9.51, 0.8},
}};

bool glyph_covers(double x, double y) {
  const auto in = [&](const RoundedRect &r) { return r.contains(x, y); };
  // Black keys are tested first because they lie inside the gaps, which would otherwise erase
  // them.
  if (std::ranges::any_of(kBlackKeys, in)) return true;
  return std::ranges::any_of(kWhiteKeys, in) && std::ranges::none_of(kGaps, in);
}

}  // namespace

std::vector<uint8_t> tray_icon_image(bool light_theme) {
  const uint8_t c = light_theme ? 26 : 242;
  // The 16.4-unit glyph centred in the 18-unit icon.
  const double o = (16.4 - 18.0) / 2.0;
  std::vector<uint8_t> pixels(kTrayIconSize * kTrayIconSize * 4);
  for (uint32_t i = 0; i < kTrayIconSize; ++i) {
    for (uint32_t j = 0; j < kTrayIconSize; ++j) {
      int covered = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          const double x = (j + (sx + 0.5) * 0.25) * 0.5 + o;
          const double y = (i + (sy + 0.5) * 0.25) * 0.5 + o;
          if (glyph_covers(x, y)) ++covered;
        }
      }
      uint8_t *p = &pixels[(i * kTrayIconSize + j) * 4];
      p[0] = p[1] = p[2] = c;
      // 0.0625 is one sample of 16: 4 hits give 63.75, rounded to alpha 64.
      p[3] = static_cast<uint8_t>(std::clamp(sat::round(covered * 0.0625 * 255.0), 0, 255));
    }
  }
  return pixels;
}
