#include "display/draw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double radians(double degrees) { return degrees * kPi / 180.0; }

// The element kinds of a path as letters: "MLQCZ".
std::string kinds(const Path &path) {
  std::string s;
  for (const PathElement &e : path) s += "MLQCZ"[e.index()];
  return s;
}

// Every point of a path, controls included, in order.
std::vector<Point> points(const Path &path) {
  std::vector<Point> out;
  for (const PathElement &e : path) {
    if (const auto *m = std::get_if<MoveTo>(&e)) out.push_back(m->p);
    if (const auto *l = std::get_if<LineTo>(&e)) out.push_back(l->p);
    if (const auto *q = std::get_if<QuadTo>(&e)) out.insert(out.end(), {q->p1, q->p2});
    if (const auto *c = std::get_if<CurveTo>(&e)) out.insert(out.end(), {c->p1, c->p2, c->p3});
  }
  return out;
}

// The curves of a path with the point each starts from.
std::vector<std::pair<Point, CurveTo>> curves(const Path &path) {
  std::vector<std::pair<Point, CurveTo>> out;
  Point last;
  for (const PathElement &e : path) {
    if (const auto *m = std::get_if<MoveTo>(&e)) last = m->p;
    if (const auto *l = std::get_if<LineTo>(&e)) last = l->p;
    if (const auto *c = std::get_if<CurveTo>(&e)) {
      out.emplace_back(last, *c);
      last = c->p3;
    }
  }
  return out;
}

Point midpoint(Point p0, const CurveTo &c) {
  return {(p0.x + 3 * c.p1.x + 3 * c.p2.x + c.p3.x) / 8,
          (p0.y + 3 * c.p1.y + 3 * c.p2.y + c.p3.y) / 8};
}

double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

void expect_near(Point actual, Point expected, double tolerance = 1e-9) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
}

// Every curve's midpoint lies on the circle, within the cubic's own error.
void expect_on_circle(const Path &path, Point centre, double r) {
  for (const auto &[p0, c] : curves(path)) {
    EXPECT_NEAR(distance(centre, c.p3), r, 1e-9);
    EXPECT_NEAR(distance(centre, midpoint(p0, c)), r, 3e-4 * r);
  }
}

// ---------------------------------------------------------------------------
// Colours and transforms

TEST(Colour, WordsToFloats) {
  struct Case {
    uint32_t word;
    Rgba expected;
  };
  const Case cases[] = {
      {0xFF5526, {1.0f, 0.333333f, 0.149020f, 1.0f}},
      {0x222222, {0.133333f, 0.133333f, 0.133333f, 1.0f}},
      {0x000000, {0.0f, 0.0f, 0.0f, 1.0f}},
      {0xAB123456, {0.070588f, 0.203922f, 0.337255f, 1.0f}},  // the top byte is not a colour
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.word);
    const Rgba got = to_rgba(c.word);
    EXPECT_NEAR(got.r, c.expected.r, 1e-6);
    EXPECT_NEAR(got.g, c.expected.g, 1e-6);
    EXPECT_NEAR(got.b, c.expected.b, 1e-6);
    EXPECT_EQ(got.a, c.expected.a);
  }
  // A full channel is exactly 1, so opaque white stays opaque white.
  EXPECT_EQ(to_rgba(0xFFFFFF), (Rgba{1.0f, 1.0f, 1.0f, 1.0f}));
  EXPECT_EQ(to_rgba(0xEDEDED, 102.0f / 255.0f).a, 102.0f / 255.0f);
}

TEST(Transform, CompositionAppliesTheRightFactorFirst) {
  const Point p{1, 1};
  expect_near(apply(translate(10, 0) * scale(2), p), {12, 2});
  expect_near(apply(scale(2) * translate(10, 0), p), {22, 2});
  // (T1 * T2) * T3 and T1 * (T2 * T3) act alike.
  const Transform2D t1 = rotate(0.7), t2 = translate(3, -4), t3 = scale(1.5);
  expect_near(apply((t1 * t2) * t3, {2, 5}), apply(t1, apply(t2, apply(t3, {2, 5}))));
  expect_near(apply(t1 * (t2 * t3), {2, 5}), apply(t1, apply(t2, apply(t3, {2, 5}))));
  EXPECT_EQ(Transform2D{} * t2, t2);
  EXPECT_EQ(t2 * Transform2D{}, t2);
}

