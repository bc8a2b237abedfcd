/*
 * Supplies the geometry that draw lists are built from: colours, transforms, paths, images, the
 * window's layouts and the search for the target under a point. Functions return a value or append
 * to the list or path they are given; the image counter in make_image is the one thing that
 * outlasts a call. The closed shapes run the same way round, right along the top and down the
 * right side, so overlapping ones add up under the NonZero rule instead of cutting holes.
 */
#include "display/draw.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <utility>

#include "saturate.hpp"

// Bits 24 to 31 of the word are ignored; opacity comes from alpha alone. 0xFF5526 gives 255/255,
// 85/255 and 38/255.
Rgba to_rgba(uint32_t word, float alpha) {
  constexpr float k = 1.0f / 255.0f;
  return {static_cast<float>((word >> 16) & 0xFF) * k, static_cast<float>((word >> 8) & 0xFF) * k,
          static_cast<float>(word & 0xFF) * k, alpha};
}

// The right factor is applied first: translate(10, 0) * scale(2) sends (1, 0) to (12, 0), the
// other order sends it to (22, 0).
Transform2D operator*(const Transform2D &t1, const Transform2D &t2) {
  return {t1.a * t2.a + t1.c * t2.b,        t1.b * t2.a + t1.d * t2.b,
          t1.a * t2.c + t1.c * t2.d,        t1.b * t2.c + t1.d * t2.d,
          t1.a * t2.e + t1.c * t2.f + t1.e, t1.b * t2.e + t1.d * t2.f + t1.f};
}

Point apply(const Transform2D &t, Point p) {
  return {t.a * p.x + t.c * p.y + t.e, t.b * p.x + t.d * p.y + t.f};
}

Transform2D translate(double tx, double ty) { return {1.0, 0.0, 0.0, 1.0, tx, ty}; }

Transform2D scale(double s) { return {s, 0.0, 0.0, s, 0.0, 0.0}; }

Transform2D rotate(double theta) {
  const double c = std::cos(theta), s = std::sin(theta);
  return {c, s, -s, c, 0.0, 0.0};
}

Transform2D scale_about(double s, Point centre) {
  return {s, 0.0, 0.0, s, centre.x - s * centre.x, centre.y - s * centre.y};
}

Transform2D rotate_about(double theta, Point centre) {
  return translate(centre.x, centre.y) * rotate(theta) * translate(-centre.x, -centre.y);
}

// Each corner is three curves, its second half mirroring the first. For a 100 by 20 rect with
// radius 10, l shrinks to 10 / 1.5287 = 6.54, so the corner curves on a short side meet in its
// middle instead of overlapping.
Path continuous_rounded_rect(const Rect &rect, double radius) {
  const auto [x0, y0, x1, y1] = rect;
  constexpr double c1 = 1.52866483, c2 = 1.08849323, c3 = 0.86840689, c4 = 0.66993427,
                   c5 = 0.37282392, c6 = 0.16220748, c7 = 0.065496, c8 = 0.02208835;
  // Each corner takes c1 * l of both of its sides. fmin passes over a NaN.
  const double l = std::fmin(std::fmin(radius, (x1 - x0) * 0.5 / c1), (y1 - y0) * 0.5 / c1);
  const double k1 = c1 * l, k2 = c2 * l, k3 = c3 * l, k4 = c4 * l, k5 = c5 * l, k6 = c6 * l,
               k7 = c7 * l, k8 = c8 * l;
  return {
      MoveTo{{(x0 + x1) / 2, y0}},
      LineTo{{x1 - k1, y0}},
      CurveTo{{x1 - k2, y0}, {x1 - k3, y0 + k8}, {x1 - k4, y0 + k7}},
      CurveTo{{x1 - k5, y0 + k6}, {x1 - k6, y0 + k5}, {x1 - k7, y0 + k4}},
      CurveTo{{x1 - k8, y0 + k3}, {x1, y0 + k2}, {x1, y0 + k1}},
      LineTo{{x1, y1 - k1}},
      CurveTo{{x1, y1 - k2}, {x1 - k8, y1 - k3}, {x1 - k7, y1 - k4}},
      CurveTo{{x1 - k6, y1 - k5}, {x1 - k5, y1 - k6}, {x1 - k4, y1 - k7}},
      CurveTo{{x1 - k3, y1 - k8}, {x1 - k2, y1}, {x1 - k1, y1}},
      LineTo{{x0 + k1, y1}},
      CurveTo{{x0 + k2, y1}, {x0 + k3, y1 - k8}, {x0 + k4, y1 - k7}},
      CurveTo{{x0 + k5, y1 - k6}, {x0 + k6, y1 - k5}, {x0 + k7, y1 - k4}},
      CurveTo{{x0 + k8, y1 - k3}, {x0, y1 - k2}, {x0, y1 - k1}},
      LineTo{{x0, y0 + k1}},
      CurveTo{{x0, y0 + k2}, {x0 + k8, y0 + k3}, {x0 + k7, y0 + k4}},
      CurveTo{{x0 + k6, y0 + k5}, {x0 + k5, y0 + k6}, {x0 + k4, y0 + k7}},
      CurveTo{{x0 + k3, y0 + k8}, {x0 + k2, y0}, {x0 + k1, y0}},
      ClosePath{},
  };
}

