#include "app.h"
#include "face.h"
#include "midi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "about_view.h"
#include "audio.h"
#include "model.h"
#include "record_state.h"
#include "settings.h"
#include "synth.h"
#include "take_event.h"
#include "take_playback.h"
#include "takes.h"
#include "test_support.h"
#include "version.h"

namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Fakes of the window system

struct FakeWindow : MainWindow {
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
  void request_inner_size(LogicalSize size) override {
    size_requests.push_back(size);
    width = size.width * f;
    height = size.height * f;
  }
  std::optional<WindowPosition> outer_position() const override { return position; }
  void set_outer_position(WindowPosition p) override { position = p; }
  void set_outer_position_logical(Point p) override {
    position = WindowPosition{static_cast<int32_t>(p.x * f), static_cast<int32_t>(p.y * f)};
  }
  void set_visible(bool v) override { visible = v; }
  void focus() override { ++focus_requests; }
  void set_always_on_top() override { on_top = true; }
  void start_move() override { ++moves; }
  void request_redraw() override { ++redraw_requests; }
  void present(const DrawList &list, double) override {
    EXPECT_FALSE(list.empty());
    ++presents;
    shown = list;
  }
  void release_surface() override { ++surface_releases; }
};

struct FakeTray : TrayIcon {
  int builds = 0;
  TrayMenuBuilder builder{[] {}, [] {}, [](const std::string &, const std::string &, bool) {},
                          [](const std::string &, const std::string &, bool, bool) {}, [this] { ++builds; }};
  const TrayMenuBuilder &menu_builder() override { return builder; }
};

// Publishes only while a reader listens, as the real one does.
struct FakeA11yAdapter : A11yAdapter {
  bool active = true;
  std::vector<A11yTree> published;
  void update_if_active(const std::function<A11yTree()> &build) override {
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
  std::shared_ptr<FakeWindow> window;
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
    window->width = size.width;
    window->height = size.height;
    return window;
  }
  std::unique_ptr<TrayIcon> create_tray_icon(std::span<const uint8_t> rgba, const std::string &tool_tip,
                                             const EventProxy &) override {
    EXPECT_EQ(tool_tip, "Quaverly");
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

  void advance(std::chrono::nanoseconds by) {
    shell.clock += by;
    ms_clock.advance(std::chrono::duration<double, std::milli>(by).count());
  }
  double now_ms() const { return millis_since_start(); }

  App &a() { return *app; }
  Model &model() { return app->model; }
  FakeWindow &window() { return *shell.window; }

  void resume() {
    app_resumed(a());
    ASSERT_NE(shell.window, nullptr);
  }
  void event(AppEvent e) { app_user_event(a(), std::move(e)); }
  void window_event(WindowEvent e) { app_window_event(a(), e); }
  void tray_click() { event(AppEvent{AppEvent::TrayClick{kIcon}}); }

  static constexpr TrayRect kIcon{1700, 1045, 24, 24};

  test_support::TempDir dir;
  ManualClock ms_clock{100000.0};
  AudioSetup audio = create_audio();
  std::vector<AppEvent> posted;
  std::shared_ptr<EventLoopLink> link =
      std::make_shared<EventLoopLink>([this](AppEvent e) { posted.push_back(std::move(e)); });
  EventProxy proxy{link};
  FakeShell shell;
  std::optional<App> app;
};

// ---------------------------------------------------------------------------
// Start-up pieces

TEST(SingleInstanceMessage, QuitOnlyForAnExactQuitArgumentAnywhere) {
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{}, "open"},
      {{"--quit"}, "quit"},
      {{"--verbose", "x", "--quit"}, "quit"},
      {{"--quit", "--quit"}, "quit"},
      {{"--quit=1"}, "open"},
      {{"--QUIT"}, "open"},
      {{"quit"}, "open"},
      {{"-q"}, "open"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(single_instance_message(c.args), c.message) << testing::PrintToString(c.args);
  }
}

TEST(NoteMapFill, WhiteKeysOfEveryOctaveAreTheSevenDegrees) {
  fill_midi_note_map();
  const int32_t by_pitch_class[12] = {0, -1, 1, -1, 2, 3, -1, 4, -1, 5, -1, 6};
  for (uint32_t note = 0; note < 128; ++note) {
    EXPECT_EQ(midi_note_map_get(note), by_pitch_class[note % 12]) << "note " << note;
  }
  EXPECT_EQ(midi_note_map_get(60), 0);   // middle C
  EXPECT_EQ(midi_note_map_get(127), 4);  // G9
  EXPECT_EQ(midi_note_map_get(128), -1);
}