TEST(Transform, NamedForms) {
  // A positive angle turns clockwise on the y-down screen: right goes down.
  expect_near(apply(rotate(radians(90)), {1, 0}), {0, 1});
  const Point c{48, 48};
  expect_near(apply(rotate_about(radians(90), c), c), c);
  expect_near(apply(rotate_about(radians(90), c), {48, 10}), {86, 48});  // 12 o'clock to 3
  expect_near(apply(scale_about(0.97, c), c), c);
  expect_near(apply(scale_about(0.5, c), {0, 0}), {24, 24});
  EXPECT_EQ(scale_about(0.97, {10, 20}), (Transform2D{0.97, 0, 0, 0.97, 10 - 9.7, 20 - 19.4}));
}

// ---------------------------------------------------------------------------
// Paths

TEST(ContinuousRoundedRect, RadiusLimitAndCorners) {
  constexpr double k1 = 1.52866483;
  struct Case {
    Rect rect;
    double radius;
    double l;  // the corner scale the radius is limited to
  };
  const Case cases[] = {
      {{0, 0, 28, 28}, 6, 6},
      {{0, 0, 20, 20}, 20, 10 / k1},
      {{5, 5, 105, 25}, 20, 10 / k1},  // the height limits
      {{5, 5, 25, 105}, 20, 10 / k1},  // the width limits
      {{0, 0, 28, 28}, kNaN, 14 / k1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.radius);
    const auto [x0, y0, x1, y1] = c.rect;
    const Path path = continuous_rounded_rect(c.rect, c.radius);
    EXPECT_EQ(kinds(path), "MLCCCLCCCLCCCLCCCZ");
    expect_near(std::get<MoveTo>(path[0]).p, {(x0 + x1) / 2, y0});
    expect_near(std::get<LineTo>(path[1]).p, {x1 - k1 * c.l, y0});
    expect_near(std::get<CurveTo>(path[2]).p3, {x1 - 0.66993427 * c.l, y0 + 0.065496 * c.l});
    expect_near(std::get<CurveTo>(path[4]).p3, {x1, y0 + k1 * c.l});
    expect_near(std::get<CurveTo>(path[16]).p3, {x0 + k1 * c.l, y0});
  }
}

TEST(ContinuousRoundedRect, CornersMeetOnTheSidesOfASquareAtTheLimit) {
  const Path path = continuous_rounded_rect({0, 0, 20, 20}, 20);
  // Every straight side has shrunk to nothing: each LineTo stays where the
  // previous element ended, in the middle of a side.
  expect_near(std::get<LineTo>(path[1]).p, {10, 0}, 1e-6);
  expect_near(std::get<LineTo>(path[5]).p, std::get<CurveTo>(path[4]).p3, 1e-12);
  expect_near(std::get<LineTo>(path[5]).p, {20, 10}, 1e-6);
  expect_near(std::get<LineTo>(path[9]).p, {10, 20}, 1e-6);
  expect_near(std::get<LineTo>(path[13]).p, {0, 10}, 1e-6);
}

TEST(ContinuousRoundedRect, CornerConstants) {
  // At l = 1 the top right corner's points are the constants themselves.
  const Path path = continuous_rounded_rect({0, 0, 100, 100}, 1);
  const std::vector<Point> expected{
      {100 - 1.52866483, 0},          {100 - 1.08849323, 0},
      {100 - 0.86840689, 0.02208835}, {100 - 0.66993427, 0.065496},
      {100 - 0.37282392, 0.16220748}, {100 - 0.16220748, 0.37282392},
      {100 - 0.065496, 0.66993427},   {100 - 0.02208835, 0.86840689},
      {100, 1.08849323},              {100, 1.52866483},
  };
  const std::vector<Point> pts = points(path);
  ASSERT_GE(pts.size(), 11u);
  for (size_t i = 0; i < expected.size(); ++i) expect_near(pts[i + 1], expected[i]);
}

// Whether b runs through the same points as a, in the same order, as a closed
// loop that may start elsewhere.
bool same_loop(const std::vector<Point> &a, const std::vector<Point> &b) {
  if (a.size() != b.size()) return false;
  for (size_t shift = 0; shift < a.size(); ++shift) {
    bool all = true;
    for (size_t i = 0; i < a.size() && all; ++i) {
      all = distance(a[i], b[(i + shift) % b.size()]) < 1e-9;
    }
    if (all) return true;
  }
  return false;
}

