#include "shell/pointer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "display/draw.h"
#include "export/video_job.h"
#include "music/model.h"
#include "music/pads.h"
#include "music/record_state.h"
#include "music/settings.h"
#include "sound/audio_shared.h"
#include "support/model_support.h"
#include "support/test_support.h"
#include "synth.h"

namespace {

using model_support::take_event;

constexpr double kStart = 10000.0;  // the driven clock's first reading, ms

HitRegion region(double x0, double y0, double x1, double y1, HitTarget target) {
  return {{x0, y0, x1, y1}, target};
}

HitTarget kind(HitKind k) { return {k, 0}; }

// The tall face's regions in paint order, as an idle frame leaves them.
std::vector<HitRegion> tall_regions(bool picker_open) {
  std::vector<HitRegion> r;
  r.push_back(region(12, 12, 316, 316, kind(HitKind::Screen)));
  for (int cell = 0; cell < 9; ++cell) {
    const double x0 = 12 + 104 * (cell % 3);
    const double y0 = 328 + 104 * (cell / 3);
    const HitTarget target = cell < 7    ? HitTarget::pad(static_cast<uint64_t>(cell))
                             : cell == 7 ? kind(HitKind::Tab)
                                         : kind(HitKind::Knob);
    r.push_back(region(x0, y0, x0 + 96, y0 + 96, target));
  }
  r.push_back(region(12, 644, 40, 672, kind(HitKind::Record)));
  r.push_back(region(46, 644, 130, 672, kind(HitKind::Key)));
  r.push_back(region(136, 644, 220, 672, kind(HitKind::Bpm)));
  r.push_back(region(288, 644, 316, 672, kind(HitKind::Pin)));
  r.push_back(region(254, 644, 282, 672, kind(HitKind::Volume)));
  if (picker_open) {
    r.push_back(region(46, 520, 298, 632, kind(HitKind::Picker)));
    r.push_back(region(54, 528, 170, 556, HitTarget::picker_mode(false)));
    r.push_back(region(174, 528, 290, 556, HitTarget::picker_mode(true)));
    for (uint32_t pc = 0; pc < 12; ++pc) {
      const double x0 = 54 + 40 * (pc % 6);
      const double y0 = pc < 6 ? 564 : 596;
      r.push_back(region(x0, y0, x0 + 36, y0 + 28, HitTarget::picker_key(pc)));
    }
  }
  r.push_back(region(320, 16, 328, 668, kind(HitKind::Edge)));
  r.push_back(region(310, 674, 328, 684, kind(HitKind::Edge)));
  return r;
}

// The wide face with a take present: pads, knob, the take buttons and the edge.
std::vector<HitRegion> wide_take_regions() {
  std::vector<HitRegion> r;
  r.push_back(region(12, 12, 268, 268, kind(HitKind::Screen)));
  for (int cell = 0; cell < 9; ++cell) {
    const double x0 = 280 + 88 * (cell % 3);
    const double y0 = 12 + 88 * (cell / 3);
    const HitTarget target = cell < 7    ? HitTarget::pad(static_cast<uint64_t>(cell))
                             : cell == 7 ? kind(HitKind::Tab)
                                         : kind(HitKind::Knob);
    r.push_back(region(x0, y0, x0 + 80, y0 + 80, target));
  }
  r.push_back(region(12, 280, 40, 308, kind(HitKind::Record)));
  r.push_back(region(45, 280, 73, 308, kind(HitKind::Play)));
  r.push_back(region(78, 280, 130, 308, kind(HitKind::Audio)));
  r.push_back(region(135, 280, 180, 308, kind(HitKind::Midi)));
  r.push_back(region(185, 280, 235, 308, kind(HitKind::Video)));
  r.push_back(region(240, 280, 268, 308, kind(HitKind::DropTake)));
  r.push_back(region(540, 16, 548, 304, kind(HitKind::Edge)));
  r.push_back(region(530, 310, 548, 320, kind(HitKind::Edge)));
  return r;
}

constexpr Point kTallKnob{268, 584};
constexpr Point kWideKnob{496, 228};
constexpr Point kKey{88, 658};
constexpr Point kBpm{178, 658};
constexpr Point kVolume{268, 658};
constexpr Point kTallEdge{324, 300};
constexpr Point kWideEdge{544, 150};
constexpr Point kAudio{100, 294};
constexpr Point kVideo{210, 294};

// A point at this angle (degrees, 0 up, clockwise) and distance from a centre.
Point at_angle(Point centre, double degrees, double radius = 40.0) {
  const double a = degrees * std::numbers::pi / 180.0;
  return {centre.x + radius * std::sin(a), centre.y - radius * std::cos(a)};
}

Point offset(Point p, double dx, double dy) { return {p.x + dx, p.y + dy}; }


// A model on a driven clock, saving into its own folder, with a stream that
// counts as running so that no wake waits; the tall idle face; hooks that
// record what they were asked. The window sits away from the screen's origin
// so that window and screen positions differ.
class Pointer : public testing::Test {
 protected:
  Pointer() {
    audio.handle.shared->stream_running = true;
    draw.regions = tall_regions(false);
    hooks.start_window_move = [this] { ++window_moves; };
    hooks.toggle_pin = [this] { ++pin_toggles; };
    hooks.set_layout = [this](bool wide) {
      layouts.push_back(wide);
      model.saved.wide = wide;
    };
    hooks.prepare_file = [this](HitKind k) {
      prepared.push_back(k);
      return next_file;
    };
    hooks.start_drag_out = [this](const std::filesystem::path &file) { drags.push_back(file); };
    hooks.save_take_dialog = [this](HitKind k) { dialogs.push_back(k); };
  }
  ~Pointer() override {
    audio.handle.shared->instance = nullptr;
    synth_destroy(instance);
    chord_option_set_seventh(0);
  }

