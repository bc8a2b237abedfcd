#include "display/render.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <QPainterPath>
#include <QThreadPool>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <thread>

#include "display/face.h"
#include "display/render_device.h"
#include "display/screen.h"
#include "display/text.h"
#include "sound/audio_shared.h"
#include "support/render_png.h"

namespace {

using namespace render_test;

Fill square(double x0, double y0, double x1, double y1, uint32_t colour, float alpha = 1.0f) {
  return Fill{rect_path(x0, y0, x1, y1), {}, to_rgba(colour, alpha), FillRule::NonZero};
}

struct Px {
  uint8_t r, g, b, a;
};

Px pixel(const Pixmap &p, int x, int y) {
  const uint8_t *q = &p.pixels[(static_cast<size_t>(y) * p.width + x) * 4];
  return {q[0], q[1], q[2], q[3]};
}

bool transparent(const Pixmap &p) {
  for (uint8_t v : p.pixels) {
    if (v != 0) return false;
  }
  return true;
}

TEST(CommandBounds, FillStrokeGlyphsImageAndCurves) {
  EXPECT_EQ(draw_command_bounds(square(0, 0, 10, 10, 0xFF0000)), (Rect{-1, -1, 11, 11}));
  // The exact box of a curve: its extremum, not its control points.
  Path arch{MoveTo{{0, 0}}, CurveTo{{0, 10}, {10, 10}, {10, 0}}};
  EXPECT_EQ(draw_command_bounds(Fill{arch, {}, {}, FillRule::NonZero}), (Rect{-1, -1, 11, 8.5}));
  Path bowl{MoveTo{{0, 0}}, QuadTo{{5, -10}, {10, 0}}};
  EXPECT_EQ(draw_command_bounds(Fill{bowl, {}, {}, FillRule::NonZero}), (Rect{-1, -6, 11, 1}));
  // Strokes widen by the full width scaled by the transform, plus one.
  Stroke line{rect_path(0, 0, 10, 10), StrokeStyle{}, scale(2.0), {}};
  line.style.width = 1.5;
  EXPECT_EQ(draw_command_bounds(line), (Rect{-4, -4, 24, 24}));
  // Glyphs without outlines (no font here) paint nothing and have no box.
  GlyphRun run;
  run.font_size = 10;
  run.outline_width = 0.35;
  run.glyphs = {{1, 5, 20}, {2, 15, std::nanf("")}};
  EXPECT_EQ(draw_command_bounds(run), (Rect{}));
  run.glyphs.clear();
  EXPECT_EQ(draw_command_bounds(run), (Rect{}));
  EXPECT_EQ(draw_command_bounds(PopLayer{}), (Rect{}));
  Image image{nullptr, 1.0f, 0, Rect{0, 0, 4, 2}, translate(10, 10)};
  EXPECT_EQ(draw_command_bounds(image), (Rect{9, 9, 15, 13}));
}

TEST(Render, CullsAtTheRectanglesEdges) {
  const DrawList list{square(0, 0, 10, 10, 0xFF0000)};
  // Logical left 12 at scale 2: x1 = 11 is outside.
  EXPECT_TRUE(transparent(render_draw_list(list, 24, 0, 32, 32, 2.0)));
  // Bounds that touch the edge exactly are drawn: here they claim x1 = 12.
  const std::vector<Rect> touching{Rect{-1, -1, 12, 11}};
  const std::vector<Rect> missing{Rect{-1, -1, 11.999, 11}};
  DrawList wide{square(0, 0, 20, 10, 0xFF0000)};
  EXPECT_FALSE(transparent(render_draw_list(wide, 24, 0, 32, 32, 2.0, touching)));
  EXPECT_TRUE(transparent(render_draw_list(wide, 24, 0, 32, 32, 2.0, missing)));
  const std::vector<Rect> nan{Rect{std::nan(""), -1, 30, 30}};
  EXPECT_TRUE(transparent(render_draw_list(wide, 0, 0, 8, 8, 1.0, nan))) << "a NaN bound culls";
}

TEST(Render, CulledLayerSkipsItsWholeContent) {
  const Path far = rect_path(100, 100, 110, 110);
  DrawList list{PushLayer{far, {}, 1.0f},       square(0, 0, 4, 4, 0xFF0000),  // inside, but in the culled layer
                PushLayer{rect_path(0, 0, 8, 8), {}, 1.0f}, square(0, 0, 8, 8, 0x00FF00), PopLayer{},
                PopLayer{},                      square(4, 4, 8, 8, 0x0000FF)};
  const Pixmap p = render_draw_list(list, 0, 0, 8, 8, 1.0);
  EXPECT_EQ(pixel(p, 1, 1).a, 0) << "the nested layer went with its culled parent";
  EXPECT_EQ(pixel(p, 6, 6).b, 255) << "commands after the matching pop are tested again";
  EXPECT_EQ(pixel(p, 6, 6).a, 255);
}

TEST(Render, LayersClipAndGroupTheirOpacity) {
  // Two overlapping opaque squares in a half-opaque layer: the overlap is
  // composited once (alpha near 128), not twice (near 191).
  DrawList group{PushLayer{rect_path(0, 0, 20, 20), {}, 0.5f}, square(0, 0, 12, 12, 0xFF0000),
                 square(6, 6, 20, 20, 0xFF0000), PopLayer{}};
  const Pixmap p = render_draw_list(group, 0, 0, 20, 20, 1.0);
  EXPECT_NEAR(pixel(p, 9, 9).a, 128, 2);
  EXPECT_NEAR(pixel(p, 2, 2).a, 128, 2);
  // Opacity 1 (or NaN) clips without a group.
  for (float opacity : {1.0f, std::nanf("")}) {
    DrawList clip{PushLayer{rect_path(0, 0, 10, 20), {}, opacity}, square(0, 0, 20, 20, 0x00FF00), PopLayer{}};
    const Pixmap c = render_draw_list(clip, 0, 0, 20, 20, 1.0);
    EXPECT_EQ(pixel(c, 5, 5).a, 255);
    EXPECT_EQ(pixel(c, 15, 5).a, 0);
  }
}

TEST(Render, UnbalancedListsAreClosed) {
  DrawList extra_pop{PopLayer{}, square(0, 0, 4, 4, 0xFF0000)};
  EXPECT_EQ(pixel(render_draw_list(extra_pop, 0, 0, 4, 4, 1.0), 1, 1).a, 255);
  DrawList never_popped{PushLayer{rect_path(0, 0, 4, 4), {}, 0.5f}, square(0, 0, 4, 4, 0xFF0000)};
  EXPECT_NEAR(pixel(render_draw_list(never_popped, 0, 0, 4, 4, 1.0), 1, 1).a, 128, 2);
}

TEST(Render, EmptyListIsTransparent) {
  const Pixmap p = render_draw_list({}, 5, 7, 33, 17, 1.5);
  EXPECT_EQ(p.width, 33);
  EXPECT_EQ(p.height, 17);
  EXPECT_EQ(p.pixels.size(), 33u * 17u * 4u);
  EXPECT_TRUE(transparent(p));
}

TEST(Render, PremultipliedOutputAndZeroWidthStrokes) {
  const Pixmap p = render_draw_list(DrawList{square(0, 0, 4, 4, 0xFF8000, 0.5f)}, 0, 0, 4, 4, 1.0);
  const Px q = pixel(p, 2, 2);
  EXPECT_NEAR(q.a, 128, 1);
  EXPECT_NEAR(q.r, 128, 1);
  EXPECT_NEAR(q.g, 64, 1);
  EXPECT_EQ(q.b, 0);
  Stroke hairline{rect_path(1, 1, 3, 3), StrokeStyle{}, {}, to_rgba(0xFFFFFF)};
  hairline.style.width = 0.0;
  EXPECT_TRUE(transparent(render_draw_list(DrawList{hairline}, 0, 0, 4, 4, 1.0))) << "no cosmetic pen";
}

// The text context is process-wide work to build; one is enough.
TextContext &text() {
  static TextContext ctx = build_font_collection();
  return ctx;
}

GlyphRun first_run(const std::string &word, float size, Rgba colour) {
  DrawList list;
  draw_text(text(), list, {}, word, 2, 2, size, 0, false, colour);
  for (auto &c : list) {
    if (auto *run = std::get_if<GlyphRun>(&c)) return *run;
  }
  ADD_FAILURE() << "no glyph run";
  return {};
}

// A run's box is its outlines' own, widened for the outline and the edge's
// smoothing: it holds every pixel the run paints, however it is placed, and
// a big label's box ends near its cap height instead of a font size above.
TEST(CommandBounds, AGlyphRunsBoxHoldsItsOutlinesAndNoMore) {
  struct Case {
    const char *name;
    std::string word;
    float size;
    Transform2D transform;
    float alpha;
  };
  const std::vector<Case> cases = {
      {"big label", "Am7", 40, {}, 1.0f},
      {"translucent, grouped", "Bbm", 24, translate(3.25, 1.5), 0.5f},
      {"descender and sign", "gF\u266F", 18, scale(1.5), 1.0f},
      {"turned", "Qy", 20, rotate_about(0.4, {30, 30}), 1.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GlyphRun run = first_run(c.word, c.size, to_rgba(0xFFFFFF, c.alpha));
    run.transform = c.transform * run.transform;
    const Rect b = draw_command_bounds(run);
    for (double s : {1.0, 2.0}) {
      const Pixmap p = render_draw_list(DrawList{run}, 0, 0, 200, 200, s);
      int painted = 0;
      for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
          if (pixel(p, x, y).a == 0) continue;
          ++painted;
          EXPECT_TRUE(x + 1 >= b.x0 * s && x <= b.x1 * s && y + 1 >= b.y0 * s && y <= b.y1 * s)
              << "pixel " << x << "," << y << " outside the box at scale " << s;
        }
      }
      EXPECT_GT(painted, 20);
    }
  }
  // Origins at y = baseline: the old box reached 1.5 sizes above them.
  const GlyphRun big = first_run("Am7", 40, to_rgba(0xFFFFFF));
  const double baseline = big.glyphs.front().y;
  const Rect b = draw_command_bounds(big);
  EXPECT_GT(b.y0, baseline - 40 * 0.85);
  EXPECT_LT(b.y1, baseline + 40 * 0.25);
}