uint32_t fnv1a(const std::vector<uint8_t> &bytes) {
  uint32_t h = 2166136261u;
  for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

uint8_t alpha_at(const std::vector<uint8_t> &image, uint32_t column, uint32_t row) {
  return image[(row * kTrayIconSize + column) * 4 + 3];
}

TEST(TrayIconImage, PixelTableAndChecksum) {
  const std::vector<uint8_t> dark = tray_icon_image(false);
  const std::vector<uint8_t> light = tray_icon_image(true);
  ASSERT_EQ(dark.size(), 36u * 36u * 4u);
  ASSERT_EQ(light.size(), dark.size());
  for (size_t i = 0; i < dark.size(); i += 4) {
    EXPECT_EQ(dark[i], 242);
    EXPECT_EQ(dark[i + 1], 242);
    EXPECT_EQ(dark[i + 2], 242);
    EXPECT_EQ(light[i], 26);
    EXPECT_EQ(light[i + 1], 26);
    EXPECT_EQ(light[i + 2], 26);
    EXPECT_EQ(light[i + 3], dark[i + 3]);  // the same glyph in both colours
  }
  const struct {
    uint32_t column, row;
    uint8_t alpha;
  } pixels[] = {
      {0, 0, 0},     // corner
      {35, 35, 0},   // corner
      {4, 30, 255},  // a white key below the black keys
      {7, 10, 0},    // the gap between a black key and a white key
      {10, 10, 255}, // inside black key 1
      {1, 1, 0},     // outside the first key's rounded corner
      {17, 35, 0},   // below the keys: the glyph ends at row 34
  };
  for (const auto &p : pixels) {
    EXPECT_EQ(alpha_at(dark, p.column, p.row), p.alpha) << p.column << "," << p.row;
  }
  // Edge pixels are partly covered: 8 of 16 samples give 128.
  int partial = 0;
  for (size_t i = 3; i < dark.size(); i += 4) partial += dark[i] != 0 && dark[i] != 255;
  EXPECT_GT(partial, 0);
  // FNV-1a of every byte, from a separate implementation of the glyph's
  // shapes and sampling.
  EXPECT_EQ(fnv1a(dark), 2645029093u);
}

TEST(CrashScan, ReportsAreEndedPanicAndFaultFiles) {
  const struct {
    std::vector<const char *> files;
    bool reports;
  } cases[] = {
      {{}, false},
      {{"log.txt", "running-42", "running-7"}, false},
      {{"log.txt", "ended-42"}, true},
      {{"panic-9.txt"}, true},
      {{"fault-9.txt", "ended-3", "panic-1.txt"}, true},
      {{"ended-"}, true},
      {{"ended", "panic", "fault"}, false},
      {{"Ended-1"}, false},
  };
  for (const auto &c : cases) {
    test_support::TempDir dir;
    for (const char *name : c.files) std::ofstream(dir.path() / name) << "1.2.2";
    EXPECT_EQ(crash_folder_has_reports(dir.path()), c.reports) << testing::PrintToString(c.files);
  }
  EXPECT_FALSE(crash_folder_has_reports("/nonexistent/quaverly-crash"));
}

// ---------------------------------------------------------------------------
// Forwarding and the proxy

TEST(Forwarding, OnlyTheReleaseOfALeftClickOfTheTrayIconIsATrayClick) {
  std::vector<AppEvent> posted;
  auto link = std::make_shared<EventLoopLink>([&](AppEvent e) { posted.push_back(std::move(e)); });
  const EventProxy proxy(link);
  for (TrayActivation a : {TrayActivation::LeftDown, TrayActivation::Context, TrayActivation::DoubleClick,
                           TrayActivation::Middle, TrayActivation::Other}) {
    forward_tray_click(proxy, a, TrayRect{1, 2, 3, 4});
  }
  EXPECT_TRUE(posted.empty());
  forward_tray_click(proxy, TrayActivation::LeftUp, TrayRect{1, 2, 24, 38});
  ASSERT_EQ(posted.size(), 1u);
  const auto *click = std::get_if<AppEvent::TrayClick>(&posted[0].value);
  ASSERT_NE(click, nullptr);
  EXPECT_EQ(click->rect, (TrayRect{1, 2, 24, 38}));
}

TEST(Forwarding, MidiAndMenuEventsBecomeTheirAppEvents) {
  std::vector<AppEvent> posted;
  auto link = std::make_shared<EventLoopLink>([&](AppEvent e) { posted.push_back(std::move(e)); });
  const EventProxy proxy(link);
  forward_midi_event(proxy, MidiEvent{MidiEvent::NoteOn{61, 100, -1}});
  forward_midi_event(proxy, MidiEvent{MidiEvent::Sources{2}});
  forward_menu_item(proxy, "wide");
  ASSERT_EQ(posted.size(), 3u);
  const auto &note = std::get<AppEvent::MidiNote>(posted[0].value);
  EXPECT_EQ(note.note, 61u);
  EXPECT_EQ(note.velocity, 100u);
  EXPECT_EQ(note.pad, -1);
  EXPECT_EQ(std::get<AppEvent::MidiSources>(posted[1].value).count, 2u);
  EXPECT_EQ(std::get<AppEvent::MenuItem>(posted[2].value).id, "wide");
}

TEST(Forwarding, SendsAfterTheLoopEndedGiveTheEventBackAndAreDropped) {
  int posts = 0;
  auto link = std::make_shared<EventLoopLink>([&](AppEvent) { ++posts; });
  const EventProxy proxy(link);
  ASSERT_TRUE(proxy.send(AppEvent{AppEvent::Message{"open"}}).has_value());
  link->detach();
  const auto back = proxy.send(AppEvent{AppEvent::Message{"quit"}});
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(std::get<AppEvent::Message>(back.error().value).text, "quit");
  forward_menu_item(proxy, "quit");
  forward_midi_event(proxy, MidiEvent{MidiEvent::NoteOn{60, 100, 0}});
  EXPECT_EQ(posts, 1);
}

// ---------------------------------------------------------------------------
// Resume

TEST_F(AppTest, FirstResumeMakesTheHiddenWindowTheIconAndTheServerOnce) {
  resume();
  EXPECT_FALSE(window().visible);
  ASSERT_EQ(shell.windows_made.size(), 1u);
  EXPECT_EQ(shell.windows_made[0], (LogicalSize{328, 684}));
  ASSERT_EQ(shell.icons_made.size(), 1u);
  EXPECT_EQ(shell.icons_made[0], tray_icon_image(false));
  EXPECT_TRUE(a().tray.has_value());
  EXPECT_EQ(shell.servers, 1);

  app_resumed(a());
  EXPECT_EQ(shell.windows_made.size(), 1u);
  EXPECT_EQ(shell.icons_made.size(), 1u);
  EXPECT_EQ(shell.servers, 1);
}

TEST_F(AppTest, ResumeFollowsTheWideFlagTheThemeAndSurvivesAMissingTray) {
  model().saved.wide = true;
  shell.light = true;
  shell.tray_fails = true;
  resume();
  EXPECT_EQ(shell.windows_made[0], (LogicalSize{548, 320}));
  EXPECT_EQ(shell.icons_made[0], tray_icon_image(true));
  EXPECT_FALSE(a().tray.has_value());
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{});  // no menu to build
}

TEST_F(AppTest, TheFontsAreSetUpByTheFirstFrameNotByTheStart) {
  resume();
  app_about_to_wait(a());
  EXPECT_FALSE(a().text.has_value()) << "a start shows only the tray icon, which draws no text";
  tray_click();
  EXPECT_GE(window().presents, 1);
  EXPECT_TRUE(a().text.has_value());
}

// ---------------------------------------------------------------------------
// Pacing

TEST_F(AppTest, HiddenAndCleanWaitsForTheNextEventAndRunsNothing) {
  resume();
  model().pending_releases.push_back({3, now_ms() - 1.0});
  model().held_pads.insert(3);
  advance(1s);
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{});
  EXPECT_EQ(model().pending_releases.size(), 1u);  // the timers did not run
  EXPECT_EQ(window().presents, 0);
}

TEST_F(AppTest, DirtyHiddenRunsTheTimersEvery8333000NsAndNotBefore) {
  resume();
  model().dirty = true;
  model().last_press_ms = now_ms();  // keeps the model dirty for 2 s
  advance(8'332'999ns);
  model().pending_releases.push_back({2, now_ms()});
  model().held_pads.insert(2);
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{shell.clock + 8'333'000ns});
  EXPECT_EQ(model().pending_releases.size(), 1u) << "timers ran before their time";

  advance(1ns);
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{shell.clock + 8'333'000ns});
  EXPECT_TRUE(model().pending_releases.empty());
  EXPECT_TRUE(model().held_pads.empty());
  EXPECT_EQ(model().pad_release_ms[2], now_ms());

  // The next run is due 8,333,000 ns after this one.
  model().pending_releases.push_back({4, now_ms()});
  advance(5ms);
  app_about_to_wait(a());
  EXPECT_EQ(model().pending_releases.size(), 1u);
  advance(3'333'000ns);
  app_about_to_wait(a());
  EXPECT_TRUE(model().pending_releases.empty());
  EXPECT_EQ(window().presents, 0) << "a hidden window draws nothing";

  // Once quiet for over 2 s the dirty rule ends the wake-ups.
  advance(2001ms);
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{});
  EXPECT_FALSE(model().dirty);
}

TEST_F(AppTest, ClockReadingsBeforeTheLastRunCountAsNotElapsed) {
  resume();
  model().dirty = true;
  model().last_press_ms = now_ms();
  a().timers_at = shell.clock + 1s;  // a stamp ahead of the clock
  model().pending_releases.push_back({1, now_ms()});
  app_about_to_wait(a());
  EXPECT_EQ(model().pending_releases.size(), 1u);
}

