// The fakes of the window system and the App over them that the shell's
// tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "display/a11y_tree.h"
#include "display/draw.h"
#include "music/model.h"
#include "shell/a11y_adapter.h"
#include "shell/app.h"
#include "shell/app_dispatch.h"
#include "shell/app_event_proxy.h"
#include "shell/app_events.h"
#include "shell/app_resume.h"
#include "shell/tray_menu.h"
#include "shell/window_event.h"
#include "shell/window_rules.h"
#include "shell/window_system.h"
#include "sound/audio_shared.h"
#include "support/test_support.h"

namespace app_support {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Fakes of the window system

struct FakeWindow : MainWindow {
  // Physical pixels per logical unit. Setting it does not rescale width and height; they change on
  // the next size request.
  double f = 1.0;
  double width = 0.0;  // physical
  double height = 0.0;
  std::optional<WindowPosition> position = WindowPosition{0, 0};
  bool visible = false;
  bool on_top = false;
  int presents = 0;
  DrawList shown;  // the last list presented
  int redraw_requests = 0;
  int focus_requests = 0;
  int surface_releases = 0;
  int moves = 0;
  std::vector<LogicalSize> size_requests;

  double scale_factor() const override { return f; }
  double inner_width() const override { return width; }
  double inner_height() const override { return height; }
  // Takes effect at once and sends no event: the logical size is logged, the physical one stored.
  // With f = 1.5, a request for 400 x 300 leaves 600 x 450.
  void request_inner_size(LogicalSize size) override {
    size_requests.push_back(size);
    width = size.width * f;
    height = size.height * f;
  }
  std::optional<WindowPosition> outer_position() const override { return position; }
  void set_outer_position(WindowPosition p) override { position = p; }
  void set_outer_position_logical(Point p) override {
    // The cast drops the fraction: x = 10.5 at f = 1.5 gives 15.75, stored as 15.
    position = WindowPosition{static_cast<int32_t>(p.x * f), static_cast<int32_t>(p.y * f)};
  }
  void set_visible(bool v) override { visible = v; }
  void focus() override { ++focus_requests; }
  void set_always_on_top() override { on_top = true; }
  void start_move() override { ++moves; }
  void request_redraw() override { ++redraw_requests; }
  void present(const DrawList &list, double) override {
    // A failed expectation marks the test as failed but does not stop it, so an empty list is
    // still counted and kept.
    EXPECT_FALSE(list.empty());
    ++presents;
    shown = list;
  }
  void release_surface() override { ++surface_releases; }
};

struct FakeTray : TrayIcon {
  int builds = 0;
  // The last callback holds this object's address, so a copied or moved tray would count builds on
  // the old one; create_tray_icon keeps it in place on the heap.
  TrayMenuBuilder builder{[] {}, [] {}, [](const std::string &, const std::string &, bool) {},
                          [](const std::string &, const std::string &, bool, bool) {}, [this] { ++builds; }};
  const TrayMenuBuilder &menu_builder() override { return builder; }
};

// Publishes only while a reader listens, as the real one does.
struct FakeA11yAdapter : A11yAdapter {
  bool active = true;
  std::vector<A11yTree> published;
  void update_if_active(const std::function<A11yTree()> &build) override {
    // While inactive, build is not even called, so its side effects are absent too.
    if (active) published.push_back(build());
  }
};

struct FakeShell : Shell {
  Instant clock = Instant{} + 1000s;
  std::optional<WorkArea> area = WorkArea{0, 0, 1920, 1040};
  bool light = false;
  bool tray_fails = false;
  int exits = 0;
  int servers = 0;
  std::vector<LogicalSize> windows_made;
  std::vector<std::vector<uint8_t>> icons_made;
  // Shared with the caller, so a test can still inspect the window after the caller lets go of it.
  // Another create_main_window replaces it.
  std::shared_ptr<FakeWindow> window;
  // Not owned, like adapter below: valid only while the receiver of the unique_ptr keeps the
  // object. Stays null if creation fails from the start.
  FakeTray *tray = nullptr;
  FakeA11yAdapter *adapter = nullptr;
  int adapters_made = 0;
  bool window_shown_before_adapter = false;
  int memory_given_back = 0;
  bool shown_when_memory_given_back = false;

