/*
 * Drives the About window through the app's event and pacing entry points, with a fake window that
 * counts what is asked of it. The fixture installs callbacks that record requested sizes and
 * opened URLs, and keeps just a weak pointer to the window, so the live count shows when the app
 * lets go of it. Tests send events with about_window_event, move the clock with advance, then call
 * app_about_to_wait to run the paced frames. Results are read from the fake's counters and from
 * a().about.
 */
#include "shell/about_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/version.h"
#include "display/about_view.h"
#include "display/draw.h"
#include "shell/about_shell.h"
#include "shell/app.h"
#include "shell/app_events.h"
#include "shell/app_pacing.h"
#include "shell/keys.h"
#include "shell/window_event.h"
#include "shell/window_rules.h"
#include "shell/window_system.h"
#include "support/app_support.h"

namespace {

using namespace app_support;

struct FakeAboutWindow : AboutShellWindow {
  // The counter belongs to the fixture and is held by reference, so it can still be read once the
  // window is gone.
  explicit FakeAboutWindow(int &alive) : alive(alive) { ++alive; }
  ~FakeAboutWindow() override { --alive; }

  double scale_factor() const override { return f; }
  void set_visible(bool v) override { visible = v; }
  void focus() override { ++focus_requests; }
  void present(const DrawList &list) override {
    EXPECT_FALSE(list.empty());
    ++presents;
  }
  void release_surface() override {
    // Checked at the moment of the call, which pins the order: the hide must come before the
    // release, whatever the final state looks like.
    EXPECT_FALSE(visible) << "released while shown";
    ++surface_releases;
  }

  int &alive;
  double f = 1.0;
  bool visible = false;
  int focus_requests = 0;
  int presents = 0;
  int surface_releases = 0;
};

class AboutWindowTest : public AppTest {
 protected:
  AboutWindowTest() {
    a().about_shell = AboutShell{
        .create_window = [this](LogicalSize size) -> std::shared_ptr<AboutShellWindow> {
          // Recorded before the failure check, so a failed attempt still counts as a request.
          sizes.push_back(size);
          if (creation_fails) return nullptr;
          auto w = std::make_shared<FakeAboutWindow>(alive);
          // A strong pointer here would keep the window alive after a close and the live count
          // would never drop to 0.
          made = w;
          return w;
        },
        .open_url = [this](const std::string &url) { opened.push_back(url); },
    };
    resume();
  }

  void about() { event(AppEvent{AppEvent::MenuItem{"about"}}); }
  void about_event(WindowEvent e) { about_window_event(a(), e); }
  // The locked pointer is a temporary, so the reference is good just as long as something else
  // owns the window. Don't call this after a close or a failed creation, when lock() gives null.
  FakeAboutWindow &about_window() { return *made.lock(); }

  std::vector<LogicalSize> sizes;
  std::vector<std::string> opened;
  std::weak_ptr<FakeAboutWindow> made;
  int alive = 0;
  bool creation_fails = false;
};

TEST_F(AboutWindowTest, AboutTwiceMakesOneWindowAndRestartsTheFaceAndBringsItForward) {
  about();
  ASSERT_EQ(sizes.size(), 1u);
  // The width is fixed, while the height follows the text and is rounded to the nearest whole
  // unit, so 210.4 would give 210 and 210.5 would give 211.
  EXPECT_EQ(sizes[0], (LogicalSize{280, static_cast<int32_t>(std::lround(about_window_height(app_text(a()))))}));
  FakeAboutWindow &w = about_window();
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(w.presents, 1);
  EXPECT_EQ(w.focus_requests, 1);
  EXPECT_EQ(a().about.opened_ms, now_ms());
  EXPECT_GT(a().about.link_rect.x1, a().about.link_rect.x0) << "the first frame tells where the link is";

  // Moving the clock makes the restart visible: a stamp left from the first opening would now be 5
  // s behind now_ms().
  advance(5s);
  about();
  EXPECT_EQ(sizes.size(), 1u);
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(w.presents, 2);
  EXPECT_EQ(w.focus_requests, 2);
  EXPECT_EQ(a().about.opened_ms, now_ms());
  // Nothing of the main window changes.
  EXPECT_FALSE(window().visible);
  EXPECT_FALSE(model().window_visible);
}

TEST_F(AboutWindowTest, ClosingHidesReleasesAndDestroysItAndTheNextAboutMakesANewOneOfTheSameSize) {
  about();
  FakeAboutWindow &w = about_window();
  // At scale 2 the physical point 200,300 becomes 100,150. Being nonzero, it also lets the end of
  // the test see that the pointer was reset.
  w.f = 2.0;
  about_event(WindowEvent{WindowEvent::CursorMoved{200, 300}});
  EXPECT_EQ(a().about.pointer, (Point{100, 150}));

  // The window is destroyed here, so w dangles from this point and must not be used again.
  about_event(WindowEvent{WindowEvent::CloseRequested{}});
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(a().about.window, nullptr);
  // What arrives for a closed window is ignored.
  for (const WindowEvent &e : {WindowEvent{WindowEvent::RedrawRequested{}}, WindowEvent{WindowEvent::CloseRequested{}},
                               WindowEvent{WindowEvent::MouseButton{PointerButton::Left, true}}}) {
    about_event(e);
  }
  advance(1s);
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{}) << "a closed About window wakes nothing";