  void down(Point p, PressButton button = PressButton::Left) {
    on_pointer_down(state, model, draw, hooks, window, p, button);
  }
  void move(Point p) { on_pointer_move(state, model, draw, hooks, window, p); }
  void up() { on_pointer_up(state, model, draw, hooks); }
  void click(Point p) {
    down(p);
    up();
  }
  void wheel(Point p, double delta, bool pixel) { on_wheel(state, model, draw, window, p, delta, pixel); }

  Saved saved_on_disk() const {
    std::ifstream in(dir.path() / "settings.json");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    return parse_settings(text);
  }

  void give_take() {
    model.take = {take_event(0.0), take_event(0.5)};
    model.raw_take = model.take;
    model.take_seconds = model.loop_seconds = model.raw_seconds = 2.0;
    model.record_state = RecordState::TakePresent;
    draw.regions = wide_take_regions();
  }

  void start_engine() {
    instance = synth_create(48000.0);
    audio.handle.shared->instance = instance;
  }
  // Whether the engine's transport runs once it has taken its commands.
  bool transport_running() {
    synth_render(instance, nullptr, nullptr, 0);
    return synth_transport_running(instance) != 0;
  }

  ManualClock clock{kStart};
  test_support::TempDir dir;
  AudioSetup audio = create_audio();
  Model model{audio.handle, dir.path()};
  SynthInstance *instance = nullptr;
  DrawState draw;
  PointerState state;
  PointerHooks hooks;
  PointerWindow window{{1000, 200}, 1.0, 0.0};