TEST(Render, OutlinedTranslucentTextIsOneGroup) {
  // Where fill and outline overlap, a grouped run keeps alpha 0.5 exactly.
  GlyphRun run = first_run("H", 40, to_rgba(0x000000, 0.5f));
  ASSERT_GT(run.outline_width, 0.0);
  const Pixmap grouped = render_draw_list(DrawList{run}, 0, 0, 48, 48, 1.0);
  int max_alpha = 0, painted = 0;
  for (size_t i = 3; i < grouped.pixels.size(); i += 4) {
    max_alpha = std::max<int>(max_alpha, grouped.pixels[i]);
    painted += grouped.pixels[i] != 0;
  }
  EXPECT_GT(painted, 50);
  EXPECT_NEAR(max_alpha, 128, 2);

  run.colour.a = 1.0f;
  const Pixmap opaque = render_draw_list(DrawList{run}, 0, 0, 48, 48, 1.0);
  int opaque_max = 0;
  for (size_t i = 3; i < opaque.pixels.size(); i += 4) opaque_max = std::max<int>(opaque_max, opaque.pixels[i]);
  EXPECT_EQ(opaque_max, 255);

  // Without an outline: filled at alpha 0.5 and not stroked, so it covers less.
  run.colour.a = 0.5f;
  run.outline_width = 0.0;
  const Pixmap plain = render_draw_list(DrawList{run}, 0, 0, 48, 48, 1.0);
  int plain_painted = 0, plain_max = 0;
  for (size_t i = 3; i < plain.pixels.size(); i += 4) {
    plain_painted += plain.pixels[i] != 0;
    plain_max = std::max<int>(plain_max, plain.pixels[i]);
  }
  EXPECT_LT(plain_painted, painted);
  EXPECT_NEAR(plain_max, 128, 2);
}

