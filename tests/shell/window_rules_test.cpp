/*
 * Checks the window arithmetic with tables of inputs and exact results: the UI scale chosen for a
 * work area, the size and position a window is shown with, the size requested while it is open,
 * and the shift that keeps it on the screen. The functions depend only on their arguments, so no
 * window or display is needed. Many rows feed NaN, infinity or huge values, which must end in a
 * defined result. The last test covers the pause during which a tray click does not reopen the
 * window.
 */
#include "shell/window_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "sound/audio_shared.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int32_t kMaxI32 = std::numeric_limits<int32_t>::max();
constexpr int32_t kMinI32 = std::numeric_limits<int32_t>::min();

// A WorkArea holds the edges left, top, right and bottom, not a width and height; with the top at
// 0 the bottom edge equals the height.
WorkArea area_of_height(double height) { return {0.0, 0.0, 1920.0, height}; }

struct ScaleCase {
  const char *what;
  double scale_factor;
  WorkArea area;
  double expected;
};

TEST(UiScale, FollowsTheWorkAreaInSixteenthsOfThePhysicalScale) {
  // The sixteenths apply to the UI scale times the scale factor: at 1.25 the result 0.9 stands for
  // 1.125, or 18/16. The lower bound is rounded up so that the result does not drop below it: 0.72
  // x 16 = 11.52 becomes 12/16 = 0.75. The area {500, 300, 600, 1028} is 728 high and matches the
  // plain 728 row. A scale factor or area that cannot be used gives 1.0.
  const ScaleCase cases[] = {
      {"tall face fits", 1.0, area_of_height(1040), 1.0},
      {"rounded down to a sixteenth", 1.0, area_of_height(728), 0.75},
      {"lower bound 0.72 rounded up", 1.0, area_of_height(600), 0.75},
      {"fifteen sixteenths", 1.0, area_of_height(860), 0.9375},
      {"scale factor 1.25", 1.25, area_of_height(1040), 0.9},
      {"only the height counts", 1.0, {500, 300, 600, 1028}, 0.75},
      {"tiny work area stays at the lower bound", 2.0, area_of_height(10), 0.75},
      {"zero scale factor", 0.0, area_of_height(600), 1.0},
      {"negative scale factor", -1.0, area_of_height(600), 1.0},
      {"NaN scale factor", kNaN, area_of_height(600), 1.0},
      {"infinite scale factor", kInf, area_of_height(600), 1.0},
      {"empty work area", 1.0, area_of_height(0), 1.0},
      {"upside-down work area", 1.0, {0, 600, 1920, 0}, 1.0},
      {"NaN work area", 1.0, {0, kNaN, 1920, 600}, 1.0},
      {"infinite work area", 1.0, area_of_height(kInf), 1.0},
  };
  for (const ScaleCase &c : cases) {
    EXPECT_DOUBLE_EQ(choose_ui_scale(c.scale_factor, c.area), c.expected) << c.what;
  }
}

TEST(UiScale, ShowSizeIsTheLayoutScaled) {
  EXPECT_EQ(show_size(Layout::Tall, 1.0), (LogicalSize{328, 684}));
  EXPECT_EQ(show_size(Layout::Wide, 1.0), (LogicalSize{548, 320}));
  // 246.0 and 513.0 exactly; 0.9 gives 295.2 and 615.6.
  EXPECT_EQ(show_size(Layout::Tall, 0.75), (LogicalSize{246, 513}));
  EXPECT_EQ(show_size(Layout::Tall, 0.9), (LogicalSize{295, 616}));
  // NaN ends up as 0 and a product beyond the int32 range stops at its limit, so neither reaches
  // an undefined conversion.
  EXPECT_EQ(show_size(Layout::Tall, kNaN), (LogicalSize{0, 0}));
  EXPECT_EQ(show_size(Layout::Wide, 1e300), (LogicalSize{kMaxI32, kMaxI32}));
}