  about();
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[1], sizes[0]);
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(about_window().presents, 1);
  EXPECT_EQ(a().about.pointer, (Point{})) << "a new window starts afresh";
}

TEST_F(AboutWindowTest, ReleaseComesAfterTheHideOnClose) {
  about();
  // This extra owner keeps the fake alive through the close so that its final state can be read.
  std::shared_ptr<FakeAboutWindow> kept = made.lock();
  about_event(WindowEvent{WindowEvent::CloseRequested{}});
  EXPECT_FALSE(kept->visible);
  EXPECT_EQ(kept->surface_releases, 1);
}

TEST_F(AboutWindowTest, OnlyALeftPressWithinTwoPixelsOfTheLinkOpensTheMakersPage) {
  about();
  // Copied, so that a later frame cannot shift the bounds under the cases. The scale is 1.0 here,
  // so cursor positions equal logical ones.
  const Rect r = a().about.link_rect;
  const double mid_x = (r.x0 + r.x1) / 2;
  const double mid_y = (r.y0 + r.y1) / 2;
  // The hit area is half-open on both axes, from x0 - 2 up to but not including x1 + 2. For a link
  // spanning 100 to 180, 98 and 181.99 open the page, while 97.99 and 182 do not.
  const struct {
    double x, y;
    PointerButton button;
    bool pressed;
    bool opens;
  } cases[] = {
      {mid_x, mid_y, PointerButton::Left, true, true},
      {r.x0 - 1.5, mid_y, PointerButton::Left, true, true},
      {r.x0 - 2.0, mid_y, PointerButton::Left, true, true},  // lower bounds hold
      {r.x0 - 2.01, mid_y, PointerButton::Left, true, false},
      {r.x1 + 1.99, mid_y, PointerButton::Left, true, true},
      {r.x1 + 2.0, mid_y, PointerButton::Left, true, false},  // upper bounds do not
      {mid_x, r.y0 - 2.0, PointerButton::Left, true, true},
      {mid_x, r.y1 + 2.0, PointerButton::Left, true, false},
      {mid_x, r.y1 + 1.99, PointerButton::Left, true, true},
      {mid_x, mid_y, PointerButton::Right, true, false},
      {mid_x, mid_y, PointerButton::Other, true, false},
      {mid_x, mid_y, PointerButton::Left, false, false},  // a release
      {10, 10, PointerButton::Left, true, false},
  };
  for (const auto &c : cases) {
    opened.clear();
    // A button event carries no position; the press is tested against the last move, so the move
    // has to come first.
    about_event(WindowEvent{WindowEvent::CursorMoved{c.x, c.y}});
    about_event(WindowEvent{WindowEvent::MouseButton{c.button, c.pressed}});
    const std::vector<std::string> expected =
        c.opens ? std::vector<std::string>{"https://" + std::string(kMakerWebAddress)} : std::vector<std::string>{};
    EXPECT_EQ(opened, expected) << c.x << "," << c.y << " button " << static_cast<int>(c.button);
  }
  // The main window's pointer is its own.
  EXPECT_EQ(a().pointer, (Point{}));
}