// A layer as large as the rendered rectangle, composited as a painter
// would: the content drawn on its own, kept where the clip (its points in
// the rectangle's pixels) covers, drawn at the opacity over what lies below.
Pixmap composited_whole(const Pixmap &below, const Pixmap &content, const QPainterPath &clip, double opacity) {
  auto image = [](const Pixmap &p) {
    return QImage(p.pixels.data(), p.width, p.height, p.width * 4, QImage::Format_RGBA8888_Premultiplied).copy();
  };
  QImage out = image(below), layer = image(content);
  QImage mask(layer.size(), QImage::Format_RGBA8888_Premultiplied);
  mask.fill(Qt::transparent);
  {
    QPainter p(&mask);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.fillPath(clip, Qt::white);
  }
  {
    QPainter p(&layer);
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    p.drawImage(0, 0, mask);
  }
  {
    QPainter p(&out);
    p.setOpacity(opacity);
    p.drawImage(0, 0, layer);
  }
  Pixmap result{below.width, below.height, std::vector<uint8_t>(below.pixels.size())};
  for (int y = 0; y < out.height(); ++y) {
    std::memcpy(&result.pixels[static_cast<size_t>(y) * out.width() * 4], out.constScanLine(y), out.width() * 4u);
  }
  return result;
}

// The path's points at the scale, in pixels of the rectangle whose corner is (x, y).
QPainterPath in_pixels(const Path &path, double scale, double x, double y) {
  QPainterPath out;
  out.setFillRule(Qt::WindingFill);
  auto at = [&](Point p) { return QPointF(scale * p.x - x, scale * p.y - y); };
  for (const PathElement &e : path) {
    if (const auto *m = std::get_if<MoveTo>(&e)) out.moveTo(at(m->p));
    if (const auto *l = std::get_if<LineTo>(&e)) out.lineTo(at(l->p));
    if (const auto *c = std::get_if<CurveTo>(&e)) out.cubicTo(at(c->p1), at(c->p2), at(c->p3));
    if (std::holds_alternative<ClosePath>(e)) out.closeSubpath();
  }
  return out;
}