TEST_F(AppTest, VisibleIdleWindowDrawsAt30FramesASecond) {
  resume();
  tray_click();
  ASSERT_TRUE(window().visible);
  advance(3s);  // long after any press
  app_about_to_wait(a());
  const int drawn = window().presents;
  const Instant frame = a().last_frame_at;
  EXPECT_EQ(frame, shell.clock);

  // The volume meter follows the clock at the slow pace.
  model().volume_changed_ms = now_ms();
  advance(20ms);
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{frame + 33'333'000ns});
  advance(13'332'999ns);
  app_about_to_wait(a());
  EXPECT_EQ(window().presents, drawn);
  advance(1ns);
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{shell.clock + 33'333'000ns});
  EXPECT_EQ(window().presents, drawn + 1);

  // A wake-up is never closer than 8,333,000 ns.
  advance(30ms);
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{shell.clock + 8'333'000ns});
}

TEST_F(AppTest, FastFramesWithin2sOfAPressAndWhileRecordingOrPlaying) {
  resume();
  tray_click();
  advance(3s);
  app_about_to_wait(a());
  model().last_press_ms = now_ms();
  int drawn = window().presents;

  advance(16'667'000ns);
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{shell.clock + 8'333'000ns});
  EXPECT_EQ(window().presents, ++drawn);

  // A release stamp counts as a press.
  advance(16'667'000ns);
  model().last_press_ms = kNeverMs;
  model().pad_release_ms[5] = now_ms() - 1999.0;
  app_about_to_wait(a());
  EXPECT_EQ(window().presents, ++drawn);

  // 2 s after the last one the pace is slow again.
  advance(16'667'000ns);
  model().pad_release_ms[5] = now_ms() - 2001.0;
  app_about_to_wait(a());
  EXPECT_EQ(window().presents, drawn);

  for (auto busy : {+[](Model &m) { m.record_state = RecordState::Recording; },
                    +[](Model &m) { m.record_state = RecordState::CountIn; }, +[](Model &m) { m.playing = true; }}) {
    model().record_state = RecordState::Idle;
    model().playing = false;
    busy(model());
    advance(16'667'000ns);
    app_about_to_wait(a());
    EXPECT_EQ(window().presents, ++drawn);
  }
}

TEST_F(AppTest, AQuietShownWindowBuildsNoFrameUntilSomethingChanges) {
  resume();
  tray_click();
  advance(3s);  // long after any press
  app_about_to_wait(a());
  const int drawn = window().presents;

  // Nothing can change the face without an event: the loop waits for one,
  // and a wake-up meanwhile draws nothing.
  for (int i = 0; i < 90; ++i) {
    advance(kSlowFrame);
    EXPECT_EQ(app_about_to_wait(a()), ControlFlow{});
  }
  EXPECT_EQ(window().presents, drawn);

  // Any event may have changed what the face shows: the next paced frame is
  // built, and the quiet ones after it are not.
  const std::function<void()> changes[] = {
      [this] { window_event(WindowEvent{WindowEvent::CursorMoved{10.0, 10.0}}); },
      [this] { event(AppEvent{AppEvent::MidiSources{1}}); },
      [this] { event(AppEvent{AppEvent::MidiNote{61, 90, -1}}); },
  };
  for (const std::function<void()> &change : changes) {
    const int before = window().presents;
    change();
    advance(kSlowFrame);
    EXPECT_EQ(app_about_to_wait(a()), ControlFlow{});
    EXPECT_EQ(window().presents, before + 1);
    advance(kSlowFrame);
    app_about_to_wait(a());
    EXPECT_EQ(window().presents, before + 1);
  }

  // So does a timer pass over a dirty model.
  const int before = window().presents;
  model().dirty = true;
  advance(kSlowFrame);
  app_about_to_wait(a());
  EXPECT_FALSE(model().dirty) << "quiet for over 2 s";
  EXPECT_EQ(window().presents, before + 1);
}

TEST_F(AppTest, AStillWindowWithATakeIdlesLikeOneWithoutAndAPlayingTakeKeepsItsPace) {
  resume();
  tray_click();
  // Just after a recording stopped: a take of one chord, the model dirty.
  TakeEvent chord;
  chord.played.notes = {60, 64, 67};
  chord.played.onsets = {0.0, 0.0, 0.0};
  model().take = {chord};
  model().take_seconds = model().loop_seconds = 2.0;
  model().record_state = RecordState::TakePresent;
  model().dirty = true;
  advance(3s);
  app_about_to_wait(a());
  EXPECT_FALSE(model().dirty) << "quiet for over 2 s";
  const int drawn = window().presents;

  // Shown and still: no timers, no frames, the loop waits for an event.
  for (int i = 0; i < 90; ++i) {
    advance(kSlowFrame);
    EXPECT_EQ(app_about_to_wait(a()), ControlFlow{});
  }
  EXPECT_EQ(window().presents, drawn);
  // Hidden, the same.
  tray_click();
  ASSERT_FALSE(window().visible);
  advance(1s);
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{});

  // Playing the take, hidden or shown, keeps the timers that schedule it
  // running, at the fast pace.
  toggle_playback(model());
  ASSERT_TRUE(model().playing);
  for (int i = 0; i < 2; ++i) {
    advance(3s);
    EXPECT_EQ(app_about_to_wait(a()), ControlFlow{shell.clock + kTimerInterval});
    EXPECT_TRUE(model().dirty);
    if (i == 0) tray_click();
  }
  EXPECT_TRUE(window().visible);
  const int playing = window().presents;
  advance(kFastFrame);
  app_about_to_wait(a());
  EXPECT_EQ(window().presents, playing + 1);

  // Stopped, the take lies still again once the last 2 s have passed.
  toggle_playback(model());
  advance(3s);
  app_about_to_wait(a());
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{});
  EXPECT_FALSE(model().dirty);
}

TEST_F(AppTest, AfterAQuietWaitTheFirstEventRunsTheTimersAndTheFramesAtOnce) {
  resume();
  tray_click();
  advance(3s);
  app_about_to_wait(a());
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{});
  const int drawn = window().presents;

  advance(10s);  // the loop slept until this event
  event(AppEvent{AppEvent::Run{[](App &app) {
    app.model.held_pads.insert(3);
    app.model.pending_releases.push_back({3, millis_since_start() - 1.0});
    app.model.dirty = true;
  }}});
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{shell.clock + kTimerInterval});
  EXPECT_TRUE(model().pending_releases.empty()) << "the due release waited";
  EXPECT_EQ(model().pad_release_ms[3], now_ms());
  EXPECT_EQ(window().presents, drawn + 1);

  // The glow after the release brings the fast frames until it has faded.
  advance(kFastFrame);
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{shell.clock + kTimerInterval});
  EXPECT_EQ(window().presents, drawn + 2);
  advance(2s);
  app_about_to_wait(a());
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{});

  // A MIDI note with a pad wakes the engine, lights the pad and keeps the
  // timers and the frames coming.
  advance(10s);
  event(AppEvent{AppEvent::MidiNote{62, 100, 1}});
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{shell.clock + kTimerInterval});
  EXPECT_EQ(model().pad_release_ms[1], now_ms());
  EXPECT_TRUE(model().dirty);
}