Path rect_path(double x0, double y0, double x1, double y1) {
  return {MoveTo{{x0, y0}}, LineTo{{x1, y0}}, LineTo{{x1, y1}}, LineTo{{x0, y1}}, ClosePath{}};
}

Path circle_path(Point centre, double r) {
  const auto [cx, cy] = centre;
  // Closer to the circle over the whole quarter than (4/3)tan(pi/8).
  const double k = 0.551915024494 * r;
  return {
      MoveTo{{cx + r, cy}},
      CurveTo{{cx + r, cy + k}, {cx + k, cy + r}, {cx, cy + r}},
      CurveTo{{cx - k, cy + r}, {cx - r, cy + k}, {cx - r, cy}},
      CurveTo{{cx - r, cy - k}, {cx - k, cy - r}, {cx, cy - r}},
      CurveTo{{cx + k, cy - r}, {cx + r, cy - k}, {cx + r, cy}},
      ClosePath{},
  };
}

Path rounded_rect_path(double x0, double y0, double x1, double y1, double r) {
  r = std::min(r, std::min(x1 - x0, y1 - y0) * 0.5);
  const double k = r * (1.0 - 0.5522847498307935);  // from a corner to its control points
  return {
      MoveTo{{x0 + r, y0}},
      LineTo{{x1 - r, y0}},
      CurveTo{{x1 - k, y0}, {x1, y0 + k}, {x1, y0 + r}},
      LineTo{{x1, y1 - r}},
      CurveTo{{x1, y1 - k}, {x1 - k, y1}, {x1 - r, y1}},
      LineTo{{x0 + r, y1}},
      CurveTo{{x0 + k, y1}, {x0, y1 - k}, {x0, y1 - r}},
      LineTo{{x0, y0 + r}},
      CurveTo{{x0, y0 + k}, {x0 + k, y0}, {x0 + r, y0}},
      ClosePath{},
  };
}

namespace {

Point on_circle(Point centre, double r, double angle) {
  return {centre.x + r * std::cos(angle), centre.y + r * std::sin(angle)};
}

}  // namespace

// Adds curves alone, so the path must already stand at the arc's start, as arc_path sees to. A
// quarter turn gives 0.99999975 and so one segment, a full turn gives four, and a sweep of 0
// leaves before the division.
void append_arc(Path &path, Point centre, double r, double start, double sweep) {
  // An infinite sweep would ask for INT_MAX segments.
  if (!std::isfinite(sweep)) return;
  // The margin under 4 keeps an exact quarter turn to one segment.
  const int32_t n = sat::ceil(3.999999 * std::fabs(sweep) / (2.0 * std::numbers::pi));
  if (n <= 0) return;
  // Keeps the sign of sweep, and k takes it over, so a negative sweep bends its control points the
  // other way.
  const double segment = sweep / n;
  const double k = 4.0 / 3.0 * std::tan(segment / 4.0) * r;
  for (int32_t i = 0; i < n; ++i) {
    const double a0 = start + segment * i;
    // The last end comes straight from start + sweep, free of the rounding in segment * n. The
    // other ends repeat the next a0 exactly, so the curves join without a gap.
    const double a1 = i + 1 == n ? start + sweep : start + segment * (i + 1);
    const Point p0 = on_circle(centre, r, a0), p3 = on_circle(centre, r, a1);
    // Tangents point the way the angle grows: (-sin, cos).
    const Point p1{p0.x - k * std::sin(a0), p0.y + k * std::cos(a0)};
    const Point p2{p3.x + k * std::sin(a1), p3.y - k * std::cos(a1)};
    path.push_back(CurveTo{p1, p2, p3});
  }
}

Path arc_path(Point centre, double r, double start, double sweep) {
  Path path{MoveTo{on_circle(centre, r, start)}};
  append_arc(path, centre, r, start, sweep);
  return path;
}

// A buffer that doesn't fit the size gives null and uses up no id. The remainder test is needed
// beside the division: 25 bytes for 2 by 3 would otherwise pass, as 25 / 4 is 6.
std::shared_ptr<const RgbaImage> make_image(uint32_t width, uint32_t height,
                                            std::vector<uint8_t> pixels) {
  // Divided rather than multiplied: width * height * 4 can exceed 64 bits.
  if (pixels.size() % 4 != 0 || pixels.size() / 4 != uint64_t{width} * height) return nullptr;
  // Relaxed order is enough, since the counter has to give out distinct numbers and guards no
  // other data.
  static std::atomic<uint64_t> next_id{1};
  return std::make_shared<const RgbaImage>(
      RgbaImage{next_id.fetch_add(1, std::memory_order_relaxed), width, height, std::move(pixels)});
}