// The area, the tray rectangle and the expected position are in physical pixels; the window's size
// in them is the layout's size times both scales.
struct PlaceCase {
  const char *what;
  Layout layout;
  double ui_scale;
  double scale_factor;
  WorkArea area;
  std::optional<TrayRect> tray;
  WindowPosition expected;
};

TEST(WindowPlacement, ByTaskbarSideAndInsideTheWorkArea) {
  const WorkArea full{};  // 0, 0, 1920, 1040
  // Without an icon the window is centred, 12 pixels above the bottom: (1920 - 328) / 2 = 796 and
  // 1040 - 684 - 12 = 344. With an icon it is centred on that: 1700 + 12 - 164 = 1548. Near the
  // right end this would give 1738, so it is held at 1920 - 328 - 8 = 1584. Both distances grow
  // with the scale factor: at 2, y is 2080 - 1026 - 24 = 1030.
  const PlaceCase cases[] = {
      {"centred above the bottom", Layout::Tall, 1.0, 1.0, full, std::nullopt, {796, 344}},
      {"wide layout", Layout::Wide, 1.0, 1.0, full, std::nullopt, {686, 708}},
      {"bottom taskbar: centred on the icon", Layout::Tall, 1.0, 1.0, full,
       TrayRect{1700, 1045, 24, 24}, {1548, 344}},
      {"icon near the right end: kept 8 px inside", Layout::Tall, 1.0, 1.0, full,
       TrayRect{1890, 1045, 24, 24}, {1584, 344}},
      {"top taskbar", Layout::Tall, 1.0, 1.0, {0, 40, 1920, 1080}, TrayRect{1700, 4, 24, 24},
       {1548, 52}},
      {"right taskbar", Layout::Wide, 1.0, 1.0, {0, 0, 1880, 1080}, TrayRect{1890, 900, 24, 24},
       {1320, 752}},
      {"left taskbar", Layout::Wide, 1.0, 1.0, {40, 0, 1920, 1080}, TrayRect{8, 500, 24, 24},
       {52, 352}},
      {"left taskbar near the top: kept 8 px inside", Layout::Wide, 1.0, 1.0, {40, 0, 1920, 1080},
       TrayRect{8, 20, 24, 24}, {52, 8}},
      {"scale factor 2: 12 logical pixels above the bottom", Layout::Tall, 0.75, 2.0, {0, 0, 3840, 2080},
       std::nullopt, {1674, 1030}},
      {"halves round away from zero", Layout::Tall, 1.0, 1.0, {0, 0, 1921, 1040}, std::nullopt,
       {797, 344}},
      {"work area smaller than the window: left and top margins", Layout::Tall, 1.0, 1.5,
       {100, 50, 400, 500}, std::nullopt, {112, 62}},
      {"NaN scale factor gives 0", Layout::Tall, 1.0, kNaN, full, std::nullopt, {0, 0}},
      {"NaN tray rectangle gives 0 on its axis", Layout::Tall, 1.0, 1.0, full,
       TrayRect{kNaN, 1045, 24, 24}, {0, 344}},
      {"saturated", Layout::Tall, 1.0, 1.0, {1e12, 1e12, 3e12, 3e12}, std::nullopt,
       {kMaxI32, kMaxI32}},
      {"saturated below", Layout::Tall, 1.0, 1.0, {-3e12, -3e12, -1e12, -1e12}, std::nullopt,
       {kMinI32, kMinI32}},
  };
  for (const PlaceCase &c : cases) {
    EXPECT_EQ(show_position(c.layout, c.ui_scale, c.scale_factor, c.area, c.tray), c.expected) << c.what;
  }
}