// A look that moves with the clock or another thread keeps its frames coming
// without any event, and once it has ended the picture on screen is the one a
// full build gives.
TEST_F(AppTest, LooksThatMoveWithoutAnEventKeepTheirFramesAndEndOnTheFreshPicture) {
  struct Case {
    const char *what;
    void (*start)(Model &, double now);
    bool ends;  // the look ends by itself
    bool moves = true;  // from frame to frame here; the count-in and playback follow the engine
  };
  const Case cases[] = {
      {"a pad's glow fading after its release", [](Model &m, double now) { m.pad_release_ms[2] = now - 1000.0; },
       true},
      {"a release stamped ahead of now", [](Model &m, double now) { m.pad_release_ms[4] = now + 300.0; }, true},
      {"a held pad's glow rising", [](Model &m, double) { m.held_pads.insert(1); }, true},
      {"the volume meter", [](Model &m, double now) { m.volume_changed_ms = now - 500.0; }, true},
      {"the inversion digits", [](Model &m, double now) { m.knob_changed_ms = now - 300.0; }, true},
      {"the key boxes, shown once the options stood still",
       [](Model &m, double now) {
         m.options_shown = true;
         m.seventh = true;
         m.modifier_changed_ms = now - 100.0;
       },
       true},
      {"the recording flash and seconds",
       [](Model &m, double now) {
         m.record_state = RecordState::Recording;
         m.recording_started_ms = now - 100.0;
       },
       false},
      {"the count-in", [](Model &m, double) { m.record_state = RecordState::CountIn; }, false, false},
      {"playback", [](Model &m, double) { m.playing = true; }, false, false},
      {"a video render's progress",
       [](Model &m, double) {
         m.video_rendering = true;
         m.video_progress->store(400);  // as the render's threads do
       },
       false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    app.emplace(new_app_state(Model(audio.handle, dir.path()), proxy, shell));
    resume();
    tray_click();
    advance(3s);
    app_about_to_wait(a());
    advance(kSlowFrame);
    app_about_to_wait(a());
    const int quiet = window().presents;

    c.start(model(), now_ms());  // no event: only the clock can bring a frame
    std::vector<DrawList> frames;
    for (int i = 0; i < 90; ++i) {  // 3 s
      const int before = window().presents;
      advance(kSlowFrame);
      app_about_to_wait(a());
      if (window().presents != before) frames.push_back(window().shown);
    }
    EXPECT_GE(frames.size(), 2u);
    EXPECT_GT(window().presents, quiet + 1);
    EXPECT_EQ(std::ranges::any_of(frames, [&](const DrawList &f) { return f != frames.front(); }), c.moves)
        << "the look changes from frame to frame";

    DrawState state = a().draw_state;
    DrawList fresh;
    draw_frame(model(), state, app_text(a()), now_ms(), fresh);
    EXPECT_EQ(window().shown, fresh) << "the last frame shown is stale";

    const int settled = window().presents;
    advance(kSlowFrame);
    app_about_to_wait(a());
    EXPECT_EQ(window().presents, settled + (c.ends ? 0 : 1));
  }
}

TEST_F(AppTest, EveryPassRebuildsTheTrayMenuOnlyWhenItChanged) {
  resume();
  app_about_to_wait(a());
  app_about_to_wait(a());
  EXPECT_EQ(shell.tray->builds, 1);
  model().saved.quantize = false;
  app_about_to_wait(a());
  EXPECT_EQ(shell.tray->builds, 2);
}

// ---------------------------------------------------------------------------
// Showing and hiding

TEST_F(AppTest, TrayClickShowsTheWindowBesideTheIconAndHidesItAgain) {
  event(AppEvent{AppEvent::TrayClick{kIcon}});  // before the first resume: no window, nothing
  resume();
  tray_click();
  EXPECT_TRUE(window().visible);
  EXPECT_TRUE(model().window_visible);
  EXPECT_TRUE(model().window_active);
  EXPECT_TRUE(audio.handle.shared->ui_visible);
  EXPECT_EQ(window().position, (WindowPosition{1548, 344}));
  EXPECT_EQ(window().width, 328.0);
  EXPECT_EQ(window().height, 684.0);
  EXPECT_GE(window().presents, 1);  // drawn at once
  EXPECT_EQ(window().focus_requests, 1);
  EXPECT_EQ(a().tray_rect, kIcon);

  tray_click();
  EXPECT_FALSE(window().visible);
  EXPECT_FALSE(model().window_visible);
  EXPECT_FALSE(audio.handle.shared->ui_visible);
  EXPECT_EQ(audio.handle.shared->last_hide_ms.load(), now_ms());
  EXPECT_EQ(a().hide_ms, kNeverMs) << "only a focus-loss hide guards the next click";
}

TEST_F(AppTest, EveryHideDropsTheFrameAndGivesMemoryBackAndTheNextShowDrawsAfresh) {
  resume();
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

TEST_F(AppTest, TrayClickWithin400MsOfAFocusLossHideLeavesTheWindowHidden) {
  resume();
  tray_click();
  model().held_pads.insert(1);
  window_event(WindowEvent{WindowEvent::FocusLost{}});
  EXPECT_FALSE(window().visible);
  EXPECT_TRUE(model().held_pads.empty());
  EXPECT_EQ(a().hide_ms, now_ms());

  advance(400ms);
  tray_click();
  EXPECT_FALSE(window().visible);
  advance(1ms);
  tray_click();
  EXPECT_TRUE(window().visible);
}

TEST_F(AppTest, PinnedOrModalWindowStaysOnFocusLossButLetsGoOfPads) {
  resume();
  tray_click();
  for (auto keep : {+[](App &a) { a.model.pinned = true; }, +[](App &a) { a.modal = true; }}) {
    keep(a());
    model().held_pads.insert(0);
    model().window_active = true;
    window_event(WindowEvent{WindowEvent::FocusLost{}});
    EXPECT_TRUE(window().visible);
    EXPECT_FALSE(model().window_active);
    EXPECT_TRUE(model().held_pads.empty());
    window_event(WindowEvent{WindowEvent::FocusGained{}});
    EXPECT_TRUE(model().window_active);
    model().pinned = false;
    a().modal = false;
  }
}

TEST_F(AppTest, TrayClickOnAPinnedWindowHidesUnpinsAndReleasesThePads) {
  resume();
  tray_click();
  model().pinned = true;
  model().picker_open = true;
  model().held_pads.insert(4);
  tray_click();
  EXPECT_FALSE(window().visible);
  EXPECT_FALSE(model().pinned);
  EXPECT_FALSE(model().picker_open);
  EXPECT_TRUE(model().held_pads.empty());
}

TEST_F(AppTest, MessagesFromASecondStart) {
  resume();
  event(AppEvent{AppEvent::Message{"open"}});
  EXPECT_TRUE(window().visible);
  EXPECT_EQ(window().position, (WindowPosition{796, 344})) << "centred, not at the tray";
  const int presents = window().presents;
  window().position = WindowPosition{5, 5};
  event(AppEvent{AppEvent::Message{"open"}});
  EXPECT_EQ(window().position, (WindowPosition{5, 5})) << "an open window is left alone";
  EXPECT_EQ(window().presents, presents);

  const int requests = window().redraw_requests;
  event(AppEvent{AppEvent::Message{"quit"}});
  EXPECT_EQ(shell.exits, 1);
  EXPECT_EQ(window().redraw_requests, requests);
}

TEST_F(AppTest, SmallWorkAreasScaleTheFace) {
  resume();
  shell.area = WorkArea{0, 0, 1366, 728};
  tray_click();
  EXPECT_EQ(a().ui_scale, 0.75);
  EXPECT_EQ(window().width, 246.0);  // 328 x 0.75
  EXPECT_EQ(window().height, 513.0);
}

TEST_F(AppTest, UserEventsAndVisibleWindowEventsAskForARedraw) {
  resume();
  event(AppEvent{AppEvent::MidiSources{0}});
  EXPECT_EQ(window().redraw_requests, 1) << "a hidden window is asked too; it draws nothing";
  window_event(WindowEvent{WindowEvent::Other{}});
  EXPECT_EQ(window().redraw_requests, 1);
  tray_click();
  const int requests = window().redraw_requests;
  window_event(WindowEvent{WindowEvent::Other{}});
  EXPECT_EQ(window().redraw_requests, requests + 1);
  const int presents = window().presents;
  window_event(WindowEvent{WindowEvent::RedrawRequested{}});
  EXPECT_EQ(window().presents, presents + 1);
  EXPECT_EQ(window().redraw_requests, requests + 1);
}

TEST_F(AppTest, RunClosuresGetTheAppAndMidiNotesWithoutAPadDoNothing) {
  resume();
  bool ran = false;
  event(AppEvent{AppEvent::Run{[&](App &running) { ran = &running == &a(); }}});
  EXPECT_TRUE(ran);
  model().dirty = false;
  event(AppEvent{AppEvent::MidiNote{61, 100, -1}});
  EXPECT_FALSE(model().dirty);
  EXPECT_FALSE(model().last_chord.has_value());
}

TEST_F(AppTest, EscapeHidesAndModifierChangesHoldTheNinths) {
  resume();
  tray_click();
  window_event(WindowEvent{WindowEvent::ModifiersChanged{kModShift}});
  EXPECT_EQ(a().modifiers, kModShift);
  EXPECT_TRUE(model().ninth_shift);
  window_event(WindowEvent{WindowEvent::Key{KeyEvent{PhysicalKey::Escape, std::nullopt, true, false}}});
  EXPECT_FALSE(window().visible);
  EXPECT_FALSE(model().ninth_shift) << "hiding lets go of every option source";
}

TEST_F(AppTest, KeysHeldWhenTheWindowLosesTheFocusOrHidesAreForgotten) {
  resume();
  tray_click();
  const WindowEvent one{WindowEvent::Key{KeyEvent{PhysicalKey::Digit1, "1", true, false, 10}}};
  const auto played = [&] { return model().note_id_counter; };
  window_event(one);
  const int32_t chords = played();
  // Released in whatever window has the focus by then; pinned, the window
  // stays.
  model().pinned = true;
  window_event(WindowEvent{WindowEvent::FocusLost{}});
  ASSERT_TRUE(window().visible);
  window_event(WindowEvent{WindowEvent::FocusGained{}});
  window_event(one);
  EXPECT_EQ(played(), chords + 1) << "a new press after a focus loss";

  window_event(WindowEvent{WindowEvent::Key{KeyEvent{PhysicalKey::Escape, std::nullopt, true, false, 9}}});
  ASSERT_FALSE(window().visible);
  tray_click();
  window_event(one);
  EXPECT_EQ(played(), chords + 2) << "a new press after a hide";
  window_event(one);
  EXPECT_EQ(played(), chords + 2) << "and then held";
}

TEST_F(AppTest, CursorPositionsBecomeFacePixels) {
  window_event(WindowEvent{WindowEvent::CursorMoved{100, 50}});
  EXPECT_EQ(a().pointer, (Point{50, 25})) << "scale factor 2 without a window";
  resume();
  window().f = 1.25;
  a().ui_scale = 0.8;
  window_event(WindowEvent{WindowEvent::CursorMoved{100, 50}});
  EXPECT_EQ(a().pointer, (Point{100, 50}));
}

TEST_F(AppTest, PointerPressesPlayPadsAndFocusLossEndsThePress) {
  resume();
  event(AppEvent{AppEvent::Message{"open"}});
  window().f = 2.0;
  a().ui_scale = 0.5;  // one face pixel is one physical pixel
  redraw(a());
  const auto pad = std::ranges::find_if(a().draw_state.regions,
                                        [](const HitRegion &r) { return r.target == HitTarget::pad(0); });
  ASSERT_NE(pad, a().draw_state.regions.end());
  const Point centre{(pad->rect.x0 + pad->rect.x1) / 2, (pad->rect.y0 + pad->rect.y1) / 2};
  window_event(WindowEvent{WindowEvent::CursorMoved{centre.x, centre.y}});
  EXPECT_EQ(a().pointer, centre);
  window_event(WindowEvent{WindowEvent::MouseButton{PointerButton::Left, true}});
  EXPECT_TRUE(model().held_pads.contains(0));
  window_event(WindowEvent{WindowEvent::MouseButton{PointerButton::Left, false}});
  EXPECT_FALSE(model().held_pads.contains(0));

  model().pinned = true;
  window_event(WindowEvent{WindowEvent::MouseButton{PointerButton::Left, true}});
  EXPECT_TRUE(a().pointer_state.press.has_value());
  window_event(WindowEvent{WindowEvent::FocusLost{}});
  EXPECT_TRUE(window().visible);
  EXPECT_FALSE(a().pointer_state.press.has_value()) << "the release may never come";
  EXPECT_TRUE(model().held_pads.empty());

  // An empty part of a pinned window moves it.
  window_event(WindowEvent{WindowEvent::CursorMoved{0.5, 0.5}});
  window_event(WindowEvent{WindowEvent::MouseButton{PointerButton::Left, true}});
  EXPECT_EQ(window().moves, 1);
}

// ---------------------------------------------------------------------------
// Layout and pin

TEST_F(AppTest, WideLayoutFromTheMenuSavesAndGrowsFromTheTopLeftCorner) {
  resume();
  event(AppEvent{AppEvent::Message{"open"}});
  const WindowPosition corner = *window().position;
  event(AppEvent{AppEvent::MenuItem{"wide"}});
  EXPECT_TRUE(model().saved.wide);
  std::ifstream in(dir.path() / "settings.json");
  EXPECT_TRUE(parse_settings(std::string(std::istreambuf_iterator<char>(in), {})).wide);
  EXPECT_EQ(a().restore_position, (Point{static_cast<double>(corner.x), static_cast<double>(corner.y)}));

  // The size moves between the layouts for 280 ms and then stays.
  advance(140ms);
  redraw(a());
  EXPECT_GT(window().width, 328.0);
  EXPECT_LT(window().width, 548.0);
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
  for (int i = 0; i < 8; ++i) {
    advance(40ms);
    redraw(a());
    EXPECT_LE(window().position->x + window().width, 1920.0) << "growing, it keeps to the screen";
  }
  EXPECT_EQ(window().width, 548.0);
  EXPECT_EQ(window().position, (WindowPosition{1372, 344})) << "moved left as far as it had to";

  // Wide, shown from the tray, it sits at the bottom; tall there it would
  // run off the bottom.
  tray_click();
  tray_click();
  ASSERT_EQ(window().position, (WindowPosition{1364, 708}));
  event(AppEvent{AppEvent::MenuItem{"tall"}});
  for (int i = 0; i < 8; ++i) {
    advance(40ms);
    redraw(a());
    EXPECT_LE(window().position->y + window().height, 1040.0);
  }
  EXPECT_EQ(window().height, 684.0);
  EXPECT_EQ(window().position, (WindowPosition{1364, 356})) << "moved up as far as it had to";
}

TEST_F(AppTest, LayoutSwitchWhileHiddenOnlyChangesTheSetting) {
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
  model().pinned = true;
  toggle_pin(a());
  model().pinned = false;
  toggle_pin(a());
  EXPECT_TRUE(window().on_top);
  EXPECT_EQ(window().surface_releases, 2);
  EXPECT_EQ(window().presents, presents + 2);
}

TEST_F(AppTest, QuitFromTheMenuAsksTheLoopToExit) {
  resume();
  event(AppEvent{AppEvent::MenuItem{"quit"}});
  EXPECT_EQ(shell.exits, 1);
  event(AppEvent{AppEvent::MenuItem{"no such item"}});
  EXPECT_EQ(shell.exits, 1);
}

// ---------------------------------------------------------------------------
// The take buttons: the save dialog and the drag-out

// A take present, the window open at one physical pixel per face pixel, and
// every folder the takes folder may be looked for in inside the test's own.
class TakeButtonsTest : public AppTest {
 protected:
  TakeButtonsTest() {
    TakeEvent chord;
    chord.played.notes = {60, 64, 67};
    chord.played.onsets = {0.0, 0.0, 0.0};
    model().take = {chord};
    model().take_seconds = model().loop_seconds = 2.0;
    model().record_state = RecordState::TakePresent;
  }

  void open() {
    resume();
    event(AppEvent{AppEvent::Message{"open"}});
    redraw(a());
  }

  Point centre_of(HitKind kind) {
    const auto r = std::ranges::find_if(a().draw_state.regions,
                                        [&](const HitRegion &h) { return h.target.kind == kind; });
    EXPECT_NE(r, a().draw_state.regions.end());
    if (r == a().draw_state.regions.end()) return {};
    return Point{(r->rect.x0 + r->rect.x1) / 2, (r->rect.y0 + r->rect.y1) / 2};
  }

  void move_to(Point p) { window_event(WindowEvent{WindowEvent::CursorMoved{p.x, p.y}}); }
  void button(bool pressed) { window_event(WindowEvent{WindowEvent::MouseButton{PointerButton::Left, pressed}}); }

  test_support::ScopedEnv runtime_var{"XDG_RUNTIME_DIR", dir.path().string()};
  test_support::ScopedEnv cache_var{"XDG_CACHE_HOME", dir.path().string()};
  test_support::ScopedEnv tmp_var{"TMPDIR", dir.path().string()};
};

TEST_F(TakeButtonsTest, AClickSavesTheTakeWhereTheDialogSays) {
  open();
  const std::filesystem::path target = dir.path() / "song.mid";
  std::vector<std::string> asked;
  a().take_export.save_dialog = [&](const SaveFileType &type, const std::string &name,
                                    const std::optional<std::filesystem::path> &)
      -> std::optional<std::filesystem::path> {
    asked.push_back(type.name + " " + type.extension + " " + name + (a().modal ? " modal" : ""));
    return target;
  };
  move_to(centre_of(HitKind::Midi));
  button(true);
  button(false);
  EXPECT_EQ(asked, std::vector<std::string>{"MIDI mid my chords.mid modal"});
  EXPECT_FALSE(a().modal);
  const std::string saved = test_support::read_file(target);
  EXPECT_EQ(std::vector<uint8_t>(saved.begin(), saved.end()), midi_file_bytes(model().take, model().saved.bpm));

  // The window lost the focus to the dialog; the loss reaches the App once
  // the dialog has closed, with the modal flag as it was when it came.
  window_event(WindowEvent{WindowEvent::FocusLost{true}});
  EXPECT_TRUE(window().visible) << "lost while the dialog was open";
  window_event(WindowEvent{WindowEvent::FocusLost{false}});
  EXPECT_FALSE(window().visible);
}

TEST_F(TakeButtonsTest, TheVideoButtonHasNoFileToSaveOrDrag) {
  open();
  int shown = 0;
  int dragged = 0;
  a().take_export.save_dialog = [&](const SaveFileType &, const std::string &,
                                    const std::optional<std::filesystem::path> &) {
    ++shown;
    return std::optional<std::filesystem::path>();
  };
  a().take_export.drag_out = DragOut{[] { return true; },
                                     [&](const std::filesystem::path &, std::span<const uint8_t>) { ++dragged; }};
  const Point video = centre_of(HitKind::Video);
  move_to(video);
  button(true);
  button(false);
  button(true);
  move_to(Point{video.x + 5, video.y});
  button(false);
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(dragged, 0);
  EXPECT_FALSE(a().modal);
}

TEST_F(TakeButtonsTest, ADragHandsOutTheFileAndEndsThePressWhateverHappens) {
  open();
  int shown = 0;
  a().take_export.save_dialog = [&](const SaveFileType &, const std::string &,
                                    const std::optional<std::filesystem::path> &) {
    ++shown;
    return std::optional<std::filesystem::path>();
  };
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "the button still down" : "the button let go while the file was made");
    std::vector<std::filesystem::path> dragged;
    a().take_export.drag_out = DragOut{[&] { return held; },
                                       [&](const std::filesystem::path &file, std::span<const uint8_t> rgba) {
                                         EXPECT_TRUE(a().modal);
                                         EXPECT_EQ(rgba.size(), 32u * 32u * 4u);
                                         dragged.push_back(file);
                                       }};
    const Point midi = centre_of(HitKind::Midi);
    move_to(midi);
    button(true);
    move_to(Point{midi.x + 2, midi.y + 2});  // under 3 pixels: not yet a drag
    EXPECT_TRUE(dragged.empty());
    move_to(Point{midi.x + 3, midi.y});
    EXPECT_EQ(dragged.size(), held ? 1u : 0u);
    if (held) {
      EXPECT_EQ(dragged[0].filename(), "my chords.mid");
    }
    EXPECT_FALSE(a().modal);
    EXPECT_FALSE(a().pointer_state.press.has_value());
    button(false);  // the release queued behind the drag
    EXPECT_EQ(shown, 0) << "is no click";
  }
}

