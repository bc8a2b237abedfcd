// The presenter against a fake surface that records what it is sent and keeps
// the pixels, so that every present can be checked both for what it sent and
// for what the window would show: a whole render of the same list.
#include "display/present.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "display/render.h"

namespace {

Fill box(double x0, double y0, double x1, double y1, uint32_t colour) {
  return Fill{rect_path(x0, y0, x1, y1), {}, to_rgba(colour), FillRule::NonZero};
}

// A window whose surface is a buffer here. Its pixels start as a pattern that
// no frame below paints, so a part that was never sent shows.
class FakeWindow {
 public:
  FakeWindow(WindowHandle handle, uint32_t width, uint32_t height) {
    target.handle = handle;
    target.owner = std::this_thread::get_id();
    target.width = width;
    target.height = height;
    target.make_surface = [this](uint32_t w, uint32_t h) -> std::unique_ptr<WindowSurface> {
      if (fail) return nullptr;
      ++made;
      return std::make_unique<Surface>(*this, w, h);
    };
  }
  // As a real window's, its surface goes before it does.
  ~FakeWindow() { release_window_surface(target.handle, target.owner); }
  FakeWindow(const FakeWindow &) = delete;
  FakeWindow &operator=(const FakeWindow &) = delete;

  // Presents and keeps only what this present sent.
  void present(const DrawList &list, double ui_scale = 1.0) {
    sent.clear();
    flushed.clear();
    present_window_frame(target, list, ui_scale);
  }

  // What a whole render of the list shows at the window's size.
  std::vector<uint8_t> expected(const DrawList &list, double ui_scale = 1.0) const {
    return render_draw_list(list, 0, 0, static_cast<uint16_t>(target.width), static_cast<uint16_t>(target.height),
                            target.scale_factor * ui_scale)
        .pixels;
  }

  DirtyRect whole() const { return {0, 0, static_cast<int32_t>(target.width), static_cast<int32_t>(target.height)}; }

  PresentTarget target;
  bool fail = false;
  int made = 0;
  int alive = 0;
  std::vector<DirtyRect> sent;
  std::vector<DirtyRect> flushed;
  std::vector<uint8_t> pixels;
  uint32_t pixels_width = 0;

 private:
  class Surface : public WindowSurface {
   public:
    Surface(FakeWindow &w, uint32_t width, uint32_t height) : w_(w) {
      ++w_.alive;
      w_.pixels.assign(static_cast<size_t>(width) * height * 4, 0x5A);
      w_.pixels_width = width;
    }
    ~Surface() override { --w_.alive; }
    void send(const uint8_t *frame, uint32_t width, uint32_t, std::span<const DirtyRect> rects) override {
      for (const DirtyRect &r : rects) {
        w_.sent.push_back(r);
        for (int32_t y = r.y; y < r.y + r.height; ++y) {
          for (int32_t x = r.x; x < r.x + r.width; ++x) {
            for (int i = 0; i < 4; ++i) {
              w_.pixels[(static_cast<size_t>(y) * w_.pixels_width + x) * 4 + i] =
                  frame[(static_cast<size_t>(y) * width + x) * 4 + i];
            }
          }
        }
      }
    }
    void flush(const DirtyRect &area) override { w_.flushed.push_back(area); }