TEST_F(AboutWindowTest, PointerPositionsAreDividedByTheAboutWindowsScaleFactor) {
  about();
  // Set after the window was made, so a factor remembered from creation would give the wrong
  // position.
  about_window().f = 2.0;
  const Rect r = a().about.link_rect;
  // In physical pixels, the link's middle; its logical position is on the
  // far side of the window.
  about_event(WindowEvent{WindowEvent::CursorMoved{r.x0 + r.x1, r.y0 + r.y1}});
  about_event(WindowEvent{WindowEvent::MouseButton{PointerButton::Left, true}});
  EXPECT_EQ(opened.size(), 1u);
}

TEST_F(AboutWindowTest, AWindowThatCannotBeMadeShowsNothing) {
  creation_fails = true;
  about();
  EXPECT_EQ(sizes.size(), 1u);
  EXPECT_EQ(a().about.window, nullptr);
  about_event(WindowEvent{WindowEvent::MouseButton{PointerButton::Left, true}});
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{});
  // A failure must not stick: the next request tries again and gets a window.
  creation_fails = false;
  about();
  EXPECT_EQ(alive, 1);
}

TEST_F(AboutWindowTest, OpenItIsRedrawnEvery33333000NsAndTheLoopWakesForIt) {
  about();
  FakeAboutWindow &w = about_window();
  app_about_to_wait(a());  // the first paced frame
  const Instant frame = a().about_frame_at;
  EXPECT_EQ(frame, shell.clock);
  // A baseline, because opening the window has already presented a frame.
  const int drawn = w.presents;

  advance(20ms);
  // Hidden main window, clean model: only the About window's frame wakes it.
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{frame + 33'333'000ns});
  // With the 20 ms before, 33,332,999 ns have passed, one short of the interval, so nothing may be
  // drawn yet.
  advance(13'332'999ns);
  app_about_to_wait(a());
  EXPECT_EQ(w.presents, drawn);
  advance(1ns);
  // The next wake is counted from the moment of this draw.
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{shell.clock + 33'333'000ns});
  EXPECT_EQ(w.presents, drawn + 1);
  EXPECT_EQ(window().presents, 0) << "the hidden main window draws nothing";

  // A stamp ahead of the clock is not elapsed.
  a().about_frame_at = shell.clock + 1s;
  app_about_to_wait(a());
  EXPECT_EQ(w.presents, drawn + 1);
}

TEST_F(AboutWindowTest, WithTheMainWindowShownTheEarlierFrameSetsTheWake) {
  tray_click();
  ASSERT_TRUE(window().visible);
  advance(3s);
  about();
  app_about_to_wait(a());  // both windows draw now
  EXPECT_EQ(a().about_frame_at, shell.clock);
  EXPECT_EQ(a().last_frame_at, shell.clock);
  advance(10ms);
  // The stamp is now 15 ms old, so the frame is due in 18.333 ms, while the main window's stamp is
  // 10 ms old.
  a().about_frame_at -= 5ms;  // the About window's frame falls due first
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{a().about_frame_at + 33'333'000ns});
}

TEST_F(AboutWindowTest, RedrawsTellTheLinkAndOtherEventsAreIgnored) {
  about();
  FakeAboutWindow &w = about_window();
  // Emptied so that a filled rectangle afterwards can come just from the redraw.
  a().about.link_rect = {};
  about_event(WindowEvent{WindowEvent::RedrawRequested{}});
  EXPECT_EQ(w.presents, 2);
  EXPECT_GT(a().about.link_rect.x1, 0.0);
  for (const WindowEvent &e : {WindowEvent{WindowEvent::FocusGained{}}, WindowEvent{WindowEvent::FocusLost{}},
                               WindowEvent{WindowEvent::Wheel{1.0, false}}, WindowEvent{WindowEvent::Other{}},
                               WindowEvent{WindowEvent::ModifiersChanged{kModShift}}}) {
    about_event(e);
  }
  EXPECT_EQ(w.presents, 2);
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(alive, 1);
  // Shift reported to the About window must not leak into the modifiers the app keeps.
  EXPECT_EQ(a().modifiers, 0u);
}

}  // namespace