// The video renders on its thread (here: a job kept by the test) and comes
// back as an event; what the click or the drag asked for happens then.
class VideoButtonTest : public TakeButtonsTest {
 protected:
  VideoButtonTest() {
    a().take_export.start_video = [this](VideoJob job) {
      jobs.push_back(std::move(job));
      return true;
    };
    a().take_export.save_dialog = [this](const SaveFileType &, const std::string &name,
                                         const std::optional<std::filesystem::path> &) {
      asked.push_back(name);
      return std::optional<std::filesystem::path>();
    };
    a().take_export.drag_out = DragOut{[] { return true; },
                                       [this](const std::filesystem::path &file, std::span<const uint8_t>) {
                                         dragged.push_back(file);
                                       }};
  }

  // The job's result, handed over as the thread would, and its event run.
  void finish(size_t job, const std::filesystem::path &file) {
    std::ofstream(file) << "video";
    deliver(job, file);
  }
  void deliver(size_t job, std::expected<std::filesystem::path, std::string> file) {
    posted.clear();
    jobs.at(job).deliver(VideoMade{std::move(file), video_key(jobs.at(job))});
    ASSERT_EQ(posted.size(), 1u);
    event(std::move(posted[0]));
  }

  std::vector<VideoJob> jobs;
  std::vector<std::string> asked;
  std::vector<std::filesystem::path> dragged;
};