// A layer holds only what its clip can reach, yet composites as a layer of
// the whole rectangle would: with the clip inside the rectangle, across any
// of its edges, at an opacity, from a rectangle that starts anywhere; and
// so does the group of an outlined translucent run.
TEST(Render, LayersCompositeAsLayersOfTheWholeRectangle) {
  const DrawList below{square(0, 0, 400, 300, 0x204060)};
  const DrawList content{square(10, 10, 380, 280, 0xFF5526), Fill{circle_path({150.25, 140.5}, 60.0), {},
                                                                    to_rgba(0x2261D2, 0.75f), FillRule::NonZero}};
  struct Case {
    Rect clip;
    float opacity;
    uint32_t x, y;
    uint16_t width, height;
    double scale;
  };
  const Case cases[] = {
      {{40.5, 30.25, 220.75, 200.5}, 1.0f, 0, 0, 300, 250, 1.0},      // inside
      {{-20.0, 30.25, 120.5, 100.0}, 1.0f, 0, 0, 300, 250, 1.0},      // across the left edge
      {{200.25, -15.5, 330.0, 120.75}, 0.5f, 0, 0, 300, 250, 1.0},    // across the top and right edges
      {{60.5, 180.25, 170.0, 320.0}, 0.5f, 0, 0, 300, 250, 1.0},      // across the bottom edge
      {{40.5, 30.25, 220.75, 200.5}, 0.5f, 37, 21, 211, 190, 1.25},   // a rectangle off the corner
      {{-50.0, -50.0, 450.0, 350.0}, 1.0f, 16, 8, 400, 300, 2.0},     // beyond every edge
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.clip.x0 << "," << c.clip.y0 << " at " << c.scale << " from " << c.x << ","
                                    << c.y);
    const Path clip = rounded_rect_path(c.clip.x0, c.clip.y0, c.clip.x1, c.clip.y1, 12.5);
    DrawList list = below;
    list.push_back(PushLayer{clip, {}, c.opacity});
    list.insert(list.end(), content.begin(), content.end());
    list.push_back(PopLayer{});
    const Pixmap expected = composited_whole(render_draw_list(below, c.x, c.y, c.width, c.height, c.scale),
                                             render_draw_list(content, c.x, c.y, c.width, c.height, c.scale),
                                             in_pixels(clip, c.scale, c.x, c.y), c.opacity);
    EXPECT_EQ(largest_difference(render_draw_list(list, c.x, c.y, c.width, c.height, c.scale), expected), 0);
  }

  // The run's group is clipped to the box of its origins, widened by its
  // size, here well inside the rectangle or across its top-left corner.
  GlyphRun run = first_run("Am7", 40, to_rgba(0xFFFFFF, 0.5f));
  ASSERT_GT(run.outline_width, 0.0);
  const Point shift{60.0, 40.0};
  run.transform = translate(shift.x, shift.y) * run.transform;
  for (const auto &[x, y] : {std::pair<uint32_t, uint32_t>{0, 0}, {50, 45}}) {
    SCOPED_TRACE(testing::Message() << "run from " << x << "," << y);
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (const Glyph &g : run.glyphs) {
      x0 = std::min<double>(x0, g.x), x1 = std::max<double>(x1, g.x);
      y0 = std::min<double>(y0, g.y), y1 = std::max<double>(y1, g.y);
    }
    const double size = run.font_size;
    const Path box = rect_path(shift.x + x0 - size, shift.y + y0 - 1.5 * size, shift.x + x1 + 1.5 * size,
                               shift.y + y1 + size);
    GlyphRun opaque = run;
    opaque.colour.a = 1.0f;
    const Pixmap expected =
        composited_whole(render_draw_list(DrawList{}, x, y, 200, 120, 1.0),
                         render_draw_list(DrawList{opaque}, x, y, 200, 120, 1.0), in_pixels(box, 1.0, x, y), 0.5);
    EXPECT_EQ(largest_difference(render_draw_list(DrawList{run}, x, y, 200, 120, 1.0), expected), 0);
  }
}

// Runs drawn again come from the thread's cache of their paths; whatever goes
// into a run's paths tells two runs apart there, so each one draws as a
// thread that never saw the others would draw it.
TEST(Render, CachedGlyphRunsDrawAsFreshOnes) {
  const GlyphRun base = first_run("Am7", 30, to_rgba(0xF9ECCF));
  struct Case {
    const char *name;
    std::function<void(GlyphRun &)> change;
  };
  const std::vector<Case> cases = {
      {"the same", [](GlyphRun &) {}},
      {"a glyph moved", [](GlyphRun &r) { r.glyphs.back().x += 0.25f; }},
      {"a glyph lowered", [](GlyphRun &r) { r.glyphs.front().y += 0.5f; }},
      {"another glyph", [](GlyphRun &r) { r.glyphs.front().id = r.glyphs.back().id; }},
      {"a glyph fewer", [](GlyphRun &r) { r.glyphs.pop_back(); }},
      {"larger", [](GlyphRun &r) { r.font_size = 31; }},
      {"thicker outline", [](GlyphRun &r) { r.outline_width = 1.5; }},
      {"no outline", [](GlyphRun &r) { r.outline_width = 0; }},
      {"another face", [](GlyphRun &r) { r.font.face_index = 1; }},
      {"another font", [](GlyphRun &r) { r.font.blob_id += 1000; }},
      {"translucent, grouped", [](GlyphRun &r) { r.colour.a = 0.5f; }},
  };
  auto draw = [](const GlyphRun &run) { return render_draw_list(DrawList{run}, 0, 0, 120, 60, 2.0); };
  for (int round = 0; round < 2; ++round) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", round " << round);
      GlyphRun run = base;
      c.change(run);
      Pixmap fresh;
      std::thread([&] { fresh = draw(run); }).join();
      EXPECT_EQ(largest_difference(draw(run), fresh), 0);
    }
  }
}