  Instant now() override { return clock; }
  std::expected<std::shared_ptr<MainWindow>, std::string> create_main_window(LogicalSize size) override {
    windows_made.push_back(size);
    window = std::make_shared<FakeWindow>();
    // A new window has f = 1.0, so logical and physical sizes are equal here.
    window->width = size.width;
    window->height = size.height;
    return window;
  }
  std::unique_ptr<TrayIcon> create_tray_icon(std::span<const uint8_t> rgba, const std::string &tool_tip,
                                             const EventProxy &) override {
    EXPECT_EQ(tool_tip, "Quaverly");
    // Logged before the failure check, so refused attempts count as well.
    icons_made.emplace_back(rgba.begin(), rgba.end());
    if (tray_fails) return nullptr;
    auto icon = std::make_unique<FakeTray>();
    tray = icon.get();
    return icon;
  }
  bool system_uses_light_theme() override { return light; }
  double double_click_ms() override { return 500.0; }
  std::optional<WorkArea> work_area() override { return area; }
  void exit_loop() override { ++exits; }
  bool start_single_instance_server(std::function<void(std::string)>) override {
    ++servers;
    return true;
  }
  std::unique_ptr<A11yAdapter> create_a11y_adapter(MainWindow &made, const EventProxy &) override {
    EXPECT_EQ(&made, window.get());
    // Captured at the time of the call, since the window may be shown or hidden later.
    window_shown_before_adapter = window->visible;
    ++adapters_made;
    auto fake = std::make_unique<FakeA11yAdapter>();
    adapter = fake.get();
    return fake;
  }
  void give_back_memory() override {
    ++memory_given_back;
    shown_when_memory_given_back = window != nullptr && window->visible;
  }
};

// An App over the fakes, with the process clock and the pacing clock moved
// together; a stream counts as running, so showing the window never waits.
class AppTest : public testing::Test {
 protected:
  AppTest() {
    audio.handle.shared->stream_running = true;
    app.emplace(new_app_state(Model(audio.handle, dir.path()), proxy, shell));
  }

  // Both clocks move by the same span though they start apart, at 1000 s and 100000 ms:
  // advance(250ms) adds 250.0 to ms_clock. Only differences between times are comparable.
  void advance(std::chrono::nanoseconds by) {
    shell.clock += by;
    ms_clock.advance(std::chrono::duration<double, std::milli>(by).count());
  }
  double now_ms() const { return millis_since_start(); }

  App &a() { return *app; }
  Model &model() { return app->model; }
  // Needs a window already made, as by resume(); before that the pointer is null.
  FakeWindow &window() { return *shell.window; }

  // A failed ASSERT returns from this helper only; the calling test runs on.
  void resume() {
    app_resumed(a());
    ASSERT_NE(shell.window, nullptr);
  }
  void event(AppEvent e) { app_user_event(a(), std::move(e)); }
  void window_event(WindowEvent e) { app_window_event(a(), e); }
  void tray_click() { event(AppEvent{AppEvent::TrayClick{kIcon}}); }

  // Its top, 1045, lies below the default work area, which ends at 1040.
  static constexpr TrayRect kIcon{1700, 1045, 24, 24};

  test_support::TempDir dir;
  ManualClock ms_clock{100000.0};
  AudioSetup audio = create_audio();
  // Events sent through proxy are collected here and not handled; a test passes them to event()
  // for that.
  std::vector<AppEvent> posted;
  std::shared_ptr<EventLoopLink> link =
      std::make_shared<EventLoopLink>([this](AppEvent e) { posted.push_back(std::move(e)); });
  EventProxy proxy{link};
  FakeShell shell;
  // Declared last, so it is destroyed first, while the shell, proxy, audio and folder it was built
  // from still exist. Optional because the constructor body must set stream_running before
  // building it.
  std::optional<App> app;
};

}  // namespace app_support