TEST_F(VideoButtonTest, AClickWhileRenderingOpensTheDialogOnceTheVideoIsMade) {
  open();
  const Point video = centre_of(HitKind::Video);
  move_to(video);
  button(true);
  ASSERT_EQ(jobs.size(), 1u) << "the press starts the render";
  EXPECT_TRUE(model().video_rendering);
  button(false);
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(model().video_dialog_pending);
  button(true);
  button(false);
  EXPECT_EQ(jobs.size(), 1u) << "a second press starts nothing";

  finish(0, dir.path() / "Quaverly take.mp4");
  EXPECT_EQ(asked, std::vector<std::string>{"Quaverly take.mp4"});
  EXPECT_FALSE(model().video_rendering);
  EXPECT_FALSE(model().video_dialog_pending);
  EXPECT_TRUE(dragged.empty());

  // Ready: the next click saves at once.
  button(true);
  button(false);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(jobs.size(), 1u);
}

TEST_F(VideoButtonTest, ADragWhileRenderingDragsTheVideoOnceItIsMade) {
  open();
  const Point video = centre_of(HitKind::Video);
  move_to(video);
  button(true);
  move_to(Point{video.x + 5, video.y});
  EXPECT_TRUE(dragged.empty());
  ASSERT_EQ(jobs.size(), 1u);

  const std::filesystem::path file = dir.path() / "Quaverly take.mp4";
  finish(0, file);
  EXPECT_EQ(dragged, std::vector<std::filesystem::path>{file});
  EXPECT_FALSE(a().pointer_state.press.has_value());
  button(false);  // the release queued behind the drag
  EXPECT_TRUE(asked.empty()) << "is no click";
}