// The outline's points without the start, mid-way along the top, which is
// no corner's point.
std::vector<Point> outline(const Rect &rect, double radius) {
  std::vector<Point> pts = points(continuous_rounded_rect(rect, radius));
  pts.erase(pts.begin());
  return pts;
}

// The loop reflected; a reflection turns it round, so it is read backwards.
template <class Reflect>
std::vector<Point> mirrored(const std::vector<Point> &loop, Reflect reflect) {
  std::vector<Point> out;
  for (auto it = loop.rbegin(); it != loop.rend(); ++it) out.push_back(reflect(*it));
  return out;
}

TEST(ContinuousRoundedRect, EveryCornerMirrorsTheOthers) {
  // A wrong constant, sign or order in any one corner breaks a symmetry.
  const Rect r{10, 20, 110, 60};
  const std::vector<Point> loop = outline(r, 8);
  const auto left_right = [&](Point p) { return Point{r.x0 + r.x1 - p.x, p.y}; };
  const auto top_bottom = [&](Point p) { return Point{p.x, r.y0 + r.y1 - p.y}; };
  EXPECT_TRUE(same_loop(loop, mirrored(loop, left_right)));
  EXPECT_TRUE(same_loop(loop, mirrored(loop, top_bottom)));
  // A square is also symmetric about its diagonal.
  const std::vector<Point> square = outline({0, 0, 40, 40}, 8);
  EXPECT_TRUE(same_loop(square, mirrored(square, [](Point p) { return Point{p.y, p.x}; })));
}

TEST(FillRoundedRect, OpaqueNonZeroFillAtIdentity) {
  DrawList list;
  fill_rounded_rect(list, {12, 644, 40, 672}, 0x222222);
  ASSERT_EQ(list.size(), 1u);
  const Fill &fill = std::get<Fill>(list[0]);
  EXPECT_EQ(fill.path, continuous_rounded_rect({12, 644, 40, 672}, 6.0));
  EXPECT_EQ(fill.transform, Transform2D{});
  EXPECT_NEAR(fill.colour.r, 0.133333, 1e-6);
  EXPECT_EQ(fill.colour.r, fill.colour.g);
  EXPECT_EQ(fill.colour.r, fill.colour.b);
  EXPECT_EQ(fill.colour.a, 1.0f);
  EXPECT_EQ(fill.rule, FillRule::NonZero);
}

TEST(ShapePaths, RectPath) {
  EXPECT_EQ(rect_path(1, 2, 3, 4), (Path{MoveTo{{1, 2}}, LineTo{{3, 2}}, LineTo{{3, 4}},
                                         LineTo{{1, 4}}, ClosePath{}}));
}

TEST(ShapePaths, CircleRunsClockwiseFromThreeOClock) {
  const Point c{26, 30};
  const double r = 7, k = 0.551915024494 * r;
  const Path path = circle_path(c, r);
  EXPECT_EQ(kinds(path), "MCCCCZ");
  expect_near(std::get<MoveTo>(path[0]).p, {33, 30});
  // Through 6, 9 and 12 o'clock on the y-down screen, back to the start.
  expect_near(std::get<CurveTo>(path[1]).p3, {26, 37});
  expect_near(std::get<CurveTo>(path[2]).p3, {19, 30});
  expect_near(std::get<CurveTo>(path[3]).p3, {26, 23});
  expect_near(std::get<CurveTo>(path[4]).p3, {33, 30});
  // Controls along the tangents at the quarter arc's ends.
  expect_near(std::get<CurveTo>(path[1]).p1, {33, 30 + k});
  expect_near(std::get<CurveTo>(path[1]).p2, {26 + k, 37});
  expect_on_circle(path, c, r);
}