// A list with a bit of everything: curves, strokes with joins and dashes,
// layers with clips and opacity, text.
DrawList sampler() {
  DrawList list;
  fill_rounded_rect(list, Rect{4, 4, 156, 116}, 0x26211F);
  list.push_back(Fill{circle_path({40, 40}, 24), {}, to_rgba(0xFF5526), FillRule::NonZero});
  Path ring = circle_path({40, 40}, 16);
  for (const auto &e : circle_path({40, 40}, 8)) ring.push_back(e);
  list.push_back(Fill{ring, {}, to_rgba(0xF9ECCF), FillRule::EvenOdd});
  Stroke zigzag{Path{MoveTo{{70, 20}}, LineTo{{90, 60}}, LineTo{{110, 20}}, LineTo{{130, 60}}}, StrokeStyle{}, {},
                to_rgba(0xFFE42F)};
  zigzag.style.width = 5;
  zigzag.style.join = LineJoin::Miter;
  zigzag.style.start_cap = zigzag.style.end_cap = LineCap::Butt;
  list.push_back(zigzag);
  Stroke dashed{arc_path({40, 90}, 18, 0.0, 4.0), StrokeStyle{}, rotate_about(0.3, {40, 90}), to_rgba(0xF4B1C4)};
  dashed.style.width = 3;
  dashed.style.dashes = {6, 3};
  list.push_back(dashed);
  list.push_back(PushLayer{circle_path({110, 90}, 22), {}, 0.6f});
  list.push_back(square(85, 70, 135, 100, 0x3FA7FF));
  list.push_back(square(100, 80, 150, 115, 0xFF3F9F));
  list.push_back(PopLayer{});
  draw_text(text(), list, {}, "F\u266F Bbm7", 64, 70, 14, 0, false, to_rgba(0xFFFFFF));
  return list;
}

TEST(Render, TilesEqualTheWholeFrame) {
  const DrawList list = sampler();
  for (double s : {1.0, 1.25, 2.0}) {
    const Pixmap whole = render_whole(list, 160, 120, s);
    show(whole, "sampler-" + std::to_string(s));
    Pixmap tiled{whole.width, whole.height, std::vector<uint8_t>(whole.pixels.size())};
    std::vector<Rect> bounds;
    for (const auto &c : list) bounds.push_back(draw_command_bounds(c));
    for (uint32_t ty = 0; ty < whole.height; ty += 32) {
      for (uint32_t tx = 0; tx < whole.width; tx += 32) {
        const auto w = static_cast<uint16_t>(std::min<uint32_t>(32, whole.width - tx));
        const auto h = static_cast<uint16_t>(std::min<uint32_t>(32, whole.height - ty));
        const Pixmap tile = render_draw_list(list, tx, ty, w, h, s, bounds);
        for (uint32_t row = 0; row < h; ++row) {
          std::memcpy(&tiled.pixels[((ty + row) * whole.width + tx) * 4], &tile.pixels[row * w * 4], w * 4u);
        }
      }
    }
    EXPECT_EQ(largest_difference(whole, tiled), 0) << "scale " << s;
  }
}

// Bands on the pool, stitched, are the one-pass frame byte for byte: at any
// scale, for a rectangle that starts anywhere and ends inside a band, and
// from a thread of the pool itself, which renders them in turn.
TEST(Render, BandsEqualTheOnePassFrame) {
  const DrawList list = sampler();
  std::vector<Rect> bounds;
  for (const auto &c : list) bounds.push_back(draw_command_bounds(c));
  struct Case {
    uint32_t x, y;
    uint16_t width, height;
    double scale;
  };
  const std::vector<Case> cases = {
      {0, 0, 160, 120, 1.0}, {0, 0, 200, 150, 1.25}, {0, 0, 320, 240, 2.0}, {37, 5, 250, 211, 2.0}, {0, 64, 320, 1, 2.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.width << "x" << c.height << " at " << c.scale);
    const Pixmap one_pass = render_draw_list(list, c.x, c.y, c.width, c.height, c.scale);
    ASSERT_FALSE(transparent(one_pass));
    EXPECT_EQ(largest_difference(one_pass, render_draw_list_in_bands(list, c.x, c.y, c.width, c.height, c.scale, bounds)),
              0);
    Pixmap from_pool;
    std::latch done(1);
    QThreadPool::globalInstance()->start([&] {
      from_pool = render_draw_list_in_bands(list, c.x, c.y, c.width, c.height, c.scale, bounds);
      done.count_down();
    });
    done.wait();
    EXPECT_EQ(largest_difference(one_pass, from_pool), 0);
  }
  EXPECT_EQ(render_draw_list_in_bands(list, 0, 0, 0, 10, 1.0, bounds).pixels.size(), 0u);
}

