/*
 * Covers the window's life between show and hide, and the size and place it takes in each layout.
 * Showing scales the face to the work area, positions the window and draws at once, while hiding
 * releases the surface and then gives memory back. A layout switch is spread over several redraws,
 * so these tests move the clock and redraw in turn to see the steps between. The numbers rest on a
 * 1920 wide screen whose usable height ends at 1040.
 */
#include "shell/app_main_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "display/draw.h"
#include "music/settings.h"
#include "shell/app_events.h"
#include "shell/keys.h"
#include "shell/window_event.h"
#include "shell/window_rules.h"
#include "support/app_support.h"

namespace {

using namespace app_support;

TEST_F(AppTest, EveryHideDropsTheFrameAndGivesMemoryBackAndTheNextShowDrawsAfresh) {
  resume();
  // The three ways to hide: the tray icon, losing the focus and Escape. All must go through the
  // same clean-up, so each has to raise both counters by exactly one.
  const std::function<void()> hides[] = {
      [this] { tray_click(); },
      [this] { window_event(WindowEvent{WindowEvent::FocusLost{}}); },
      [this] { window_event(WindowEvent{WindowEvent::Key{KeyEvent{PhysicalKey::Escape, std::nullopt, true, false}}}); },
  };
  int hidden = 0;
  for (const std::function<void()> &hide : hides) {
    advance(1s);  // past the 400 ms after a focus-loss hide
    tray_click();
    ASSERT_TRUE(window().visible);
    EXPECT_EQ(shell.memory_given_back, hidden) << "a show keeps what it drew with";
    const int presents = window().presents;
    hide();
    ++hidden;
    ASSERT_FALSE(window().visible);
    EXPECT_EQ(window().surface_releases, hidden);
    EXPECT_EQ(shell.memory_given_back, hidden);
    EXPECT_FALSE(shell.shown_when_memory_given_back) << "given back once the window is gone";
    EXPECT_GE(window().presents, presents);
  }
  // The show after a hide presents a frame of its own, at once.
  advance(1s);
  const int presents = window().presents;
  tray_click();
  EXPECT_EQ(window().presents, presents + 1);
}

TEST_F(AppTest, SmallWorkAreasScaleTheFace) {
  resume();
  // Set before the show, so the window comes up already scaled. Both sides shrink by the same
  // factor: 684 x 0.75 = 513.
  shell.area = WorkArea{0, 0, 1366, 728};
  tray_click();
  EXPECT_EQ(a().ui_scale, 0.75);
  EXPECT_EQ(window().width, 246.0);  // 328 x 0.75
  EXPECT_EQ(window().height, 513.0);
}

TEST_F(AppTest, WideLayoutFromTheMenuSavesAndGrowsFromTheTopLeftCorner) {
  resume();
  event(AppEvent{AppEvent::Message{"open"}});
  // A copy, because it is compared with the window's position again once the switch is over.
  const WindowPosition corner = *window().position;
  event(AppEvent{AppEvent::MenuItem{"wide"}});
  EXPECT_TRUE(model().saved.wide);
  // Read back from disk, since the flag in the model alone would not prove that the choice was
  // saved.
  std::ifstream in(dir.path() / "settings.json");
  EXPECT_TRUE(parse_settings(std::string(std::istreambuf_iterator<char>(in), {})).wide);
  EXPECT_EQ(a().restore_position, (Point{static_cast<double>(corner.x), static_cast<double>(corner.y)}));

  // The size moves between the layouts for 280 ms and then stays.
  advance(140ms);
  redraw(a());
  EXPECT_GT(window().width, 328.0);
  EXPECT_LT(window().width, 548.0);
  // 281 ms in all, just past the end, so this redraw must land on the exact final size.
  advance(141ms);
  redraw(a());
  EXPECT_EQ(window().width, 548.0);
  EXPECT_EQ(window().height, 320.0);
  EXPECT_EQ(window().position, corner);
  const size_t requests = window().size_requests.size();
  redraw(a());
  EXPECT_EQ(window().size_requests.size(), requests) << "a window of the right size is not resized";

  event(AppEvent{AppEvent::MenuItem{"wide"}});
  EXPECT_EQ(window().size_requests.size(), requests) << "choosing it again changes nothing";
}

TEST_F(AppTest, ALayoutSwitchNearAnEdgeMovesTheWindowBackOntoTheScreen) {
  resume();
  tray_click();
  ASSERT_EQ(window().position, (WindowPosition{1548, 344}));
  event(AppEvent{AppEvent::MenuItem{"wide"}});
  // Eight steps of 40 ms make 320 ms, enough to outlast the 280 ms switch. The edge is checked at
  // every step because a correction at the end alone would let the window stick out on the way.
  for (int i = 0; i < 8; ++i) {
    advance(40ms);
    redraw(a());
    EXPECT_LE(window().position->x + window().width, 1920.0) << "growing, it keeps to the screen";
  }
  EXPECT_EQ(window().width, 548.0);
  // 1920 - 548 = 1372, flush with the right edge; the height on the screen is not touched.
  EXPECT_EQ(window().position, (WindowPosition{1372, 344})) << "moved left as far as it had to";

  // Wide, shown from the tray, it sits at the bottom; tall there it would
  // run off the bottom.
  tray_click();
  // One click hides and the next shows. No time needs to pass between them, because only a hide
  // through focus loss blocks the following click.
  tray_click();
  ASSERT_EQ(window().position, (WindowPosition{1364, 708}));
  event(AppEvent{AppEvent::MenuItem{"tall"}});
  for (int i = 0; i < 8; ++i) {
    advance(40ms);
    redraw(a());
    EXPECT_LE(window().position->y + window().height, 1040.0);
  }
  EXPECT_EQ(window().height, 684.0);
  // 1040 - 684 = 356, flush with the bottom; this time the horizontal place is kept.
  EXPECT_EQ(window().position, (WindowPosition{1364, 356})) << "moved up as far as it had to";
}

TEST_F(AppTest, LayoutSwitchWhileHiddenOnlyChangesTheSetting) {
  // With no window there is no corner to remember, so only the setting changes.
  set_layout(a(), true);  // before the window exists
  EXPECT_TRUE(model().saved.wide);
  EXPECT_FALSE(a().restore_position.has_value());
  resume();
  event(AppEvent{AppEvent::MenuItem{"tall"}});
  EXPECT_FALSE(model().saved.wide);
  EXPECT_EQ(window().presents, 0);
}

TEST_F(AppTest, EveryPinToggleRaisesTheWindowAndBuildsAFreshSurface) {
  toggle_pin(a());  // no window: nothing
  resume();
  tray_click();
  const int presents = window().presents;
  // toggle_pin() does not flip the flag; it applies the value already set in the model, so the
  // test sets it first.
  model().pinned = true;
  toggle_pin(a());
  model().pinned = false;
  toggle_pin(a());
  EXPECT_TRUE(window().on_top);
  // One release and one new frame for each toggle, whether the pin goes on or off.
  EXPECT_EQ(window().surface_releases, 2);
  EXPECT_EQ(window().presents, presents + 2);
}

}  // namespace