  int window_moves = 0;
  int pin_toggles = 0;
  std::vector<bool> layouts;
  std::vector<HitKind> prepared;
  std::optional<std::filesystem::path> next_file;
  std::vector<std::filesystem::path> drags;
  std::vector<HitKind> dialogs;
};

// ---------------------------------------------------------------------------
// The knob

TEST_F(Pointer, KnobDraggedAroundItsCentreStepsWithHysteresisAndStopsPastTheEnds) {
  struct Step {
    double angle;  // where the pointer goes, degrees around the centre
    int32_t knob;  // the knob afterwards
  };
  const struct {
    const char *name;
    int32_t start_knob;
    double press_angle;
    std::vector<Step> path;
  } cases[] = {
      // 0.6 of a step (18 degrees) up, then back below 0.4 of a step.
      {"hysteresis", 0, 0.0, {{17.9, 0}, {18.1, 1}, {30.0, 1}, {12.1, 1}, {11.9, 0}, {-17.9, 0}, {-18.1, -1}}},
      // Anticlockwise from the start works the same way.
      {"anticlockwise", 2, 90.0, {{72.1, 2}, {71.9, 1}, {41.9, 0}, {-60.0, -3}, {-150.0, -5}}},
      // The turn runs at most 10.5 degrees past 5, so coming back takes 28.5.
      {"overturn", 4, 0.0, {{20.0, 5}, {60.0, 5}, {120.0, 5}, {92.0, 5}, {91.4, 4}}},
      {"overturn at -5", -4, 0.0, {{-60.0, -5}, {-90.0, -5}, {-61.6, -5}, {-61.4, -4}}},
      // Passing straight down is a small turn, not a jump of 360 degrees.
      {"across the bottom", 0, 150.0, {{170.0, 1}, {-170.0, 1}, {-150.0, 2}}},
      {"back across the bottom", 0, -150.0, {{-170.0, -1}, {170.0, -1}, {150.0, -2}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    clock.advance(1000.0);  // no double click with the previous case
    model.saved.knob = c.start_knob;
    down(at_angle(kTallKnob, c.press_angle));
    EXPECT_TRUE(model.knob_dragging);
    for (const Step &s : c.path) {
      move(at_angle(kTallKnob, s.angle));
      EXPECT_EQ(model.saved.knob, s.knob) << "at " << s.angle;
    }
    up();
    EXPECT_FALSE(model.knob_dragging);
    EXPECT_FALSE(state.knob_drag);
    EXPECT_EQ(saved_on_disk().knob, c.path.back().knob);
  }
}

TEST_F(Pointer, NearTheCentreTheKnobFollowsVerticalMovement) {
  model.saved.knob = 0;
  down(kTallKnob);
  move(offset(kTallKnob, 0, -15));  // 15 px up: 30 degrees
  EXPECT_EQ(model.saved.knob, 1);
  move(offset(kTallKnob, 0, -7));  // 8 px down: 14 degrees left, within the hysteresis
  EXPECT_EQ(model.saved.knob, 1);
  move(offset(kTallKnob, 0, 2));  // 9 px more: -4 degrees in all
  EXPECT_EQ(model.saved.knob, 0);
  up();
}

TEST_F(Pointer, TheCentreZoneShrinksWithTheWideLayoutsSmallerKnob) {
  // 14 px right of the centre and 7 px below it, then 14 px up: within 16 px
  // of the tall knob's centre (a vertical drag of 28 degrees), but beyond the
  // 13.3 px of the wide layout's 80 px knob (a rotary turn of about -53).
  struct {
    const char *name;
    std::vector<HitRegion> regions;
    Point centre;
    int32_t knob;
  } cases[] = {
      {"tall", tall_regions(false), kTallKnob, 1},
      {"wide", wide_take_regions(), kWideKnob, -2},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    clock.advance(1000.0);
    model.saved.knob = 0;
    draw.regions = c.regions;
    down(offset(c.centre, 14, 7));
    move(offset(c.centre, 14, -7));
    EXPECT_EQ(model.saved.knob, c.knob);
    up();
  }
}

TEST_F(Pointer, ADoubleClickOnTheKnobResetsItAndStartsNoDrag) {
  model.saved.knob = 4;
  down(kTallKnob);
  up();
  clock.advance(399.0);
  down(kTallKnob);
  EXPECT_EQ(model.saved.knob, -3);
  EXPECT_EQ(saved_on_disk().knob, -3);
  EXPECT_FALSE(model.knob_dragging);
  EXPECT_FALSE(state.knob_drag);
  EXPECT_FALSE(state.press);
  move(at_angle(kTallKnob, 90.0));
  EXPECT_EQ(model.saved.knob, -3);
  up();

  // A third click in a row is a new drag again.
  clock.advance(100.0);
  down(kTallKnob);
  EXPECT_TRUE(model.knob_dragging);
  up();
}

TEST(CountClicks, TheDoubleClickTimeIsTheSystemsWhenAbove50ElseFourHundred) {
  const struct {
    double system_ms;
    double gap_ms;
    int32_t count;
  } cases[] = {
      {0.0, 399.0, 2},   {0.0, 400.0, 1},   {50.0, 399.0, 2},  {50.0, 51.0, 2},
      {51.0, 50.9, 2},   {51.0, 51.0, 1},   {700.0, 650.0, 2}, {700.0, 700.0, 1},
      {-5.0, 399.0, 2},
  };
  ManualClock clock{kStart};
  for (const auto &c : cases) {
    ClickTracker clicks;
    EXPECT_EQ(count_clicks(clicks, kind(HitKind::Knob), c.system_ms), 1);
    clock.advance(c.gap_ms);
    EXPECT_EQ(count_clicks(clicks, kind(HitKind::Knob), c.system_ms), c.count)
        << c.system_ms << " ms, gap " << c.gap_ms;
    clock.advance(1000.0);
  }
}

TEST(CountClicks, CountsOnOnlyOnTheSameTargetAndPayload) {
  ManualClock clock{kStart};
  ClickTracker clicks;
  // Each click restarts the time: the third comes 600 ms after the first.
  EXPECT_EQ(count_clicks(clicks, HitTarget::pad(1), 0.0), 1);
  clock.advance(300.0);
  EXPECT_EQ(count_clicks(clicks, HitTarget::pad(1), 0.0), 2);
  clock.advance(300.0);
  EXPECT_EQ(count_clicks(clicks, HitTarget::pad(1), 0.0), 3);
  clock.advance(100.0);
  EXPECT_EQ(count_clicks(clicks, HitTarget::pad(2), 0.0), 1);
  clock.advance(100.0);
  EXPECT_EQ(count_clicks(clicks, HitTarget::picker_key(3), 0.0), 1);
  clock.advance(100.0);
  EXPECT_EQ(count_clicks(clicks, HitTarget::picker_key(4), 0.0), 1);
}

TEST(KnobAngle, IsZeroUpAndGrowsClockwiseAroundTheFirstKnob) {
  std::vector<HitRegion> regions = tall_regions(false);
  // A second knob region later in the list does not move the centre.
  regions.push_back(region(0, 0, 10, 10, kind(HitKind::Knob)));
  EXPECT_NEAR(knob_angle(regions, offset(kTallKnob, 0, -30)), 0.0, 1e-9);
  EXPECT_NEAR(knob_angle(regions, offset(kTallKnob, 30, 0)), 90.0, 1e-9);
  EXPECT_NEAR(knob_angle(regions, offset(kTallKnob, -30, 0)), -90.0, 1e-9);
  EXPECT_NEAR(knob_angle(regions, offset(kTallKnob, 0, 30)), 180.0, 1e-9);
  EXPECT_NEAR(knob_angle({}, {10, 10}), 135.0, 1e-9);
}

// ---------------------------------------------------------------------------
// Key, tempo and volume buttons

TEST_F(Pointer, DraggingTheKeyButtonMovesOneSemitonePerTenPixels) {
  const struct {
    double up_px;
    int32_t tonic;  // from C
  } cases[] = {{4, 0}, {5, 1}, {24, 2}, {25, 3}, {-5, 11}, {-24, 10}, {-25, 9}, {120, 0}, {-125, 11}};
  for (const auto &c : cases) {
    model.saved.tonic = 0;
    down(kKey);
    move(offset(kKey, 7, -c.up_px));
    EXPECT_EQ(model.saved.tonic, c.tonic) << c.up_px;
    up();
  }
}

TEST_F(Pointer, AKeyDragPreviewsTheNewKeyOnReleaseInsteadOfOpeningThePicker) {
  model.saved.tonic = 0;
  model.last_chord = ChordLabel{};
  down(kKey);
  move(offset(kKey, 0, -5));
  EXPECT_EQ(model.saved.tonic, 1);
  EXPECT_FALSE(model.last_chord);
  EXPECT_EQ(saved_on_disk().tonic, 1);
  // Back to where it started: still a drag.
  move(kKey);
  EXPECT_EQ(model.saved.tonic, 0);
  model.preview_pending = 1;  // a wheel preview waiting: the release's preview takes its place
  up();
  EXPECT_FALSE(model.picker_open);
  EXPECT_EQ(model.preview_pending, 0);

  // A press that moves less than a semitone is a click: the picker toggles.
  down(kKey);
  move(offset(kKey, 0, -4));
  up();
  EXPECT_TRUE(model.picker_open);
  draw.regions = tall_regions(true);
  click(kKey);  // the key button keeps the picker open for its own click
  EXPECT_FALSE(model.picker_open);
}

TEST_F(Pointer, TheTempoButtonIsAClickUpToTwoPixelsAndADragFromThree) {
  const struct {
    std::vector<Point> path;  // pointer offsets from the press
    bool metronome;           // toggled by the release
    int32_t bpm;              // from 120
  } cases[] = {
      {{{0, -2}}, true, 120},
      {{{0, 2}}, true, 120},
      {{{40, 0}, {-40, 1}}, true, 120},  // sideways movement never counts
      {{{0, -3}}, false, 121},
      {{{0, 3}}, false, 119},
      {{{0, -30}}, false, 130},
      {{{0, -4.5}}, false, 122},  // 1.5 beats: halves away from zero
      {{{0, 4.5}}, false, 118},
      {{{0, -6}, {0, -1}}, false, 120},  // back near the start after a drag: still no click
      {{{0, -400}}, false, 200},
      {{{0, 400}}, false, 60},
  };
  for (const auto &c : cases) {
    model.saved.bpm = 120;
    model.metronome = false;
    down(kBpm);
    for (Point d : c.path) move(offset(kBpm, d.x, d.y));
    up();
    EXPECT_EQ(model.metronome, c.metronome) << c.path.back().y;
    EXPECT_EQ(model.saved.bpm, c.bpm) << c.path.back().y;
  }
}

TEST_F(Pointer, TheMetronomeClickRunsTheTransportOnlyWithoutACountInOrTake) {
  start_engine();
  click(kBpm);
  EXPECT_TRUE(model.metronome);
  EXPECT_TRUE(audio.handle.shared->metronome);
  EXPECT_TRUE(transport_running());
  click(kBpm);
  EXPECT_FALSE(model.metronome);
  EXPECT_FALSE(audio.handle.shared->metronome);
  EXPECT_FALSE(transport_running());

  // During the count-in the transport counts beats in and is left alone.
  synth_start_transport(instance, 0.0, 4);
  model.record_state = RecordState::CountIn;
  model.last_beat_count = 3;
  click(kBpm);
  click(kBpm);
  EXPECT_TRUE(transport_running());
  EXPECT_EQ(model.last_beat_count, 0);

  // With a take the metronome stays silent.
  synth_stop_transport(instance);
  model.record_state = RecordState::TakePresent;
  click(kBpm);
  EXPECT_TRUE(model.metronome);
  EXPECT_FALSE(transport_running());
}

TEST_F(Pointer, DraggingTheVolumeButtonCoversTheRangeInOneHundredTwentyPixels) {
  const struct {
    double up_px;
    double volume;  // from 0.5
  } cases[] = {{12, 0.6}, {-30, 0.25}, {60, 1.0}, {90, 1.0}, {-80, 0.0}};
  for (const auto &c : cases) {
    model.saved.volume = 0.5;
    down(kVolume);
    EXPECT_TRUE(model.volume_touched);
    move(offset(kVolume, 0, -c.up_px));
    EXPECT_NEAR(model.saved.volume, c.volume, 1e-12) << c.up_px;
    up();
    EXPECT_NEAR(model.saved.volume, c.volume, 1e-12) << "a drag does not mute";
    EXPECT_FALSE(model.volume_touched);
  }
  EXPECT_NEAR(audio.handle.shared->gain.get(), 0.0f, 1e-6);
}

TEST_F(Pointer, AVolumeClickMutesAndTheNextRestores) {
  model.saved.volume = 0.6;
  down(kVolume);
  move(offset(kVolume, 0, -2));  // still a click
  up();
  EXPECT_EQ(model.saved.volume, 0.0);
  EXPECT_EQ(saved_on_disk().volume, 0.0);
  EXPECT_FALSE(model.volume_touched);
  EXPECT_EQ(model.volume_changed_ms, kStart);
  click(kVolume);
  EXPECT_DOUBLE_EQ(model.saved.volume, 0.6);
}

TEST_F(Pointer, AVolumeClickAtZeroWithNoMuteBeforeGivesPointEight) {
  model.saved.volume = 0.0;
  click(kVolume);
  EXPECT_DOUBLE_EQ(model.saved.volume, 0.8);
}

// ---------------------------------------------------------------------------
// The edge

TEST_F(Pointer, DraggingTheEdgeSwitchesLayoutsPastFourHundredThirtyAndFifty) {
  down(kTallEdge);
  EXPECT_TRUE(draw.resize_drag);
  move(offset(kTallEdge, 122, 40));  // 450 wide: not yet
  EXPECT_TRUE(layouts.empty());
  move(offset(kTallEdge, 123, 40));
  ASSERT_EQ(layouts, std::vector<bool>{true});
  // Back within 430..450 of the tall start width nothing changes.
  move(offset(kTallEdge, 102, 0));
  EXPECT_EQ(layouts.size(), 1u);
  move(offset(kTallEdge, 101.5, 0));
  EXPECT_EQ(layouts, (std::vector<bool>{true, false}));
  up();
  EXPECT_FALSE(draw.resize_drag);

  // From the wide layout: 118 px to the left is 430 wide, 118.5 is below it.
  model.saved.wide = true;
  layouts.clear();
  draw.regions = wide_take_regions();
  down(kWideEdge);
  move(offset(kWideEdge, -118, 0));
  EXPECT_TRUE(layouts.empty());
  move(offset(kWideEdge, -118.5, 0));
  EXPECT_EQ(layouts, std::vector<bool>{false});
  up();
}

TEST_F(Pointer, DragsFollowTheScreenNotTheWindow) {
  down(kTallEdge);
  // The window grew to the right under a still pointer's screen position:
  // the pointer's window position moved, its screen position did not.
  window.offset.x -= 200;
  move(offset(kTallEdge, 200, 0));
  EXPECT_TRUE(layouts.empty());
  window.offset.x += 200;
  move(offset(kTallEdge, 123, 0));
  EXPECT_EQ(layouts, std::vector<bool>{true});
  up();

  down(kBpm);
  window.offset.y -= 10;
  move(offset(kBpm, 0, 10));
  up();
  EXPECT_TRUE(model.metronome);
  EXPECT_EQ(model.saved.bpm, 120);
}

TEST_F(Pointer, HoverMarksTheEdgeAndOnlyThePickersButtons) {
  move(kTallEdge);
  EXPECT_TRUE(draw.edge_hover);
  EXPECT_FALSE(draw.hover);
  move({319, 300});
  EXPECT_FALSE(draw.edge_hover);

  draw.regions = tall_regions(true);
  move({60, 570});
  EXPECT_EQ(draw.hover, HitTarget::picker_key(0));
  move({180, 540});
  EXPECT_EQ(draw.hover, HitTarget::picker_mode(true));
  move({92, 610});  // the panel between two keys
  EXPECT_FALSE(draw.hover);
  move({-5, -5});
  EXPECT_FALSE(draw.hover);
}

// ---------------------------------------------------------------------------
// The wheel

TEST_F(Pointer, PixelWheelDistanceOverTheKnobAddsUpToThirtyPerStep) {
  model.saved.knob = 0;
  for (int i = 0; i < 3; ++i) wheel(kTallKnob, 10.0, true);
  EXPECT_EQ(model.saved.knob, 0);  // 30 is not beyond 30
  wheel(kTallKnob, 0.5, true);
  EXPECT_EQ(model.saved.knob, 1);
  EXPECT_EQ(state.wheel_accum, 0.0);
  // The scale factor does not scale the knob's distance.
  window.scale_factor = 2.0;
  wheel(kTallKnob, 20.0, true);
  wheel(kTallKnob, -25.0, true);
  wheel(kTallKnob, -25.5, true);
  EXPECT_EQ(model.saved.knob, 0);
  // A fast flick is still one step.
  wheel(kTallKnob, -200.0, true);
  EXPECT_EQ(model.saved.knob, -1);

  // Lines step at once, unless barely turned.
  wheel(kTallKnob, 0.1, false);
  EXPECT_EQ(model.saved.knob, -1);
  wheel(kTallKnob, 0.11, false);
  EXPECT_EQ(model.saved.knob, 0);
  wheel(kTallKnob, -3.0, false);
  EXPECT_EQ(model.saved.knob, -1);
  model.saved.knob = 5;
  wheel(kTallKnob, 1.0, false);
  EXPECT_EQ(model.saved.knob, 5);
}

TEST_F(Pointer, TheWheelOverTheKeyChangesTheTonicAndSchedulesOnePreview) {
  model.saved.tonic = 0;
  model.picker_open = true;
  wheel(kKey, -1.0, false);
  EXPECT_EQ(model.saved.tonic, 11);
  EXPECT_FALSE(model.picker_open);
  EXPECT_EQ(saved_on_disk().tonic, 11);
  EXPECT_EQ(model.preview_pending, 1);
  EXPECT_EQ(model.preview_due, kStart + 150.0);
  clock.advance(100.0);
  wheel(kKey, 1.0, false);
  wheel(kKey, 1.0, false);
  EXPECT_EQ(model.saved.tonic, 1);
  EXPECT_EQ(model.preview_due, kStart + 250.0);  // the earlier notches' preview is put off
}

TEST_F(Pointer, SmallWheelDeltasDoNothingToKeyTempoAndVolume) {
  window.scale_factor = 2.0;
  const struct {
    double delta;
    bool pixel;
    bool acts;
  } cases[] = {{1.0, true, false}, {-1.0, true, false}, {1.2, true, true}, {0.5, false, false},
               {-0.5, false, false}, {0.6, false, true}, {-0.6, false, true}};
  for (const auto &c : cases) {
    model.saved = Saved{};
    model.saved.tonic = 5;
    wheel(kKey, c.delta, c.pixel);
    wheel(kBpm, c.delta, c.pixel);
    wheel(kVolume, c.delta, c.pixel);
    const int32_t step = c.acts ? (c.delta > 0 ? 1 : -1) : 0;
    EXPECT_EQ(model.saved.tonic, 5 + step) << c.delta << (c.pixel ? " px" : " lines");
    EXPECT_EQ(model.saved.bpm, 120 + step) << c.delta;
    EXPECT_NEAR(model.saved.volume, 0.8 + 0.05 * step, 1e-12) << c.delta;
  }
  // Outside every region, or over another control, the wheel does nothing.
  model.saved = Saved{};
  wheel({-1, -1}, 5.0, false);
  wheel(offset(kTallKnob, -104, 0), 5.0, false);
  EXPECT_EQ(model.saved, Saved{});
}

// ---------------------------------------------------------------------------
// Pads, pin, picker and empty space

TEST_F(Pointer, PadsAndTheSeventhsPadPlayWhilePressed) {
  down({60, 380});  // pad 0
  EXPECT_TRUE(model.held_pads.contains(0));
  EXPECT_TRUE(model.dirty);
  up();
  EXPECT_FALSE(model.held_pads.contains(0));

  down({168, 588});  // the sevenths pad
  EXPECT_TRUE(model.seventh_pad);
  EXPECT_TRUE(model.seventh);
  EXPECT_TRUE(model.options_shown);
  up();
  EXPECT_FALSE(model.seventh_pad);
  EXPECT_FALSE(model.seventh);
}

TEST_F(Pointer, ARightPressOnlyClosesThePickerOutsideItsControls) {
  model.picker_open = true;
  draw.regions = tall_regions(true);
  down({60, 570}, PressButton::Right);  // a key in the picker
  EXPECT_TRUE(model.picker_open);
  EXPECT_EQ(model.saved.tonic, 1);
  down(kBpm, PressButton::Right);
  EXPECT_TRUE(model.picker_open);
  down({60, 380}, PressButton::Right);  // pad 0
  EXPECT_FALSE(model.picker_open);
  EXPECT_TRUE(model.held_pads.empty());
  EXPECT_FALSE(state.press);
}

TEST_F(Pointer, ThePickerChoosesTheKeyAndAPressElsewhereClosesIt) {
  model.picker_open = true;
  draw.regions = tall_regions(true);
  down({60, 540});  // Major
  EXPECT_FALSE(model.saved.minor);
  EXPECT_TRUE(model.picker_open);
  down({60, 570});  // C: chosen and closed
  EXPECT_EQ(model.saved.tonic, 0);
  EXPECT_FALSE(model.picker_open);
  EXPECT_EQ(saved_on_disk().tonic, 0);

  model.picker_open = true;
  down({92, 610});  // the panel itself keeps it open and does nothing
  EXPECT_TRUE(model.picker_open);
  EXPECT_FALSE(state.press);
  down({20, 20});  // the screen
  EXPECT_FALSE(model.picker_open);
}

TEST_F(Pointer, EmptySpaceMovesOnlyAPinnedWindowAndThePinButtonPins) {
  down({5, 5});
  EXPECT_EQ(window_moves, 0);
  down({302, 658});  // pin
  EXPECT_TRUE(model.pinned);
  EXPECT_EQ(pin_toggles, 1);
  EXPECT_FALSE(state.press);
  down({5, 5});
  EXPECT_EQ(window_moves, 1);
  down({302, 658});
  EXPECT_FALSE(model.pinned);
  EXPECT_EQ(pin_toggles, 2);
}

// ---------------------------------------------------------------------------
// The take buttons

TEST_F(Pointer, AClickOnATakeButtonOpensItsSaveDialog) {
  give_take();
  down(kAudio);
  move(offset(kAudio, 2, 2));  // 2.8 px: still a click
  up();
  EXPECT_EQ(dialogs, std::vector<HitKind>{HitKind::Audio});
  EXPECT_TRUE(prepared.empty());
  EXPECT_TRUE(drags.empty());
}

TEST_F(Pointer, DraggingATakeButtonThreePixelsDragsItsFileOut) {
  give_take();
  next_file = "/takes/A/my chords.wav";
  down(kAudio);
  move(offset(kAudio, 3, 0));  // sideways counts here
  EXPECT_EQ(prepared, std::vector<HitKind>{HitKind::Audio});
  EXPECT_EQ(drags, std::vector<std::filesystem::path>{"/takes/A/my chords.wav"});
  EXPECT_FALSE(state.press);
  move(offset(kAudio, 10, 0));
  up();  // the release after the drop is no click
  EXPECT_EQ(drags.size(), 1u);
  EXPECT_TRUE(dialogs.empty());
}

TEST_F(Pointer, AVideoDragWaitsForTheRenderThatThePressStarted) {
  give_take();
  down(kVideo);
  EXPECT_EQ(prepared, std::vector<HitKind>{HitKind::Video});
  model.video_rendering = true;  // what the press's ask started
  move(offset(kVideo, 0, 5));
  move(offset(kVideo, 0, 6));
  EXPECT_EQ(prepared.size(), 3u);  // asked again on every move while rendering
  EXPECT_TRUE(drags.empty());
  next_file = "/takes/B/Quaverly take.mp4";
  move(offset(kVideo, 0, 7));
  EXPECT_EQ(drags.size(), 1u);
  up();
  EXPECT_TRUE(dialogs.empty());

  // A drag abandoned before the video was ready is no click either.
  next_file.reset();
  down(kVideo);
  move(offset(kVideo, 0, 5));
  up();
  EXPECT_TRUE(dialogs.empty());
}

TEST_F(Pointer, NoDragOutStartsTwiceFromOnePress) {
  give_take();
  next_file = "/takes/C/my chords.mid";
  // A drag layer that cannot run the drag leaves the press in place.
  hooks.start_drag_out = nullptr;
  down({150, 294});  // MIDI
  move({150, 300});
  move({150, 310});
  EXPECT_EQ(prepared, std::vector<HitKind>{HitKind::Midi});
  ASSERT_TRUE(state.press);
  EXPECT_TRUE(state.press->dragged_out);
  up();
  EXPECT_TRUE(dialogs.empty());
}

TEST_F(Pointer, AFileThatCannotBeMadeIsTriedOncePerPress) {
  give_take();
  // A full disk: the WAV and the MIDI file fail; every move would make a
  // new empty takes folder.
  const struct {
    const char *what;
    Point at;
    HitKind kind;
  } cases[] = {{"audio", kAudio, HitKind::Audio}, {"MIDI", {150, 294}, HitKind::Midi}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    prepared.clear();
    down(c.at);
    for (double dy = 3; dy <= 30; dy += 3) move(offset(c.at, 0, dy));
    EXPECT_EQ(prepared, std::vector<HitKind>{c.kind});
    up();
    EXPECT_TRUE(dialogs.empty()) << "a drag is no click, made or not";
    // The next press tries again.
    down(c.at);
    move(offset(c.at, 0, 5));
    move(offset(c.at, 0, 9));
    EXPECT_EQ(prepared, (std::vector<HitKind>{c.kind, c.kind}));
    up();
  }
  EXPECT_TRUE(drags.empty());

  // The video the press started fails to render: no move starts another.
  prepared.clear();
  down(kVideo);
  model.video_rendering = true;
  move(offset(kVideo, 0, 5));
  EXPECT_EQ(prepared, (std::vector<HitKind>{HitKind::Video, HitKind::Video})) << "asked while it renders";
  model.video_rendering = false;  // the render ended without a file
  for (double dy = 6; dy <= 30; dy += 3) move(offset(kVideo, 0, dy));
  EXPECT_EQ(prepared.size(), 2u);
  up();
  EXPECT_TRUE(dialogs.empty());
  EXPECT_TRUE(drags.empty());

  // A video made and kept is asked for and dragged.
  model.video_file = "/takes/E/Quaverly take.mp4";
  model.video_key = video_key(model);
  next_file = model.video_file;
  prepared.clear();
  down(kVideo);
  move(offset(kVideo, 0, 5));
  EXPECT_EQ(prepared.size(), 2u);
  EXPECT_EQ(drags, std::vector<std::filesystem::path>{"/takes/E/Quaverly take.mp4"});
}

TEST_F(Pointer, APressEndedWhileItsFileIsMadeStartsNoDrag) {
  give_take();
  hooks.prepare_file = [this](HitKind) -> std::optional<std::filesystem::path> {
    end_pointer_drags(state, model, draw);  // the focus went while the take was rendered
    return "/takes/D/my chords.wav";
  };
  down(kAudio);
  move(offset(kAudio, 0, 4));
  EXPECT_TRUE(drags.empty());
  EXPECT_FALSE(state.press);
}

TEST_F(Pointer, RecordPlayAndDropActOnThePress) {
  give_take();
  down({59, 294});  // play
  EXPECT_TRUE(model.playing);
  EXPECT_FALSE(state.press);
  down({59, 294});
  EXPECT_FALSE(model.playing);
  down({254, 294});  // drop
  EXPECT_EQ(model.record_state, RecordState::Idle);
  EXPECT_FALSE(model.undo_take.empty());
  down({26, 294});  // record
  EXPECT_EQ(model.record_state, RecordState::CountIn);
}

// ---------------------------------------------------------------------------
// Hiding and losing the focus mid-drag

TEST_F(Pointer, EndingTheDragsLeavesNoDragBehind) {
  // The knob.
  down(kTallKnob);
  end_pointer_drags(state, model, draw);
  EXPECT_FALSE(state.press);
  EXPECT_FALSE(state.knob_drag);
  EXPECT_FALSE(model.knob_dragging);
  EXPECT_EQ(model.knob_changed_ms, kStart);
  const int32_t knob = model.saved.knob;
  move(at_angle(kTallKnob, 120.0));
  up();
  EXPECT_EQ(model.saved.knob, knob);

  // The volume: untouched, and the release that may still come is no click.
  model.saved.volume = 0.7;
  down(kVolume);
  end_pointer_drags(state, model, draw);
  EXPECT_FALSE(model.volume_touched);
  move(offset(kVolume, 0, -30));
  up();
  EXPECT_DOUBLE_EQ(model.saved.volume, 0.7);

  // The edge.
  down(kTallEdge);
  end_pointer_drags(state, model, draw);
  EXPECT_FALSE(draw.resize_drag);
  move(offset(kTallEdge, 200, 0));
  EXPECT_TRUE(layouts.empty());

  // A tempo drag and a pending key click end without their release actions.
  down(kBpm);
  end_pointer_drags(state, model, draw);
  up();
  EXPECT_FALSE(model.metronome);
  down(kKey);
  end_pointer_drags(state, model, draw);
  up();
  EXPECT_FALSE(model.picker_open);
}

TEST_F(Pointer, EndingTheDragsAfterTheModelLetGoStillDropsTheKnobDrag) {
  // Losing the focus first lets go of the pads, which ends the model's side
  // of the knob drag only.
  down(kTallKnob);
  release_all_pads(model);
  EXPECT_FALSE(model.knob_dragging);
  end_pointer_drags(state, model, draw);
  EXPECT_FALSE(state.knob_drag);
  EXPECT_FALSE(state.press);
}

}  // namespace