void push_glyph_run(DrawList &list, FontData font, const Transform2D &transform, Rgba colour,
                    float font_size, std::vector<Glyph> glyphs) {
  list.push_back(GlyphRun{std::move(glyphs), std::move(font), transform, colour,
                          kGlyphOutlineWidth, font_size});
}

void fill_rounded_rect(DrawList &list, const Rect &rect, uint32_t colour) {
  list.push_back(Fill{continuous_rounded_rect(rect, 6.0), Transform2D{}, to_rgba(colour),
                      FillRule::NonZero});
}

namespace {

// The numbers are window width and height, screen size, pad size, grid x and y, and controls y.
// They are matched by position, so a swapped pair still compiles.
constexpr LayoutGeometry kTall{328, 684, 304, 96, 12, 328, 644, Layout::Tall};
constexpr LayoutGeometry kWide{548, 320, 256, 80, 280, 12, 280, Layout::Wide};

const LayoutGeometry &row(Layout layout) { return layout == Layout::Wide ? kWide : kTall; }

}  // namespace

LayoutGeometry layout_geometry(Layout layout, std::optional<Layout> previous, double switch_ms,
                               double now_ms) {
  const LayoutGeometry &target = row(layout);
  if (!previous) return target;
  const double p = (now_ms - switch_ms) / kLayoutSwitchMs;
  // Written so that a NaN progress also lands on the target.
  if (!(p >= 0.0 && p < 1.0) || *previous == layout) return target;
  // At p = 0 the frame must match the old layout exactly; the search in ease_cubic_bezier would
  // return a little more than 0.
  const double u = p <= 0.0 ? 0.0 : ease_cubic_bezier(0.2, 0.8, 0.2, 1.0, p);
  const LayoutGeometry &from = row(*previous);
  // At u = 0.5 a change from kTall to kWide gives a width of 328 + 220 * 0.5 = 438. The layout
  // field isn't mixed and names the target from the first frame.
  const auto mix = [u](double a, double b) { return a + (b - a) * u; };
  return {mix(from.window_width, target.window_width),
          mix(from.window_height, target.window_height),
          mix(from.screen_size, target.screen_size),
          mix(from.pad_size, target.pad_size),
          mix(from.grid_x, target.grid_x),
          mix(from.grid_y, target.grid_y),
          mix(from.controls_y, target.controls_y),
          target.layout};
}

// Finds the curve parameter whose x is t by halving 0..1 thirty times, then returns y there. The
// search needs x to grow with the parameter, which holds for x1 and x2 from 0 to 1.
double ease_cubic_bezier(double x1, double y1, double x2, double y2, double t) {
  const auto bezier = [](double p1, double p2, double s) {
    const double r = 1.0 - s;
    return 3.0 * r * r * s * p1 + 3.0 * r * s * s * p2 + s * s * s;
  };
  double lo = 0.0, hi = 1.0;
  for (int i = 0; i < 30; ++i) {
    const double mid = (lo + hi) / 2.0;
    if (t > bezier(x1, x2, mid)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return bezier(y1, y2, (lo + hi) / 2.0);
}

namespace {

// A new kind that carries a value has to be added here, or operator== would take two of its
// targets for the same one whatever their values.
bool has_value(HitKind kind) {
  return kind == HitKind::Pad || kind == HitKind::PickerMode || kind == HitKind::PickerKey;
}

}  // namespace

bool operator==(const HitTarget &a, const HitTarget &b) {
  return a.kind == b.kind && (!has_value(a.kind) || a.value == b.value);
}

std::string debug_text(const HitTarget &target) {
  switch (target.kind) {
    case HitKind::Screen: return "Screen";
    case HitKind::Pad: return "Pad(" + std::to_string(target.value) + ")";
    case HitKind::Tab: return "Tab";
    case HitKind::Knob: return "Knob";
    case HitKind::Record: return "Record";
    case HitKind::Play: return "Play";
    case HitKind::Audio: return "Audio";
    case HitKind::Midi: return "Midi";
    case HitKind::Video: return "Video";
    case HitKind::DropTake: return "DropTake";
    case HitKind::Key: return "Key";
    case HitKind::Bpm: return "Bpm";
    case HitKind::Volume: return "Volume";
    case HitKind::Pin: return "Pin";
    case HitKind::PickerMode: return target.value ? "PickerMode(true)" : "PickerMode(false)";
    case HitKind::PickerKey: return "PickerKey(" + std::to_string(target.value) + ")";
    case HitKind::Picker: return "Picker";
    case HitKind::Edge: return "Edge";
  }
  return "Unknown";
}

bool contains(const Rect &rect, double x, double y) {
  // The right and bottom edges are left out, so of two rects that meet at x = 10 just the right
  // one holds that point. An empty rect holds none.
  return rect.x0 <= x && x < rect.x1 && rect.y0 <= y && y < rect.y1;
}

std::optional<HitTarget> hit_test(const std::vector<HitRegion> &regions, double x, double y) {
  // Searched from the back: where regions overlap, the one added last wins.
  for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
    if (contains(it->rect, x, y)) return it->target;
  }
  return std::nullopt;
}