TEST_F(VideoButtonTest, AFailedVideoThatAClickOrADragWaitedForIsToldAndTheDragEnds) {
  std::vector<std::string> told;
  a().take_export.show_failure = [&](const std::string &text) {
    told.push_back(text + (a().modal ? " (modal)" : ""));
  };
  open();
  const Point video = centre_of(HitKind::Video);
  move_to(video);
  button(true);
  button(false);
  ASSERT_EQ(jobs.size(), 1u);
  deliver(0, std::unexpected("No space left on device"));
  EXPECT_EQ(told, std::vector<std::string>{"The video was not saved: No space left on device. (modal)"});
  EXPECT_FALSE(a().modal);
  EXPECT_TRUE(asked.empty());

  told.clear();
  button(true);
  move_to(Point{video.x + 5, video.y});
  ASSERT_EQ(jobs.size(), 2u);
  deliver(1, std::unexpected("No space left on device"));
  EXPECT_EQ(told, std::vector<std::string>{"The video was not saved: No space left on device. (modal)"});
  EXPECT_FALSE(a().pointer_state.press.has_value()) << "the box took the release";
  move_to(Point{video.x + 9, video.y});
  EXPECT_EQ(jobs.size(), 2u) << "no new render for the drag that ended";
  button(false);
  EXPECT_TRUE(asked.empty()) << "is no click";
  EXPECT_TRUE(dragged.empty());
}

// ---------------------------------------------------------------------------
// The About window

struct FakeAboutWindow : AboutShellWindow {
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
          sizes.push_back(size);
          if (creation_fails) return nullptr;
          auto w = std::make_shared<FakeAboutWindow>(alive);
          made = w;
          return w;
        },
        .open_url = [this](const std::string &url) { opened.push_back(url); },
    };
    resume();
  }

  void about() { event(AppEvent{AppEvent::MenuItem{"about"}}); }
  void about_event(WindowEvent e) { about_window_event(a(), e); }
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
  EXPECT_EQ(sizes[0], (LogicalSize{280, static_cast<int32_t>(std::lround(about_window_height(app_text(a()))))}));
  FakeAboutWindow &w = about_window();
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(w.presents, 1);
  EXPECT_EQ(w.focus_requests, 1);
  EXPECT_EQ(a().about.opened_ms, now_ms());
  EXPECT_GT(a().about.link_rect.x1, a().about.link_rect.x0) << "the first frame tells where the link is";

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
  w.f = 2.0;
  about_event(WindowEvent{WindowEvent::CursorMoved{200, 300}});
  EXPECT_EQ(a().about.pointer, (Point{100, 150}));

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
  std::shared_ptr<FakeAboutWindow> kept = made.lock();
  about_event(WindowEvent{WindowEvent::CloseRequested{}});
  EXPECT_FALSE(kept->visible);
  EXPECT_EQ(kept->surface_releases, 1);
}

TEST_F(AboutWindowTest, OnlyALeftPressWithinTwoPixelsOfTheLinkOpensTheMakersPage) {
  about();
  const Rect r = a().about.link_rect;
  const double mid_x = (r.x0 + r.x1) / 2;
  const double mid_y = (r.y0 + r.y1) / 2;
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
  const int drawn = w.presents;

  advance(20ms);
  // Hidden main window, clean model: only the About window's frame wakes it.
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{frame + 33'333'000ns});
  advance(13'332'999ns);
  app_about_to_wait(a());
  EXPECT_EQ(w.presents, drawn);
  advance(1ns);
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
  a().about_frame_at -= 5ms;  // the About window's frame falls due first
  EXPECT_EQ(app_about_to_wait(a()), ControlFlow{a().about_frame_at + 33'333'000ns});
}

TEST_F(AboutWindowTest, RedrawsTellTheLinkAndOtherEventsAreIgnored) {
  about();
  FakeAboutWindow &w = about_window();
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
  EXPECT_EQ(a().modifiers, 0u);
}

}  // namespace

// ---------------------------------------------------------------------------
// Accessibility