TEST(ShapePaths, RoundedRectLimitsItsRadius) {
  struct Case {
    Rect rect;
    double r;
    double limited;
  };
  const Case cases[] = {
      {{46.5, 10, 49.5, 38}, 1.5, 1.5},  // the knob's pointer: exactly half its width
      {{0, 0, 10, 4}, 5, 2},
      {{0, 0, 4, 10}, 5, 2},
      {{19, 7, 33, 21}, 3, 3},
  };
  constexpr double kappa = 0.5522847498307935;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.r);
    const auto [x0, y0, x1, y1] = c.rect;
    const double r = c.limited;
    const Path path = rounded_rect_path(x0, y0, x1, y1, c.r);
    EXPECT_EQ(kinds(path), "MLCLCLCLCZ");
    expect_near(std::get<MoveTo>(path[0]).p, {x0 + r, y0});
    expect_near(std::get<LineTo>(path[1]).p, {x1 - r, y0});
    const CurveTo &corner = std::get<CurveTo>(path[2]);
    expect_near(corner.p1, {x1 - r + kappa * r, y0});
    expect_near(corner.p2, {x1, y0 + r - kappa * r});
    expect_near(corner.p3, {x1, y0 + r});
    // Each corner is a quarter circle about its own centre.
    const Point centres[] = {
        {x1 - r, y0 + r}, {x1 - r, y1 - r}, {x0 + r, y1 - r}, {x0 + r, y0 + r}};
    const auto cs = curves(path);
    ASSERT_EQ(cs.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(distance(centres[i], cs[i].first), r, 1e-9);
      EXPECT_NEAR(distance(centres[i], cs[i].second.p3), r, 1e-9);
      EXPECT_NEAR(distance(centres[i], midpoint(cs[i].first, cs[i].second)), r, 3e-4 * r);
    }
  }
}

TEST(ArcPath, SegmentsAndShape) {
  struct Case {
    double start, sweep;  // degrees
    size_t segments;
  };
  const Case cases[] = {
      {-90, 360, 4}, {-50, 100, 2}, {0, 90, 1}, {0, -90, 1}, {-90, 91, 2}, {-90, 180, 2},
  };
  const Point c{8.6, 7.0};
  const double r = 5.0;
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.sweep);
    const double a0 = radians(cs.start), sweep = radians(cs.sweep);
    const Path path = arc_path(c, r, a0, sweep);
    EXPECT_EQ(kinds(path), std::string("M").append(cs.segments, 'C'));
    expect_near(std::get<MoveTo>(path[0]).p, {c.x + r * std::cos(a0), c.y + r * std::sin(a0)});
    const auto segs = curves(path);
    const double seg = sweep / static_cast<double>(cs.segments);
    const double k = 4.0 / 3.0 * std::tan(std::fabs(seg) / 4.0) * r;
    for (size_t i = 0; i < segs.size(); ++i) {
      const double a = a0 + seg * static_cast<double>(i + 1);
      expect_near(segs[i].second.p3, {c.x + r * std::cos(a), c.y + r * std::sin(a)});
      EXPECT_NEAR(distance(segs[i].first, segs[i].second.p1), k, 1e-9);
      EXPECT_NEAR(distance(segs[i].second.p3, segs[i].second.p2), k, 1e-9);
    }
    expect_on_circle(path, c, r);
  }
  // The volume waves start at the upper right and run clockwise through the
  // right: the first half ends straight right of the centre.
  const Path wave = arc_path(c, r, radians(-50), radians(100));
  expect_near(std::get<CurveTo>(wave[1]).p3, {c.x + r, c.y});
  // A negative sweep runs the other way, from 3 o'clock up to 12.
  expect_near(std::get<CurveTo>(arc_path(c, r, 0, radians(-90))[1]).p3, {c.x, c.y - r});
}