   private:
    FakeWindow &w_;
  };
};

// A background, three boxes and a layer: enough to change one thing at a time.
DrawList scene() {
  return DrawList{box(0, 0, 1000, 1000, 0x26211F), box(11, 11, 49, 19, 0xFF5526), box(70, 40, 90, 60, 0xF9ECCF),
                  PushLayer{rect_path(0, 0, 60, 60), {}, 0.5f}, box(5, 40, 25, 55, 0xFFE42F), PopLayer{}};
}

TEST(Present, TheSameListTwiceSendsNothing) {
  FakeWindow w(1, 128, 96);
  const DrawList list = scene();
  w.present(list);
  EXPECT_EQ(w.made, 1);
  EXPECT_EQ(w.sent, std::vector{w.whole()});
  EXPECT_EQ(w.flushed, std::vector{w.whole()});
  EXPECT_EQ(w.pixels, w.expected(list));

  w.present(list);
  EXPECT_EQ(w.made, 1);
  EXPECT_TRUE(w.sent.empty());
  EXPECT_TRUE(w.flushed.empty());
}

// Frames equal to the window's leave it alone, however they were built; the
// first change after them is measured against what the window shows.
TEST(Present, EqualFramesLeaveTheWindowAndTheNextChangeRepaintsItsTiles) {
  FakeWindow w(1, 128, 96);
  DrawList list = scene();
  w.present(list);
  for (int i = 0; i < 3; ++i) {
    w.present(scene());
    EXPECT_TRUE(w.sent.empty());
    EXPECT_TRUE(w.flushed.empty());
  }
  list[2] = box(70, 40, 90, 60, 0x2A8650);  // in column 2, row 1
  w.present(list);
  EXPECT_EQ(w.sent, (std::vector<DirtyRect>{{64, 32, 32, 32}}));
  EXPECT_EQ(w.pixels, w.expected(list));
  // Back to the first list: compared with the changed one, the frame kept last.
  w.present(scene());
  EXPECT_EQ(w.sent, (std::vector<DirtyRect>{{64, 32, 32, 32}}));
  EXPECT_EQ(w.pixels, w.expected(scene()));
}

TEST(Present, AChangedCommandRepaintsTheTilesOfItsOldAndNewBounds) {
  struct Case {
    std::string name;
    double ui_scale;
    uint32_t width, height;
    Fill after;  // replaces the first box of the scene
    std::vector<DirtyRect> rects;
    DirtyRect flushed;
  };
  const std::vector<Case> cases = {
      // Bounds (10, 10, 50, 20): columns 0 and 1 of row 0.
      {"recoloured", 1.0, 128, 96, box(11, 11, 49, 19, 0x2A8650), {{0, 0, 64, 32}}, {0, 0, 64, 32}},
      // At scale 2 the same box reaches columns 0 to 3 and rows 0 and 1.
      {"recoloured at scale 2", 2.0, 256, 192, box(11, 11, 49, 19, 0x2A8650), {{0, 0, 128, 64}}, {0, 0, 128, 64}},
      // Old bounds in columns 0 and 1, new ones (100, 10, 110, 20) in column 3.
      {"moved", 1.0, 128, 96, box(101, 11, 109, 19, 0xFF5526), {{0, 0, 64, 32}, {96, 0, 32, 32}}, {0, 0, 128, 32}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindow w(2, c.width, c.height);
    DrawList list = scene();
    w.present(list, c.ui_scale);
    list[1] = c.after;
    w.present(list, c.ui_scale);
    EXPECT_EQ(w.made, 1);
    EXPECT_EQ(w.sent, c.rects);
    EXPECT_EQ(w.flushed, std::vector{c.flushed});
    EXPECT_EQ(w.pixels, w.expected(list, c.ui_scale));
  }
}

TEST(Present, ACountKindSizeOrScaleChangeRepaintsWhole) {
  struct Case {
    std::string name;
    std::function<void(DrawList &, FakeWindow &, double &)> change;
    int surfaces_made;
  };
  const std::vector<Case> cases = {
      {"appended command", [](DrawList &l, FakeWindow &, double &) { l.push_back(box(1, 1, 2, 2, 0xFFFFFF)); }, 1},
      // The count stays; a drawing command becomes a layer push.
      {"drawing command turned push",
       [](DrawList &l, FakeWindow &, double &) { l[2] = PushLayer{rect_path(0, 0, 9, 9), {}, 1.0f}; }, 1},
      {"size", [](DrawList &, FakeWindow &w, double &) { w.target.width = 120; }, 2},
      {"ui scale", [](DrawList &, FakeWindow &, double &s) { s = 1.25; }, 1},
      {"display scale", [](DrawList &, FakeWindow &w, double &) { w.target.scale_factor = 2.0; }, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindow w(3, 128, 96);
    DrawList list = scene();
    double ui_scale = 1.0;
    w.present(list, ui_scale);
    c.change(list, w, ui_scale);
    w.present(list, ui_scale);
    EXPECT_EQ(w.made, c.surfaces_made);
    EXPECT_EQ(w.sent, std::vector{w.whole()});
    EXPECT_EQ(w.flushed, std::vector{w.whole()});
    EXPECT_EQ(w.pixels, w.expected(list, ui_scale));
  }

  // A scale that is not a number never equals the last one.
  FakeWindow w(3, 64, 64);
  const DrawList list = scene();
  w.present(list, std::nan(""));
  w.present(list, std::nan(""));
  EXPECT_EQ(w.sent, std::vector{w.whole()});
}

TEST(Present, TheLastColumnAndRowAreCutAtTheWindowsEdge) {
  FakeWindow w(4, 33, 40);
  DrawList list = scene();
  list.push_back(box(34, 34, 40, 39, 0x5590EE));  // bounds (33, 33, 41, 40): column 1, row 1
  w.present(list);
  EXPECT_EQ(w.sent, std::vector{w.whole()});

  std::get<Fill>(list.back()).colour = to_rgba(0x9AD63B);
  w.present(list);
  EXPECT_EQ(w.sent, (std::vector<DirtyRect>{{32, 32, 1, 8}}));
  EXPECT_EQ(w.pixels, w.expected(list));
}

TEST(Present, RunsOfTheSameColumnsMergeDownTheRows) {
  struct Case {
    std::string name;
    std::vector<Fill> changed;  // appended to the scene, then recoloured
    std::vector<DirtyRect> rects;
  };
  const std::vector<Case> cases = {
      // Bounds (39, 9, 91, 71): columns 1 and 2 of rows 0 to 2; the bottom row is 16 high.
      {"one column pair", {box(40, 10, 90, 70, 0x000000)}, {{32, 0, 64, 80}}},
      {"different widths stay apart",
       {box(2, 2, 40, 20, 0x000000), box(2, 40, 20, 50, 0x000000)},
       {{0, 0, 64, 32}, {0, 32, 32, 32}}},
      {"two runs in a row",
       {box(2, 2, 20, 20, 0x000000), box(70, 2, 90, 20, 0x000000)},
       {{0, 0, 32, 32}, {64, 0, 32, 32}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindow w(5, 128, 80);
    DrawList list = scene();
    for (const Fill &f : c.changed) list.push_back(f);
    w.present(list);
    for (size_t i = list.size() - c.changed.size(); i < list.size(); ++i) {
      std::get<Fill>(list[i]).colour = to_rgba(0xF4B1C4);
    }
    w.present(list);
    EXPECT_EQ(w.sent, c.rects);
    EXPECT_EQ(w.pixels, w.expected(list));
  }
}

TEST(Present, AReleasedSurfaceIsMadeAgainAndSentWhole) {
  FakeWindow w(6, 96, 64);
  const DrawList list = scene();
  w.present(list);

  // Elsewhere than on the owner thread a release does nothing.
  std::thread([&] { release_window_surface(w.target.handle, w.target.owner); }).join();
  EXPECT_EQ(w.alive, 1);
  w.present(list);
  EXPECT_TRUE(w.sent.empty());

  release_window_surface(w.target.handle, w.target.owner);
  EXPECT_EQ(w.alive, 0);
  w.present(list);
  EXPECT_EQ(w.made, 2);
  EXPECT_EQ(w.sent, std::vector{w.whole()});
  EXPECT_EQ(w.flushed, std::vector{w.whole()});
  EXPECT_EQ(w.pixels, w.expected(list));

  // Every surface of the thread at once.
  FakeWindow other(11, 32, 32);
  other.present(list);
  release_window_surfaces();
  EXPECT_EQ(w.alive + other.alive, 0);
  w.present(list);
  EXPECT_EQ(w.sent, std::vector{w.whole()});
}

TEST(Present, APresentFromAnotherThreadShowsNothing) {
  FakeWindow w(7, 96, 64);
  DrawList a = scene(), b = scene();
  std::get<Fill>(b[2]).colour = to_rgba(0x2261D2);

  std::thread([&] { w.present(a); }).join();
  EXPECT_EQ(w.made, 0);
  EXPECT_TRUE(w.sent.empty());
  EXPECT_TRUE(w.flushed.empty());

  // The owner's first present, whatever another thread rendered.
  w.present(a);
  EXPECT_EQ(w.made, 1);
  EXPECT_EQ(w.sent, std::vector{w.whole()});

  // Another thread's present leaves the owner's frame as it was.
  std::thread([&] { w.present(b); }).join();
  EXPECT_TRUE(w.sent.empty());
  w.present(a);
  EXPECT_TRUE(w.sent.empty());
  w.present(b);
  EXPECT_EQ(w.sent, (std::vector<DirtyRect>{{64, 32, 32, 32}}));
  EXPECT_EQ(w.pixels, w.expected(b));
}

TEST(Present, ReflushShowsTheWholeSurfaceWithoutSending) {
  FakeWindow w(8, 96, 64);
  reflush_window_surface(w.target.handle, w.target.owner);
  EXPECT_TRUE(w.flushed.empty());

  w.present(scene());
  w.flushed.clear();
  w.sent.clear();
  std::thread([&] { reflush_window_surface(w.target.handle, w.target.owner); }).join();
  EXPECT_TRUE(w.flushed.empty());
  reflush_window_surface(w.target.handle, w.target.owner);
  EXPECT_EQ(w.flushed, std::vector{w.whole()});
  EXPECT_TRUE(w.sent.empty());
}

TEST(Present, NoAreaOrNoSurfaceShowsNothingAndTheNextPresentIsWhole) {
  FakeWindow w(9, 0, 64);
  const DrawList list = scene();
  w.present(list);
  EXPECT_EQ(w.made, 0);

  w.target.width = 96;
  w.fail = true;
  w.present(list);
  EXPECT_EQ(w.made, 0);
  EXPECT_TRUE(w.sent.empty());

  w.fail = false;
  w.present(list);
  EXPECT_EQ(w.made, 1);
  EXPECT_EQ(w.sent, std::vector{w.whole()});
  EXPECT_EQ(w.pixels, w.expected(list));
}

TEST(Present, ADecoratedWindowIsSentWholeEveryTime) {
  FakeWindow w(10, 96, 64);
  w.target.decorated = true;
  const DrawList list = scene();
  for (int i = 0; i < 2; ++i) {
    w.present(list);
    EXPECT_EQ(w.sent, std::vector{w.whole()});
    EXPECT_EQ(w.flushed, std::vector{w.whole()});
  }
  EXPECT_EQ(w.made, 1);
}

TEST(CommandStamp, KindsAndBounds) {
  const DrawList list = scene();
  const std::vector<uint8_t> kinds = {0, 0, 0, 1, 0, 2};
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(command_stamp(list[i]).kind, kinds[i]);
    EXPECT_EQ(command_stamp(list[i]).bounds, draw_command_bounds(list[i]));
  }
  EXPECT_EQ(command_stamp(GlyphRun{}).kind, 0);
  EXPECT_EQ(command_stamp(Image{}).kind, 0);
}

// Two commands that paint differently never share a hash: a field left out
// would leave stale pixels on the window.
TEST(CommandStamp, TheHashCoversEveryFieldThatChangesPixels) {
  Stroke stroke{rect_path(0, 0, 10, 10), StrokeStyle{}, {}, to_rgba(0xFF5526)};
  stroke.style.dashes = {2.0, 1.0};
  GlyphRun run;
  run.glyphs = {{3, 1.0f, 2.0f}, {4, 5.0f, 2.0f}};
  run.font.blob_id = 9;
  run.font_size = 14.0f;
  run.outline_width = kGlyphOutlineWidth;
  const auto pixels = std::vector<uint8_t>(16, 0xFF);
  const Image image{make_image(2, 2, pixels), 1.0f, 0, Rect{0, 0, 4, 4}, {}};
  const PushLayer layer{rect_path(0, 0, 10, 10), {}, 0.5f};
  const Fill fill = box(0, 0, 10, 10, 0xFF5526);

  struct Change {
    std::string name;
    DrawCommand base;
    std::function<void(DrawCommand &)> change;
  };
  auto as_stroke = [](auto f) { return [f](DrawCommand &c) { f(std::get<Stroke>(c)); }; };
  auto as_glyphs = [](auto f) { return [f](DrawCommand &c) { f(std::get<GlyphRun>(c)); }; };
  auto as_image = [](auto f) { return [f](DrawCommand &c) { f(std::get<Image>(c)); }; };
  auto as_layer = [](auto f) { return [f](DrawCommand &c) { f(std::get<PushLayer>(c)); }; };
  auto as_fill = [](auto f) { return [f](DrawCommand &c) { f(std::get<Fill>(c)); }; };
  const std::vector<Change> changes = {
      {"fill rule", fill, as_fill([](Fill &c) { c.rule = FillRule::EvenOdd; })},
      {"fill transform", fill, as_fill([](Fill &c) { c.transform.e = 1; })},
      {"fill colour", fill, as_fill([](Fill &c) { c.colour.g = 0.5f; })},
      {"fill point", fill, as_fill([](Fill &c) { std::get<LineTo>(c.path[1]).p.x = 11; })},
      {"fill element kind", fill, as_fill([](Fill &c) { c.path[1] = MoveTo{std::get<LineTo>(c.path[1]).p}; })},
      {"stroke width", stroke, as_stroke([](Stroke &c) { c.style.width = 2; })},
      {"stroke miter limit", stroke, as_stroke([](Stroke &c) { c.style.miter_limit = 10; })},
      {"stroke join", stroke, as_stroke([](Stroke &c) { c.style.join = LineJoin::Miter; })},
      {"stroke start cap", stroke, as_stroke([](Stroke &c) { c.style.start_cap = LineCap::Butt; })},
      {"stroke end cap", stroke, as_stroke([](Stroke &c) { c.style.end_cap = LineCap::Square; })},
      {"stroke dash", stroke, as_stroke([](Stroke &c) { c.style.dashes[1] = 3.0; })},
      {"stroke dash count", stroke, as_stroke([](Stroke &c) { c.style.dashes.push_back(1.0); })},
      {"stroke dash offset", stroke, as_stroke([](Stroke &c) { c.style.dash_offset = 0.5; })},
      {"stroke colour", stroke, as_stroke([](Stroke &c) { c.colour.a = 0.5f; })},
      {"stroke transform", stroke, as_stroke([](Stroke &c) { c.transform.d = 2; })},
      {"layer opacity", layer, as_layer([](PushLayer &c) { c.opacity = 0.6f; })},
      {"layer clip", layer, as_layer([](PushLayer &c) { c.clip = circle_path({5, 5}, 5); })},
      {"layer transform", layer, as_layer([](PushLayer &c) { c.transform.f = 3; })},
      {"glyph outline", run, as_glyphs([](GlyphRun &c) { c.outline_width = 0; })},
      {"glyph font", run, as_glyphs([](GlyphRun &c) { c.font.blob_id = 10; })},
      {"glyph face index", run, as_glyphs([](GlyphRun &c) { c.font.face_index = 1; })},
      {"glyph size", run, as_glyphs([](GlyphRun &c) { c.font_size = 15; })},
      {"glyph transform", run, as_glyphs([](GlyphRun &c) { c.transform.b = 0.1; })},
      {"glyph colour", run, as_glyphs([](GlyphRun &c) { c.colour.r = 0.2f; })},
      {"glyph id", run, as_glyphs([](GlyphRun &c) { c.glyphs[1].id = 5; })},
      {"glyph x", run, as_glyphs([](GlyphRun &c) { c.glyphs[1].x = 6; })},
      {"glyph y", run, as_glyphs([](GlyphRun &c) { c.glyphs[0].y = 3; })},
      {"glyph count", run, as_glyphs([](GlyphRun &c) { c.glyphs.pop_back(); })},
      // The same pixels made again are another image.
      {"image", image, as_image([&](Image &c) { c.image = make_image(2, 2, pixels); })},
      {"no image", image, as_image([](Image &c) { c.image = nullptr; })},
      {"image opacity", image, as_image([](Image &c) { c.opacity = 0.5f; })},
      {"image sampling", image, as_image([](Image &c) { c.sampling = kSamplingBilinear; })},
      {"image x0", image, as_image([](Image &c) { c.destination.x0 = 1; })},
      {"image y0", image, as_image([](Image &c) { c.destination.y0 = 1; })},
      {"image x1", image, as_image([](Image &c) { c.destination.x1 = 5; })},
      {"image y1", image, as_image([](Image &c) { c.destination.y1 = 5; })},
      {"image transform", image, as_image([](Image &c) { c.transform.a = 2; })},
  };
  for (const Change &c : changes) {
    SCOPED_TRACE(c.name);
    DrawCommand changed = c.base;
    EXPECT_EQ(command_stamp(changed).hash, command_stamp(c.base).hash);  // a copy paints alike
    c.change(changed);
    EXPECT_NE(command_stamp(changed).hash, command_stamp(c.base).hash);
  }
  EXPECT_NE(command_stamp(PopLayer{}).hash, command_stamp(Fill{}).hash);
}

}  // namespace

namespace {

// Hashes recorded from a byte-at-a-time SipHash-1-3 feed of each command's
// fields: the one-byte tags leave the later words at every alignment, and a
// faster feed must give the same hashes, or a window would repaint whole after
// an upgrade and, worse, two builds would disagree on what changed.
TEST(CommandStamp, TheHashIsSipHashOfTheFieldsInOrder) {
  Stroke stroke{circle_path({3.5, 4.25}, 2.0), StrokeStyle{}, scale(2.0), to_rgba(0xFF5526, 0.5f)};
  stroke.style.dashes = {2.0, 1.0, 0.5};
  GlyphRun run;
  run.glyphs = {{3, 1.0f, 2.0f}, {4, 5.5f, 2.0f}, {70000, -1.0f, 9.0f}};
  run.font.blob_id = 0x0123456789ABCDEF;
  run.font.face_index = 2;
  run.font_size = 14.0f;
  run.outline_width = kGlyphOutlineWidth;
  run.transform = translate(10, 20);
  Image image{nullptr, 0.75f, kSamplingBilinear, Rect{0, 1, 4, 5}, rotate(0.5)};
  Path every_kind{MoveTo{{0, 0}}, LineTo{{1, 2}}, QuadTo{{3, 4}, {5, 6}}, CurveTo{{7, 8}, {9, 10}, {11, 12}},
                  ClosePath{}};
  struct Known {
    const char *name;
    DrawCommand command;
    uint64_t hash;
  };
  const std::vector<Known> table = {
      {"fill", Fill{every_kind, translate(1, 2), to_rgba(0x3FA7FF), FillRule::EvenOdd}, 0x47bad15c22d9ef27},
      {"stroke", stroke, 0xc09963a64aa662d6},
      {"layer", PushLayer{every_kind, scale(3.0), 0.25f}, 0xa1ad1c45902f0039},
      {"pop", PopLayer{}, 0xe42ac84d0dce8937},
      {"glyphs", run, 0xb8833d80b9d298a1},
      {"image", image, 0x654bc35374580265},
      {"empty fill", Fill{}, 0x92e2f54798bc0b67},
  };
  for (const Known &k : table) {
    EXPECT_EQ(command_stamp(k.command).hash, k.hash) << k.name;
  }
}

}  // namespace