class A11yAppTest : public AppTest {
 protected:
  void open() {
    resume();
    event(AppEvent{AppEvent::Message{"open"}});
    ASSERT_TRUE(window().visible);
  }
  FakeA11yAdapter &adapter() { return *shell.adapter; }
  void act(A11yAction action, uint64_t node) {
    event(AppEvent{AppEvent::Accessibility{AppEvent::Accessibility::Action{action, node}}});
  }
  const A11yNode *published(uint64_t id) {
    if (adapter().published.empty()) return nullptr;
    const A11yTree &last = adapter().published.back();
    const auto it = std::ranges::find(last.nodes, id, &A11yNode::id);
    return it == last.nodes.end() ? nullptr : &*it;
  }
  bool settings_saved() { return std::filesystem::exists(dir.path() / "settings.json"); }
};

TEST_F(A11yAppTest, TheAdapterComesOnceWithTheWindowBeforeItIsShown) {
  resume();
  app_resumed(a());
  EXPECT_EQ(shell.adapters_made, 1);
  EXPECT_FALSE(shell.window_shown_before_adapter);
  EXPECT_EQ(a().a11y_adapter.get(), shell.adapter);
}

TEST_F(A11yAppTest, ATreeGoesOutWhenAnythingItShowsChangedAndOnlyThen) {
  open();
  const size_t first = adapter().published.size();
  ASSERT_GE(first, 1u);
  ASSERT_NE(published(13), nullptr);
  EXPECT_EQ(published(13)->range->value, 80);
  redraw(a());
  EXPECT_EQ(adapter().published.size(), first) << "nothing changed";

  // Each changes a slider's value alone: no name, role or place moves.
  const struct {
    const char *what;
    std::function<void(Model &)> change;
    uint64_t node;
    double value;
  } cases[] = {
      {"volume", [](Model &m) { m.saved.volume = 0.83; }, 13, 83},
      {"knob", [](Model &m) { m.saved.knob = m.saved.knob + 1; }, 4, 4},
  };
  for (const auto &c : cases) {
    const size_t before = adapter().published.size();
    c.change(model());
    redraw(a());
    ASSERT_EQ(adapter().published.size(), before + 1) << c.what;
    EXPECT_EQ(published(c.node)->range->value, c.value) << c.what;
  }
}

TEST_F(A11yAppTest, ATreeNoReaderTookIsSentAgainOnceOneListens) {
  resume();
  adapter().active = false;
  event(AppEvent{AppEvent::Message{"open"}});
  EXPECT_TRUE(adapter().published.empty());
  EXPECT_TRUE(a().a11y_signature.empty()) << "not stored while nobody listens";
  adapter().active = true;
  redraw(a());
  EXPECT_EQ(adapter().published.size(), 1u);
  EXPECT_FALSE(a().a11y_signature.empty());
}

TEST_F(A11yAppTest, TheFirstTreeIsForcedAndDeactivationForgetsWhatWasSent) {
  open();
  const size_t sent = adapter().published.size();
  event(AppEvent{AppEvent::Accessibility{AppEvent::Accessibility::InitialTree{}}});
  EXPECT_EQ(adapter().published.size(), sent + 1) << "the same tree, asked for";
  event(AppEvent{AppEvent::Accessibility{AppEvent::Accessibility::Deactivated{}}});
  EXPECT_TRUE(a().a11y_signature.empty());
  redraw(a());
  EXPECT_EQ(adapter().published.size(), sent + 2);
}

TEST_F(A11yAppTest, StepsGoThroughTheModelsSettersAndLimits) {
  open();
  const struct {
    const char *what;
    std::function<void(Model &)> set;
    A11yAction action;
    uint64_t node;
    std::function<bool(const Model &, const Saved &before)> expect;
    bool saves;
  } cases[] = {
      {"knob up", [](Model &m) { m.saved.knob = 0; }, A11yAction::Increment, 4,
       [](const Model &m, const Saved &) { return m.saved.knob == 1; }, true},
      {"knob at +5", [](Model &m) { m.saved.knob = 5; }, A11yAction::Increment, 4,
       [](const Model &m, const Saved &) { return m.saved.knob == 5; }, false},
      {"knob at -5", [](Model &m) { m.saved.knob = -5; }, A11yAction::Decrement, 4,
       [](const Model &m, const Saved &) { return m.saved.knob == -5; }, false},
      {"tempo down", [](Model &m) { m.saved.bpm = 120; }, A11yAction::Decrement, 12,
       [](const Model &m, const Saved &) { return m.saved.bpm == 119; }, true},
      {"volume past 1", [](Model &m) { m.saved.volume = 0.95; }, A11yAction::Increment, 13,
       [](const Model &m, const Saved &) { return m.saved.volume == 1.0; }, true},
      {"volume below 0", [](Model &m) { m.saved.volume = 0.05; }, A11yAction::Decrement, 13,
       [](const Model &m, const Saved &) { return m.saved.volume == 0.0; }, true},
      {"screen", [](Model &) {}, A11yAction::Increment, 2,
       [](const Model &m, const Saved &before) { return m.saved == before; }, false},
      {"no such node", [](Model &) {}, A11yAction::Increment, 999,
       [](const Model &m, const Saved &before) { return m.saved == before; }, false},
  };
  for (const auto &c : cases) {
    std::filesystem::remove(dir.path() / "settings.json");
    c.set(model());
    const Saved before = model().saved;
    act(c.action, c.node);
    EXPECT_TRUE(c.expect(model(), before)) << c.what;
    EXPECT_EQ(settings_saved(), c.saves) << c.what;
  }
}

TEST_F(A11yAppTest, AFocusActionIsRememberedAndPublished) {
  open();
  act(A11yAction::Focus, 4);
  EXPECT_EQ(a().a11y_focus, 4u);
  redraw(a());
  EXPECT_EQ(adapter().published.back().focus, 4u);
}

TEST_F(A11yAppTest, AClickPressesAndReleasesTheTargetAtItsCentre) {
  open();
  a().pointer = Point{1, 2};
  act(A11yAction::Click, 100);
  EXPECT_TRUE(model().last_chord.has_value()) << "pad 1 played";
  EXPECT_TRUE(model().held_pads.empty()) << "and was let go";
  EXPECT_EQ(a().pointer, (Point{1, 2}));
  EXPECT_FALSE(a().pointer_state.press.has_value());

  // Not on screen: without a take there is no Play button.
  act(A11yAction::Click, 6);
  EXPECT_FALSE(model().playing);
}

// The open picker lies over the lowest row of pads and the knob, which are
// still in the region list beneath it: a click there reaches nothing.
TEST_F(A11yAppTest, AClickOnATargetCoveredByThePickerDoesNothing) {
  open();
  model().picker_open = true;
  redraw(a());
  const Saved saved = model().saved;
  for (uint64_t node : {106u, 3u, 4u}) {
    act(A11yAction::Click, node);
    EXPECT_EQ(model().saved, saved) << node;
    EXPECT_TRUE(model().picker_open) << node;
    EXPECT_FALSE(model().last_chord.has_value()) << node;
    EXPECT_FALSE(model().seventh_pad) << node;
  }
  // What lies on top still takes its click.
  act(A11yAction::Click, 304);
  EXPECT_EQ(model().saved.tonic, 4);
}