TEST(WindowFit, RequestsTheScaledGeometryOnlyWhenAQuarterPixelAway) {
  const LayoutGeometry tall = layout_geometry(Layout::Tall, std::nullopt, 0.0, 0.0);
  // At 0.9 the tall face is 295.2 x 615.6, requested as 295 x 616.
  EXPECT_EQ(fit_size(tall, 0.9, 1.0, 328, 684), (LogicalSize{295, 616}));
  // The current size is compared with the rounded request, not with 295.2 x 615.6: 616 is 0.4 away
  // from 615.6, so a window that already has the requested size would otherwise be asked to change
  // again.
  EXPECT_EQ(fit_size(tall, 0.9, 1.0, 295, 616), std::nullopt);
  EXPECT_EQ(fit_size(tall, 0.9, 2.0, 590.4, 1231.6), std::nullopt) << "within a quarter, physical / f";
  EXPECT_EQ(fit_size(tall, 0.9, 2.0, 590, 1232.5), (LogicalSize{295, 616})) << "a quarter is away";
  EXPECT_EQ(fit_size(tall, 1.0, kNaN, 328, 684), (LogicalSize{328, 684})) << "NaN counts as away";
  EXPECT_EQ(fit_size(tall, 1.0, 0.0, 328, 684), (LogicalSize{328, 684}));

  // Mid-switch the geometry lies between the layouts, and so does the request.
  const LayoutGeometry between = layout_geometry(Layout::Wide, Layout::Tall, 1000.0, 1100.0);
  const std::optional<LogicalSize> size = fit_size(between, 1.0, 1.0, 328, 684);
  ASSERT_TRUE(size);
  // Only the bounds are checked, so the test does not depend on how the transition runs between
  // the two layouts.
  EXPECT_GT(size->width, 328);
  EXPECT_LT(size->width, 548);
  EXPECT_LT(size->height, 684);
  EXPECT_GT(size->height, 320);

  const LayoutGeometry huge{1e300, kNaN, 0, 0, 0, 0, 0, Layout::Tall};
  EXPECT_EQ(fit_size(huge, 1.0, 1.0, 0, 0), (LogicalSize{kMaxI32, 0}));
}

TEST(InsideWorkArea, MovesTheLeastDistanceThatKeepsTheWindowOnTheScreen) {
  const WorkArea full{0, 0, 1920, 1040};
  // Unlike first placement, no margin is kept here: a window touching the edge stays. At x = 1584
  // a 548 wide window would end at 2132, so it moves back to 1920 - 548 = 1372. When the window is
  // larger than the area, both edges cannot be met and the left and top ones win.
  const struct {
    const char *what;
    Point top_left;
    double width, height;
    WorkArea area;
    Point expected;
  } cases[] = {
      {"inside: stays", {100, 200}, 548, 320, full, {100, 200}},
      {"touching the edges: stays", {1372, 720}, 548, 320, full, {1372, 720}},
      {"tall to wide by the tray: back from the right edge", {1584, 344}, 548, 320, full, {1372, 344}},
      {"wide to tall at the bottom: up from the bottom edge", {686, 708}, 328, 684, full, {686, 356}},
      {"off both right and bottom", {1800, 1000}, 548, 320, full, {1372, 720}},
      {"off the left and top", {-30, -5}, 328, 684, full, {0, 0}},
      {"a work area beside a left and under a top taskbar", {10, 20}, 328, 684, {40, 30, 1920, 1080}, {40, 30}},
      {"larger than the work area: its left and top edges", {500, 500}, 548, 684, {100, 50, 400, 500},
       {100, 50}},
      {"fractional logical units", {1500.5, 0.25}, 547.5, 320, full, {1372.5, 0.25}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(inside_work_area(c.top_left, c.width, c.height, c.area), c.expected) << c.what;
  }
}

TEST(TrayClickGuard, ReopensOnlyMoreThan400MsAfterAFocusLossHide) {
  // The first argument is the time of the click, the second the time of the last hide on focus
  // loss. A click on the icon can itself take the focus and hide the window; without the guard
  // that same click would show it again.
  EXPECT_FALSE(tray_click_may_show(10000.0, 9800.0));
  EXPECT_FALSE(tray_click_may_show(10400.0, 10000.0)) << "exactly 400 ms still guarded";
  EXPECT_TRUE(tray_click_may_show(10400.5, 10000.0));
  // Even a click at time 0 must pass, which a hide time of 0 would not allow, as the difference
  // would not exceed 400.
  EXPECT_TRUE(tray_click_may_show(0.0, kNeverMs)) << "never hidden on focus loss";
}

}  // namespace