TEST(ArcPath, ZeroSweepIsABareMoveTo) {
  const Point c{26, 14};
  for (double sweep : {0.0, -0.0, kNaN, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(sweep);
    const Path path = arc_path(c, 7, radians(-90), sweep);
    ASSERT_EQ(path.size(), 1u);
    expect_near(std::get<MoveTo>(path[0]).p, {26, 7});
    Path wedge{MoveTo{c}, LineTo{{26, 7}}};
    append_arc(wedge, c, 7, radians(-90), sweep);
    EXPECT_EQ(wedge, (Path{MoveTo{c}, LineTo{{26, 7}}}));
  }
}

TEST(ArcPath, WedgeIsOneSubpath) {
  // The count-in wedge at two beats: a half disc from 12 o'clock clockwise.
  // Its arc continues from the radius line instead of opening a subpath, so
  // the fill is the wedge and not just the segment under the arc.
  const Point c{26, 14};
  Path wedge{MoveTo{c}, LineTo{{26, 7}}};
  append_arc(wedge, c, 7, radians(-90), radians(180));
  wedge.push_back(ClosePath{});
  EXPECT_EQ(kinds(wedge), "MLCCZ");
  const auto segs = curves(wedge);
  expect_near(segs[0].first, {26, 7});
  expect_near(segs[0].second.p3, {33, 14});
  expect_near(segs[1].second.p3, {26, 21});
  expect_on_circle(wedge, c, 7);
}

// ---------------------------------------------------------------------------
// Commands

TEST(PushGlyphRun, OwnsItsGlyphsAndSharesTheFont) {
  const auto bytes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3});
  const FontData font{bytes, 42, 1};
  DrawList list;
  const std::vector<Glyph> glyphs{{36, 0.0f, 30.5f}, {74, 9.25f, 30.5f}};
  push_glyph_run(list, font, translate(3, 4), to_rgba(0xA8A8A8), 14.0f, glyphs);
  ASSERT_EQ(list.size(), 1u);
  const GlyphRun &run = std::get<GlyphRun>(list[0]);
  EXPECT_EQ(run.glyphs, glyphs);
  EXPECT_EQ(run.font.bytes, bytes);
  EXPECT_EQ(run.font.blob_id, 42u);
  EXPECT_EQ(run.font.face_index, 1u);
  EXPECT_EQ(run.transform, translate(3, 4));
  EXPECT_EQ(run.colour, to_rgba(0xA8A8A8));
  EXPECT_EQ(run.font_size, 14.0f);
  EXPECT_EQ(run.outline_width, 0.35);
}

TEST(MakeImage, FreshIdsAndCheckedSize) {
  const auto a = make_image(2, 1, std::vector<uint8_t>(8, 255));
  const auto b = make_image(2, 1, std::vector<uint8_t>(8, 255));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, 0u);
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->width, 2u);
  EXPECT_EQ(a->height, 1u);
  EXPECT_EQ(a->pixels.size(), 8u);
  EXPECT_EQ(make_image(2, 2, std::vector<uint8_t>(8)), nullptr);
  EXPECT_EQ(make_image(0x80000000u, 0x80000000u, {}), nullptr);
  EXPECT_NE(make_image(0, 0, {}), nullptr);
}

// ---------------------------------------------------------------------------
// Easing and layout geometry

TEST(Easing, CurvesAtHalfway) {
  EXPECT_NEAR(ease_cubic_bezier(0.2, 0.8, 0.2, 1, 0.5), 0.9461, 1e-4);
  EXPECT_NEAR(ease_cubic_bezier(0, 0, 0.58, 1, 0.5), 0.6846, 1e-4);
  EXPECT_NEAR(ease_cubic_bezier(0.2, 0.6, 0.3, 1, 0.5), 0.8900, 1e-4);
  // The linear curve gives back its progress.
  EXPECT_NEAR(ease_cubic_bezier(0.25, 0.25, 0.75, 0.75, 0.3), 0.3, 1e-8);
}

constexpr LayoutGeometry kTall{328, 684, 304, 96, 12, 328, 644, Layout::Tall};
constexpr LayoutGeometry kWide{548, 320, 256, 80, 280, 12, 280, Layout::Wide};

TEST(LayoutGeometry, TableRowsWithoutASwitch) {
  for (double now : {0.0, 100.0, 1e9, kNaN}) {
    EXPECT_EQ(layout_geometry(Layout::Tall, std::nullopt, 0, now), kTall);
    EXPECT_EQ(layout_geometry(Layout::Wide, std::nullopt, now, 50), kWide);
  }
}

TEST(LayoutGeometry, TallToWideMidway) {
  const LayoutGeometry g = layout_geometry(Layout::Wide, Layout::Tall, 1000, 1140);
  EXPECT_NEAR(g.window_width, 536.14, 0.01);
  EXPECT_NEAR(g.window_height, 339.63, 0.01);
  EXPECT_EQ(g.layout, Layout::Wide);
  // Every length moves by the same eased fraction.
  const double u =
      (g.window_width - kTall.window_width) / (kWide.window_width - kTall.window_width);
  EXPECT_NEAR(u, 0.946, 1e-3);
  const auto expect_mixed = [u](double got, double from, double to) {
    EXPECT_NEAR(got, from + (to - from) * u, 1e-9);
  };
  expect_mixed(g.window_height, kTall.window_height, kWide.window_height);
  expect_mixed(g.screen_size, kTall.screen_size, kWide.screen_size);
  expect_mixed(g.pad_size, kTall.pad_size, kWide.pad_size);
  expect_mixed(g.grid_x, kTall.grid_x, kWide.grid_x);
  expect_mixed(g.grid_y, kTall.grid_y, kWide.grid_y);
  expect_mixed(g.controls_y, kTall.controls_y, kWide.controls_y);
  // And back: the same fraction of the way from wide to tall.
  const LayoutGeometry back = layout_geometry(Layout::Tall, Layout::Wide, 1000, 1140);
  EXPECT_NEAR(back.window_width, 548 - 220 * u, 1e-9);
  EXPECT_EQ(back.layout, Layout::Tall);
}