// The real face, whose frames the window renders in bands: every state that
// draws something of its own, at the scales a display is set to, is the
// one-pass frame byte for byte.
TEST(Render, FaceInBandsEqualsTheOnePassFrame) {
  AudioSetup audio = create_audio();
  struct Case {
    const char *name;
    std::function<void(Model &)> set;
  };
  const std::vector<Case> cases = {
      {"idle", [](Model &m) { m.last_chord = ChordLabel{{62, 66, 69}, "D", 0xFF5526}; }},
      {"pad pressed", [](Model &m) { m.held_pads = {2}; m.last_chord = chord_name(key_state(m), 2); }},
      {"picker open", [](Model &m) { m.picker_open = true; }},
      {"recording",
       [](Model &m) {
         m.record_state = RecordState::Recording;
         m.recording_started_ms = 0;
         m.recording_seconds = 7;
         m.held_pads = {3};
       }},
      {"take present",
       [](Model &m) {
         for (auto [name, colour] : {std::pair{"Am", 0xFF5526u}, {"F", 0xF9ECCFu}, {"G7", 0xFFE42Fu}}) {
           TakeEvent e;
           e.label = ChordLabel{{57, 60, 64}, name, colour};
           m.take.push_back(e);
         }
         m.record_state = RecordState::TakePresent;
       }},
  };
  for (const Case &c : cases) {
    Model model{audio.handle, "/nonexistent/quaverly-render-test"};
    model.window_active = true;
    c.set(model);
    DrawState state;
    DrawList list;
    draw_frame(model, state, text(), 5000.0, list);
    const LayoutGeometry g = layout_geometry(Layout::Tall, std::nullopt, 0.0, 5000.0);
    std::vector<Rect> bounds;
    for (const auto &command : list) bounds.push_back(draw_command_bounds(command));
    for (double s : {1.0, 1.25, 1.5, 2.0, 3.0}) {
      SCOPED_TRACE(testing::Message() << c.name << " at " << s);
      const auto width = static_cast<uint16_t>(std::ceil(g.window_width * s));
      const auto height = static_cast<uint16_t>(std::ceil(g.window_height * s));
      const Pixmap one_pass = render_draw_list(list, 0, 0, width, height, s, bounds);
      const Pixmap bands = render_draw_list_in_bands(list, 0, 0, width, height, s, bounds);
      ASSERT_EQ(bands.pixels.size(), one_pass.pixels.size());
      size_t differing = 0, first = one_pass.pixels.size();
      for (size_t i = 0; i < one_pass.pixels.size(); ++i) {
        if (one_pass.pixels[i] == bands.pixels[i]) continue;
        ++differing;
        first = std::min(first, i);
      }
      EXPECT_EQ(differing, 0u) << "first at row " << first / 4 / width << ", column " << first / 4 % width;
    }
  }
}

// Areas rendered straight into a frame that holds old pixels: each area
// holds what rendering it alone gives, over whatever was there, and every
// pixel outside the areas keeps its old value; from a thread of the pool too.
TEST(Render, AreasRenderedIntoAFrameReplaceOnlyTheirPixels) {
  const DrawList list = sampler();
  std::vector<Rect> bounds;
  for (const auto &c : list) bounds.push_back(draw_command_bounds(c));
  struct Case {
    const char *name;
    uint32_t frame_x, frame_y, frame_width, frame_height;
    std::vector<RenderArea> areas;
  };
  const std::vector<Case> cases = {
      {"whole frame", 0, 0, 320, 240, {{0, 0, 320, 240}}},
      {"several, side by side and stacked", 0, 0, 320, 240, {{0, 0, 96, 160}, {96, 32, 64, 33}, {160, 0, 160, 70}, {200, 200, 120, 40}}},
      {"a frame that starts inside the picture", 37, 5, 250, 211, {{37, 5, 64, 211}, {128, 64, 159, 130}}},
      {"empty areas", 0, 0, 320, 240, {{10, 10, 0, 30}, {20, 20, 30, 0}, {64, 64, 32, 32}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> old(static_cast<size_t>(c.frame_width) * c.frame_height * 4);
    for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<uint8_t>(i * 7 + 3);
    for (bool from_pool : {false, true}) {
      std::vector<uint8_t> frame = old;
      const FrameView view{frame.data(), c.frame_x, c.frame_y, c.frame_width, c.frame_height};
      if (from_pool) {
        std::latch done(1);
        QThreadPool::globalInstance()->start([&] {
          render_areas_in_bands(list, c.areas, 2.0, bounds, view);
          done.count_down();
        });
        done.wait();
      } else {
        render_areas_in_bands(list, c.areas, 2.0, bounds, view);
      }
      std::vector<uint8_t> expected = old;
      for (const RenderArea &a : c.areas) {
        if (a.width == 0 || a.height == 0) continue;
        const Pixmap alone = render_draw_list(list, a.x, a.y, a.width, a.height, 2.0);
        for (uint32_t row = 0; row < a.height; ++row) {
          std::memcpy(&expected[((a.y - c.frame_y + row) * c.frame_width + a.x - c.frame_x) * 4],
                      &alone.pixels[row * a.width * 4], a.width * 4u);
        }
      }
      EXPECT_TRUE(frame == expected) << (from_pool ? "from the pool" : "from this thread");
    }
  }
}

TEST(Render, ThreadsDrawWhatOneThreadDraws) {
  const DrawList list = sampler();
  const Pixmap reference = render_whole(list, 160, 120, 2.0);
  std::vector<Pixmap> results(8);
  std::vector<std::thread> threads;
  for (auto &r : results) threads.emplace_back([&] { r = render_whole(list, 160, 120, 2.0); });
  for (auto &t : threads) t.join();
  for (const Pixmap &r : results) EXPECT_EQ(largest_difference(reference, r), 0);
}

// What the painter itself paints for plain fills of straight lines, their
// points placed as the rasteriser places them and painted under the scale
// and the shift to the rectangle at (x, y): the reference for fills the
// rasteriser paints without the painter.
QPointF to_qt_point(Point p) { return {p.x, p.y}; }

Pixmap painted(const DrawList &list, uint32_t x, uint32_t y, uint16_t width, uint16_t height, double s) {
  QImage image(width, height, QImage::Format_RGBA8888_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    for (const DrawCommand &command : list) {
      const Fill &fill = std::get<Fill>(command);
      QPainterPath path;
      path.setFillRule(fill.rule == FillRule::EvenOdd ? Qt::OddEvenFill : Qt::WindingFill);
      for (const PathElement &e : fill.path) {
        if (const auto *m = std::get_if<MoveTo>(&e)) path.moveTo(to_qt_point(to_logical(fill.transform, m->p)));
        if (const auto *l = std::get_if<LineTo>(&e)) path.lineTo(to_qt_point(to_logical(fill.transform, l->p)));
        if (std::holds_alternative<ClosePath>(e)) path.closeSubpath();
      }
      p.setTransform(QTransform(s, 0, 0, s, -static_cast<double>(x), -static_cast<double>(y)));
      p.fillPath(path, QColor::fromRgbF(fill.colour.r, fill.colour.g, fill.colour.b, fill.colour.a));
    }
  }
  Pixmap out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  for (int row = 0; row < height; ++row) std::memcpy(&out.pixels[static_cast<size_t>(row) * width * 4], image.constScanLine(row), width * 4u);
  return out;
}

// Small rectangles are painted from coverage made once per sub-pixel phase,
// blended as the painter blends: the same bytes as the painter's own fill,
// over transparent, translucent and opaque ground, at any phase, width
// (also below a pixel), alpha, orientation, rule and scale, and where the
// rectangle being rendered cuts a rectangle.
TEST(Render, SmallRectsPaintAsThePainterDoes) {
  struct Case {
    Rect r;
    float alpha;
    double scale;
    uint32_t x, y;  // the rendered rectangle's corner
    Transform2D t = {};
    bool down_first = false;
    FillRule rule = FillRule::NonZero;
  };
  const std::vector<Case> cases = {
      {{3.0, 4.0, 9.0, 10.0}, 1.0f, 1.0, 0, 0},
      {{3.3, 4.7, 9.1, 10.45}, 1.0f, 1.0, 0, 0},
      {{3.3, 4.7, 9.1, 10.45}, 0.5f, 2.0, 0, 0},
      {{3.3, 4.7, 3.5, 10.45}, 1.0f, 2.0, 0, 0},    // 0.4 px wide
      {{3.3, 4.7, 3.42, 4.9}, 0.8f, 1.0, 0, 0},     // under a pixel both ways
      {{3.3, 4.7, 9.1, 10.45}, 0.0f, 2.0, 0, 0},
      {{3.3, 4.7, 9.1, 10.45}, 1.0f / 255.0f, 2.0, 0, 0},
      {{12.53125, 40.0625, 21.0625, 48.59375}, 1.0f, 2.0, 0, 0},
      {{12.53125, 40.0625, 21.0625, 48.59375}, 1.0f, 1.25, 0, 0},
      {{3.3, 4.7, 9.1, 10.45}, 1.0f, 1.25, 0, 0, {}, true, FillRule::EvenOdd},
      {{3.3, 4.7, 9.1, 10.45}, 0.7f, 2.0, 0, 0, translate(5.25, -1.5)},
      {{3.3, 4.7, 9.1, 10.45}, 1.0f, 2.0, 0, 0, scale_about(0.97, {6.0, 7.0})},
      {{30.3, 20.7, 50.1, 29.45}, 1.0f, 2.0, 0, 0},  // too big to take the shortcut
      // Cut by the rendered rectangle's edges: left, top, right and bottom.
      {{3.3, 4.7, 9.1, 10.45}, 0.6f, 2.0, 11, 0},
      {{3.3, 4.7, 9.1, 10.45}, 1.0f, 2.0, 0, 15},
      {{3.3, 4.7, 9.1, 10.45}, 1.0f, 2.0, 0, 0, translate(33.0, 24.6)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.r.x0 << "," << c.r.y0 << "-" << c.r.x1 << "," << c.r.y1 << " alpha "
                                    << c.alpha << " at " << c.scale << " from " << c.x << "," << c.y);
    DrawList list;
    // Translucent and opaque ground under the rectangle, painted by the painter in both.
    list.push_back(square(0, 0, 40, 30, 0x3366CC, 0.55f));
    list.push_back(square(6, 0, 40, 7.5, 0xEEDD11));
    Path path = rect_path(c.r.x0, c.r.y0, c.r.x1, c.r.y1);
    if (c.down_first) path = {MoveTo{{c.r.x0, c.r.y0}}, LineTo{{c.r.x0, c.r.y1}}, LineTo{{c.r.x1, c.r.y1}},
                              LineTo{{c.r.x1, c.r.y0}}, ClosePath{}};
    list.push_back(Fill{path, c.t, to_rgba(0xE0457B, c.alpha), c.rule});
    const auto width = static_cast<uint16_t>(std::ceil(40 * c.scale) - c.x);
    const auto height = static_cast<uint16_t>(std::ceil(30 * c.scale) - c.y);
    const Pixmap expected = painted(list, c.x, c.y, width, height, c.scale);
    EXPECT_EQ(largest_difference(render_draw_list(list, c.x, c.y, width, height, c.scale), expected), 0);
  }
}

// The screen's grid of dots, rendered in bands on the pool, is the painter's
// whole picture: dots cut by band edges and at every phase of the grid.
TEST(Render, DotGridInBandsIsThePaintersPicture) {
  DrawList list;
  list.push_back(square(0, 0, 160, 160, 0x1F1F1F));
  const double q = 153.0 / 16.0;  // the pitch of a screen 152 wide
  for (int i = 0; i < 16 * 16; ++i) {
    const double x0 = 4.0 + (i % 16) * q, y0 = 4.0 + (i / 16) * q;
    const uint32_t colour = i % 7 == 0 ? 0xFF5526 : 0x3A3330;
    list.push_back(square(x0, y0, x0 + q - 1.0, y0 + q - 1.0, colour, i % 11 == 0 ? 0.5f : 1.0f));
  }
  std::vector<Rect> bounds;
  for (const auto &c : list) bounds.push_back(draw_command_bounds(c));
  for (double s : {1.0, 1.25, 2.0}) {
    SCOPED_TRACE(testing::Message() << "scale " << s);
    const auto side = static_cast<uint16_t>(std::ceil(160 * s));
    EXPECT_EQ(largest_difference(render_draw_list_in_bands(list, 0, 0, side, side, s, bounds),
                                 painted(list, 0, 0, side, side, s)),
              0);
  }
}

// More phases than a thread keeps: those past the cache's share are left to
// the painter, with the same result.
TEST(Render, PhasesPastTheCacheArePaintedToo) {
  DrawList list;
  list.push_back(square(0, 0, 200, 120, 0x1F1F1F));
  for (int i = 0; i < 1500; ++i) {
    const double x0 = 2.0 + (i % 50) * 3.9 + i * 0.00137, y0 = 2.0 + (i / 50) * 3.9;
    list.push_back(square(x0, y0, x0 + 2.7, y0 + 2.7, i % 2 == 0 ? 0xFF5526 : 0x3FA7FF, 0.9f));
  }
  Pixmap rendered;
  std::thread fresh([&] { rendered = render_draw_list(list, 0, 0, 250, 150, 1.25); });  // a thread of its own: an empty cache
  fresh.join();
  EXPECT_EQ(largest_difference(rendered, painted(list, 0, 0, 250, 150, 1.25)), 0);
}

TEST(Golden, Sampler) { expect_golden(render_whole(sampler(), 160, 120, 2.0), "sampler"); }

// The screen's dots drawn as round lamps, as a person would look at them.
TEST(Golden, ScreenImage) {
  ScreenState state;
  state.tonic = 10;
  state.minor = true;
  state.current_chord = ChordLabel{{58, 61, 65}, "Bbm", 0xFF5526};
  const ScreenImage image = render_screen(state, 0.0);
  DrawList list;
  fill_rounded_rect(list, Rect{0, 0, 130, 130}, 0x111111);
  for (int row = 0; row < kScreenSize; ++row) {
    for (int col = 0; col < kScreenSize; ++col) {
      const ScreenCell &cell = image.cells[row * kScreenSize + col];
      const uint32_t colour = cell.lit != 0 ? cell.colour : 0x2A2A2A;
      list.push_back(Fill{circle_path({5.0 + col * 3.75, 5.0 + row * 3.75}, 1.4), {}, to_rgba(colour),
                          FillRule::NonZero});
    }
  }
  expect_golden(render_whole(list, 130, 130, 2.0), "screen-bbm");
}

}  // namespace