TEST(LayoutGeometry, TargetRowOutsideTheAnimation) {
  struct Case {
    double now;
    LayoutGeometry expected;
  };
  const Case cases[] = {
      {1280, kWide},  // the animation's end
      {5000, kWide},
      {999, kWide},   // a switch time in the future
      {kNaN, kWide},
      // At the switch itself nothing has moved yet, but the id is the new one.
      {1000, {328, 684, 304, 96, 12, 328, 644, Layout::Wide}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(layout_geometry(Layout::Wide, Layout::Tall, 1000, c.now), c.expected);
  }
  EXPECT_EQ(layout_geometry(Layout::Wide, Layout::Wide, 1000, 1140), kWide);
  EXPECT_EQ(layout_geometry(Layout::Wide, Layout::Tall, kNaN, 1140), kWide);
}

// ---------------------------------------------------------------------------
// Hit regions

TEST(HitTest, LastRegionWinsAndEdgesAreHalfOpen) {
  const std::vector<HitRegion> regions{
      {{0, 0, 100, 100}, HitTarget::pad(0)},
      {{100, 0, 200, 100}, {HitKind::Knob}},
      {{50, 50, 150, 150}, {HitKind::Picker}},
      {{60, 60, 80, 80}, HitTarget::picker_key(3)},
  };
  struct Case {
    double x, y;
    std::optional<HitTarget> expected;
  };
  const Case cases[] = {
      {0, 0, HitTarget::pad(0)},                // left and top edges are inside
      {99.999, 10, HitTarget::pad(0)},
      {100, 10, HitTarget{HitKind::Knob}},      // the pad's right edge is the knob's left
      {200, 10, std::nullopt},                  // right edge outside
      {10, 100, std::nullopt},                  // bottom edge outside
      {55, 55, HitTarget{HitKind::Picker}},     // the picker over the pad
      {120, 60, HitTarget{HitKind::Picker}},    // and over the knob
      {60, 60, HitTarget::picker_key(3)},       // its button over the picker
      {80, 70, HitTarget{HitKind::Picker}},
      {150, 150, std::nullopt},
      {kNaN, 10, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(hit_test(regions, c.x, c.y), c.expected);
  }
  EXPECT_EQ(hit_test({}, 0, 0), std::nullopt);
}

TEST(HitTarget, EqualityAndDebugText) {
  EXPECT_EQ(HitTarget::pad(3), HitTarget::pad(3));
  EXPECT_NE(HitTarget::pad(3), HitTarget::pad(4));
  EXPECT_NE(HitTarget::picker_mode(true), HitTarget::picker_mode(false));
  EXPECT_NE(HitTarget::picker_key(3), (HitTarget{HitKind::Pad, 3}));
  // Kinds without a payload are equal whatever their value field holds.
  EXPECT_EQ((HitTarget{HitKind::Knob, 0}), (HitTarget{HitKind::Knob, 7}));

  struct Case {
    HitTarget target;
    const char *text;
  };
  const Case cases[] = {
      {{HitKind::Screen}, "Screen"},        {HitTarget::pad(3), "Pad(3)"},
      {{HitKind::Tab}, "Tab"},              {{HitKind::DropTake}, "DropTake"},
      {HitTarget::picker_mode(true), "PickerMode(true)"},
      {HitTarget::picker_mode(false), "PickerMode(false)"},
      {HitTarget::picker_key(11), "PickerKey(11)"},
      {{HitKind::Edge}, "Edge"},
  };
  for (const Case &c : cases) EXPECT_EQ(debug_text(c.target), c.text);
  EXPECT_EQ(static_cast<uint8_t>(HitKind::PickerKey), 15);
  EXPECT_EQ(static_cast<uint8_t>(HitKind::Edge), 17);
}

}  // namespace
