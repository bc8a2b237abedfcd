/*
 * Turns the model into one frame of the face: draw commands go into a DrawList and clickable
 * rectangles into state.regions. draw_frame works out the geometry, clears the old regions, then
 * runs the painters from back to front through one shared Face. hit_test takes the last region
 * that holds a point, so paint order is also click priority. The pads' and the knob's motion is
 * kept in DrawState between frames; a painter sets state.animating while something is still
 * moving. face_moves_by_itself later reads that state with the model's time stamps to tell whether
 * the picture will change without input.
 */
#include "display/face.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "display/screen.h"
#include "saturate.hpp"

namespace {

// dimmed() pulls greys towards 22, which is this colour's level (0x16), so the two have to change
// together.
constexpr uint32_t kBackground = 0x161616;
constexpr uint32_t kScreenPanel = 0x121212;
constexpr uint32_t kUnlitDot = 0x1F1F1F;
constexpr uint32_t kButton = 0x222222;
constexpr uint32_t kButtonHover = 0x333333;
constexpr uint32_t kLabel = 0xA8A8A8;
constexpr uint32_t kLit = 0xEDEDED;  // lit buttons, the lit sevenths pad, the ring, the grip
constexpr uint32_t kOnLit = 0x161616;
constexpr uint32_t kRecord = 0xFF4D2E;
constexpr uint32_t kProgress = 0x3A3A3A;
constexpr uint32_t kPicker = 0x262626;

constexpr double kRowHeight = 28.0;
constexpr float kLabelSize = 14.0f;

constexpr std::array<std::string_view, 8> kBigLabels{"1", "2", "3", "4", "5", "6", "7", "8"};

uint32_t channel(uint32_t colour, int shift) { return (colour >> shift) & 0xFF; }

// Clamping keeps a result such as 273.6 at 255; unclamped, it would spill into the neighbouring
// channel when rgb() packs the word.
uint32_t clamp_channel(double v) { return static_cast<uint32_t>(std::clamp(sat::round(v), 0, 255)); }

// Does no masking: each argument must already be within 0..255.
uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) { return r << 16 | g << 8 | b; }

uint32_t grey_level(uint32_t level) { return rgb(level, level, level); }

float alpha255(uint32_t n) { return static_cast<float>(n) * (1.0f / 255.0f); }

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

// t in 0..1 of an animation that settles its own ends.
double eased(double x1, double y1, double x2, double y2, double t) {
  // ease_cubic_bezier takes progress strictly between 0 and 1, so the ends are settled here. A
  // negative t, from a stamp later than now, counts as not started.
  if (t <= 0.0) return 0.0;
  if (t >= 1.0) return 1.0;
  return ease_cubic_bezier(x1, y1, x2, y2, t);
}

// The two paths must be different objects, since a vector may not insert a range of itself.
void append(Path &path, const Path &more) { path.insert(path.end(), more.begin(), more.end()); }

void fill(DrawList &list, Path path, uint32_t colour, const Transform2D &transform = {},
          float alpha = 1.0f) {
  list.push_back(Fill{std::move(path), transform, to_rgba(colour, alpha), FillRule::NonZero});
}

void face_stroke(DrawList &list, Path path, const Transform2D &transform) {
  list.push_back(Stroke{std::move(path), StrokeStyle{}, transform, to_rgba(kLabel)});
}

// Pass the same tabular flag here as when drawing the label, or the measured width will not fit
// the drawn text.
double label_width(TextContext &text, std::string_view label, bool tabular) {
  return layout_text(text, label, kLabelSize, 0.0f, tabular).width;
}

// What one call draws from and into.
struct Face {
  const Model &model;
  DrawState &state;
  TextContext &text;
  double now;
  DrawList &list;
  LayoutGeometry g;
  // Height of a line of "Ag" at kLabelSize, measured once per frame and used to place the pad and
  // row labels vertically.
  double h14;

  void region(const Rect &rect, HitTarget target) { state.regions.push_back({rect, target}); }
  bool active() const { return model.window_active; }
};

void draw_screen_panel(Face &f) {
  const double s = f.g.screen_size;
  const Rect panel{12.0, 12.0, 12.0 + s, 12.0 + s};
  f.region(panel, {HitKind::Screen});
  // The layer's clip rounds the corners of the panel and of the dots in them, and its opacity
  // fades both together when the window is inactive.
  f.list.push_back(PushLayer{continuous_rounded_rect(panel, 12.0), {}, f.active() ? 1.0f : 0.32f});
  fill(f.list, rect_path(panel.x0, panel.y0, panel.x1, panel.y1), kScreenPanel);
  const ScreenImage image = render_screen(screen_state(f.model, f.now), f.now);
  // S + 1 leaves a one-pixel gap after every dot, the last one included.
  const double q = (s + 1.0) / kScreenSize;
  for (int32_t i = 0; i < kScreenSize * kScreenSize; ++i) {
    const ScreenCell &cell = image.cells[static_cast<size_t>(i)];
    const double x0 = 12.0 + (i % kScreenSize) * q, y0 = 12.0 + (i / kScreenSize) * q;
    uint32_t colour = cell.lit != 0 ? cell.colour : kUnlitDot;
    // Grey at the layer's 0.32 opacity over the background comes out as dimmed() does, so the
    // panel matches the pads and knob in an inactive window.
    if (!f.active()) colour = grey(colour);
    // The last column ends at 12 + kScreenSize * q - 1 = 12 + s, flush with the panel's right
    // edge; rows work the same way.
    fill(f.list, rect_path(x0, y0, x0 + q - 1.0, y0 + q - 1.0), colour);
  }
  f.list.push_back(PopLayer{});
}

// Brightness of a pad from 0 to 1: it rises over 60 ms from the press and falls over 1600 ms from
// the release. A new press starts from 0 even if the pad was still fading.
double pad_glow(bool pressed, double press_ms, double release_ms, double now) {
  if (pressed) return eased(0.0, 0.0, 0.58, 1.0, std::min((now - press_ms) / 60.0, 1.0));
  const double t = (now - release_ms) / 1600.0;
  if (t >= 1.0) return 0.0;
  // A release stamped after now keeps the pad fully lit.
  return 1.0 - eased(0.2, 0.6, 0.3, 1.0, t);
}

void draw_pads(Face &f) {
  const Model &m = f.model;
  const double p = f.g.pad_size, pitch = p + 8.0;
  const bool big = p > 90.0;
  std::string small;
  // Indexes 0..7 fill the 3 by 3 grid row by row, so index 7 lands in column 1 of row 2. The ninth
  // cell is left for draw_knob.
  for (size_t i = 0; i < 8; ++i) {
    const bool sevenths = i == 7;
    const double x0 = f.g.grid_x + static_cast<double>(i % 3) * pitch;
    const double y0 = f.g.grid_y + static_cast<double>(i / 3) * pitch;
    const double x1 = x0 + p, y1 = y0 + p;
    f.region({x0, y0, x1, y1}, sevenths ? HitTarget{HitKind::Tab} : HitTarget::pad(i));

    // The sevenths pad shows the model's seventh and ninth switches, not whether a pad is held.
    const bool pressed = sevenths ? m.seventh || m.ninth : m.held_pads.contains(i);
    // Timed from the first frame that shows the press, not from the key event.
    if (pressed && !f.state.pad_pressed[i]) f.state.pad_press_ms[i] = f.now;
    // Must follow the press test above, which needs last frame's value to notice a new press.
    f.state.pad_pressed[i] = pressed;

    uint32_t body = kPadFill[i], label = kPadLabel[i];
    if (sevenths && pressed) {
      body = kLit;
      label = kOnLit;
    } else if (!sevenths) {
      const double glow = pad_glow(pressed, f.state.pad_press_ms[i], m.pad_release_ms[i], f.now);
      // The frame that first sees a press has a glow of exactly 0 and does not set the flag.
      // face_moves_by_itself covers that frame through pad_press_ms.
      if (glow > 0.0 && glow < 1.0) f.state.animating = true;
      // Full glow multiplies the channels by 1.14, so 100 becomes 114.
      body = brightened(body, 1.0 + 0.14 * glow);
      label = brightened(label, 1.0 + 0.14 * glow);
    }
    // Dimming comes after the glow, so a press still shows as a lighter grey in an inactive
    // window.
    if (!f.active()) {
      body = dimmed(body);
      label = dimmed(label);
    }
    // The sevenths pad lights up but is never pressed in.
    const Transform2D transform =
        scale_about(pressed && !sevenths ? 0.97 : 1.0, {x0 + p / 2.0, y0 + p / 2.0});

    // Body and both texts share the transform, so a pressed pad shrinks as one piece about its
    // centre: a 100 pixel pad loses 1.5 pixels on each side. Its hit region keeps the full size.
    fill(f.list, continuous_rounded_rect({x0, y0, x1, y1}, 12.0), body, transform);
    draw_text(f.text, f.list, transform, kBigLabels[i], big ? x0 + 9.0 : x0 + 7.0,
              big ? y0 + 7.0 : y0 + 5.0, 40.0f, -0.8f, false, to_rgba(label));
    small = kPadDegreeLabels[i];
    // The ninth wins when both switches are on, so at most one digit follows the degree.
    if (!sevenths && m.ninth) small += '9';
    else if (!sevenths && m.seventh) small += '7';
    draw_text(f.text, f.list, transform, small, big ? x0 + 10.0 : x0 + 9.0,
              big ? y1 - 8.0 - f.h14 : y1 - 6.0 - f.h14, kLabelSize, 0.0f, false, to_rgba(label));
  }
}

void draw_knob(Face &f) {
  DrawState &st = f.state;
  const int32_t knob = f.model.saved.knob;
  const double p = f.g.pad_size;
  const double x0 = f.g.grid_x + 2.0 * (p + 8.0), y0 = f.g.grid_y + 2.0 * (p + 8.0);
  f.region({x0, y0, x0 + p, y0 + p}, {HitKind::Knob});

  const double target = knob * 30.0;
  // On the first frame there is no drawn angle yet, so the knob appears at its target without a
  // sweep.
  const double shown = st.knob_angle_known ? st.knob_angle : target;
  // Starts a sweep only if none is already heading for this target; otherwise every frame would
  // reset the start time and the knob would never arrive. A target that changes midway starts a
  // new sweep from the angle last drawn.
  if (std::fabs(shown - target) > 1e-6 &&
      (st.knob_sweep_kind == SweepKind::Idle || std::fabs(st.knob_sweep_to - target) > 1e-6)) {
    st.knob_sweep_from = shown;
    st.knob_sweep_to = target;
    st.knob_sweep_start_ms = f.now;
    st.knob_sweep_kind = f.model.knob_dragging ? SweepKind::Fast : SweepKind::Normal;
    st.knob_fading = true;
    // The fade starts from the table colour of the step nearest the drawn angle: 80 degrees is
    // 2.67 steps, so step 3. An interrupted fade therefore does not continue from its blended
    // colour.
    st.fade_start_colour = kKnobColourTable[knob_colour_index(sat::round(shown / 30.0))].body;
    st.fade_start_ms = f.now;
  }
  double angle = target;
  if (st.knob_sweep_kind != SweepKind::Idle) {
    const bool fast = st.knob_sweep_kind == SweepKind::Fast;
    const double d = f.now - st.knob_sweep_start_ms, duration = fast ? 90.0 : 140.0;
    const double t = std::min(d / duration, 1.0);
    const double u = fast ? eased(0.0, 0.0, 0.58, 1.0, t) : eased(0.2, 0.8, 0.2, 1.0, t);
    // At the end the angle stays at the exact target set above, so no rounding remainder can
    // trigger another sweep next frame.
    if (d >= duration) {
      st.knob_sweep_kind = SweepKind::Idle;
    } else {
      angle = st.knob_sweep_from + (st.knob_sweep_to - st.knob_sweep_from) * u;
      st.animating = true;
    }
  }
  st.knob_angle_known = true;
  st.knob_angle = angle;

  // The binding copies the table entry, so blending and dimming below leave the table unchanged.
  auto [body, pointer] = kKnobColourTable[knob_colour_index(knob)];
  if (st.knob_fading) {
    // The colour fade runs 250 ms, longer than either sweep, so the colour goes on changing after
    // the pointer stops.
    const double t = (f.now - st.fade_start_ms) / 250.0;
    if (t >= 1.0) {
      st.knob_fading = false;
    } else {
      body = blend(st.fade_start_colour, body, eased(0.0, 0.0, 0.58, 1.0, t));
      st.animating = true;
    }
  }
  if (!f.active()) {
    body = dimmed(body);
    pointer = dimmed(pointer);
  }

  // Designed in a 96 by 96 box.
  const Transform2D box = translate(x0, y0) * scale(p / 96.0);
  fill(f.list, circle_path({48.0, 48.0}, 48.0), body, box);
  // The pointer is drawn pointing up at angle 0. It is turned about the circle's centre first,
  // then scaled and moved by box, as the right factor applies first. Knob step 3 gives 90 degrees,
  // pointing right.
  fill(f.list, rounded_rect_path(46.5, 10.0, 49.5, 38.0, 1.5), pointer,
       box * rotate_about(radians(angle), {48.0, 48.0}));
}

// A text of the controls row, its top where the row centres a line of "Ag".
void row_text(Face &f, std::string_view text, double x, uint32_t colour, bool tabular,
              float alpha = 1.0f) {
  const double ty = f.g.controls_y + (kRowHeight - f.h14) / 2.0;
  draw_text(f.text, f.list, {}, text, x, ty, kLabelSize, 0.0f, tabular, to_rgba(colour, alpha));
}

// Leaves 9 pixels on both sides of the label, matching the x + 9 at which callers draw it: a 40
// pixel label gives 58. The minimum of 28 keeps a button at least as wide as the row is tall.
double button_width(Face &f, std::string_view label, bool tabular) {
  return std::max(label_width(f.text, label, tabular) + 18.0, 28.0);
}

void draw_record_button(Face &f) {
  const double y0 = f.g.controls_y, cy = y0 + kRowHeight / 2.0;
  const RecordState rs = f.model.record_state;
  fill_rounded_rect(f.list, {12.0, y0, 40.0, y0 + kRowHeight},
                    rs == RecordState::Recording ? kRecord : kButton);
  f.region({12.0, y0, 40.0, y0 + kRowHeight}, {HitKind::Record});
  if (rs == RecordState::CountIn) {
    fill(f.list, circle_path({26.0, cy}, 7.0), kRecord, {}, alpha255(71));
    // Each beat is a quarter of the disc: 3 beats give 0.75, a sweep of 270 degrees. The sweep
    // below is capped at one full turn.
    const double p = f.model.count_in_beats * 0.25;
    if (p > 0.0) {
      // One subpath: the arc continues the radius, so the wedge fills as a
      // sector, not as the segment between the arc's ends.
      Path wedge{MoveTo{{26.0, cy}}, LineTo{{26.0, cy - 7.0}}};
      // Starting at -90 degrees puts the arc's start at (26, cy - 7), the point the LineTo just
      // reached, as append_arc requires.
      append_arc(wedge, {26.0, cy}, 7.0, radians(-90.0), std::min(p, 1.0) * 2.0 * std::numbers::pi);
      wedge.push_back(ClosePath{});
      fill(f.list, std::move(wedge), kRecord);
    }
  } else if (rs == RecordState::Recording) {
    fill(f.list, rounded_rect_path(19.0, cy - 7.0, 33.0, cy + 7.0, 3.0), 0xFFFFFF);
  } else {
    fill(f.list, circle_path({26.0, cy}, 7.0), kRecord);
  }
}

// Drawn in a 14 by 14 box with rounded corners; the caller's shift of -7 on both axes centres it.
Path play_triangle() {
  return {MoveTo{{2.6, 1.4}},
          LineTo{{2.6, 12.6}},
          CurveTo{{2.6, 13.4}, {3.5, 13.9}, {4.2, 13.5}},
          LineTo{{13.2, 7.9}},
          CurveTo{{13.8, 7.5}, {13.8, 6.6}, {13.2, 6.2}},
          LineTo{{4.2, 0.6}},
          CurveTo{{3.5, 0.2}, {2.6, 0.7}, {2.6, 1.4}},
          ClosePath{}};
}

void draw_take_controls(Face &f) {
  const Model &m = f.model;
  const double y0 = f.g.controls_y, y1 = y0 + kRowHeight, cy = y0 + kRowHeight / 2.0;
  fill_rounded_rect(f.list, {45.0, y0, 73.0, y1}, kButton);
  f.region({45.0, y0, 73.0, y1}, {HitKind::Play});
  const double cx = 59.0;
  if (m.playing) {
    fill(f.list, rounded_rect_path(cx - 7.0, cy - 7.0, cx + 7.0, cy + 7.0, 3.0), kLabel);
  } else {
    fill(f.list, play_triangle(), kLabel, translate(cx - 7.0, cy - 7.0));
  }

  struct Export {
    std::string_view label;
    HitKind kind;
  };
  // Starts 5 pixels after the play button and moves on by each button's measured width plus 5, so
  // the drop button lands after the last label whatever the font.
  double x = 78.0;
  for (const Export &e : {Export{"Audio", HitKind::Audio}, Export{"MIDI", HitKind::Midi},
                          Export{"Video", HitKind::Video}}) {
    const double w = button_width(f, e.label, false);
    const Rect button{x, y0, x + w, y1};
    fill_rounded_rect(f.list, button, kButton);
    float alpha = 1.0f;
    if (e.kind == HitKind::Video && m.video_rendering) {
      // video_progress must be valid whenever video_rendering is set. A relaxed load is enough
      // because the number only sizes the bar and no other data is read on the strength of it.
      const uint32_t progress = m.video_progress->load(std::memory_order_relaxed);
      const double q = std::min<uint32_t>(progress, 1000) / 1000.0;
      if (q > 0.0) {
        // Clips the square-cornered bar to the button's rounded shape. The layer closes before the
        // label is drawn, so the label is not part of it.
        f.list.push_back(PushLayer{continuous_rounded_rect(button, 6.0), {}, 1.0f});
        fill(f.list, rect_path(x, y0, x + w * q, y1), kProgress);
        f.list.push_back(PopLayer{});
      }
      alpha = alpha255(128);
    }
    row_text(f, e.label, x + 9.0, kLabel, false, alpha);
    f.region(button, {e.kind});
    x += w + 5.0;
  }

  fill_rounded_rect(f.list, {x, y0, x + 28.0, y1}, kButton);
  f.region({x, y0, x + 28.0, y1}, {HitKind::DropTake});
  face_stroke(f.list,
              {MoveTo{{2.2, 2.2}}, LineTo{{9.8, 9.8}}, MoveTo{{9.8, 2.2}}, LineTo{{2.2, 9.8}}},
              translate(x + 14.0 - 6.0, cy - 6.0));
}

// x is both input and output: it comes back 6 pixels past the button, where the tempo button
// starts.
void draw_key_button(Face &f, double &x) {
  const Model &m = f.model;
  const double y0 = f.g.controls_y;
  const std::string label = key_text(m);
  const double w = button_width(f, label, false);
  const Rect button{x, y0, x + w, y0 + kRowHeight};
  fill_rounded_rect(f.list, button, kButton);
  row_text(f, label, x + 9.0, kLabel, false);
  f.region(button, {HitKind::Key});
  // Remembered so that draw_picker, later in the same frame, can line its panel up with the
  // button.
  f.state.key_button_known = true;
  f.state.key_button = button;
  x += w + 6.0;
}

void draw_tempo_button(Face &f, double x) {
  const Model &m = f.model;
  const double y0 = f.g.controls_y;
  const std::string label = std::to_string(m.saved.bpm) + " BPM";
  // Tabular digits are equally wide, so the button keeps its size when the tempo goes from 120 to
  // 121.
  const double w = button_width(f, label, true);
  fill_rounded_rect(f.list, {x, y0, x + w, y0 + kRowHeight}, m.metronome ? kLit : kButton);
  row_text(f, label, x + 9.0, m.metronome ? kOnLit : kLabel, true);
  f.region({x, y0, x + w, y0 + kRowHeight}, {HitKind::Bpm});
  if (m.record_state == RecordState::Recording) {
    const int32_t seconds = sat::mod(m.recording_seconds, 60);
    // Taking the seconds off first makes the division exact: 125 gives 5 seconds and 2 minutes,
    // shown as "2:05".
    const int32_t minutes = (m.recording_seconds - seconds) / 60;
    const std::string timer =
        std::to_string(minutes) + (seconds < 10 ? ":0" : ":") + std::to_string(seconds);
    row_text(f, timer, x + w + 10.0, kLit, true);
  }
}

void draw_pin_button(Face &f) {
  const bool pinned = f.model.pinned;
  // The pin and volume buttons are placed from the right edge, so they follow the window's width.
  const double w = f.g.window_width, y0 = f.g.controls_y, cy = y0 + kRowHeight / 2.0;
  fill_rounded_rect(f.list, {w - 40.0, y0, w - 12.0, y0 + kRowHeight}, pinned ? kLit : kButton);
  f.region({w - 40.0, y0, w - 12.0, y0 + kRowHeight}, {HitKind::Pin});
  Path pin = rounded_rect_path(3.8, 1.0, 10.2, 2.2, 0.6);
  append(pin, {MoveTo{{5.1, 2.2}}, LineTo{{8.9, 2.2}}, LineTo{{8.9, 5.4}}, LineTo{{11.1, 7.9}},
               LineTo{{11.3, 8.5}}, LineTo{{11.3, 9.3}}, LineTo{{2.7, 9.3}}, LineTo{{2.7, 8.5}},
               LineTo{{2.9, 7.9}}, LineTo{{5.1, 5.4}}, ClosePath{}});
  append(pin, rounded_rect_path(6.35, 9.2, 7.65, 13.2, 0.65));
  const double cx = w - 26.0;
  fill(f.list, std::move(pin), pinned ? kOnLit : kLabel, translate(cx - 7.0, cy - 7.0));
}

void draw_volume_button(Face &f) {
  const double w = f.g.window_width, y0 = f.g.controls_y, cy = y0 + kRowHeight / 2.0;
  fill_rounded_rect(f.list, {w - 74.0, y0, w - 46.0, y0 + kRowHeight}, kButton);
  f.region({w - 74.0, y0, w - 46.0, y0 + kRowHeight}, {HitKind::Volume});
  const double cx = w - 60.0;
  const Transform2D icon = translate(cx - 8.0, cy - 7.0);
  fill(f.list,
       {MoveTo{{1.2, 4.6}}, LineTo{{3.8, 4.6}}, LineTo{{7.0, 1.6}}, QuadTo{{8.1, 1.2}, {8.1, 2.1}},
        LineTo{{8.1, 11.9}}, QuadTo{{8.1, 12.8}, {7.0, 12.4}}, LineTo{{3.8, 9.4}},
        LineTo{{1.2, 9.4}}, QuadTo{{0.5, 9.4}, {0.5, 8.7}}, LineTo{{0.5, 5.3}},
        QuadTo{{0.5, 4.6}, {1.2, 4.6}}, ClosePath{}},
       kLabel, icon);
  // Only a volume of exactly zero shows the cross; the smallest other value still shows both
  // waves.
  if (f.model.saved.volume != 0.0) {
    for (double r : {2.7, 5.0})
      face_stroke(f.list, arc_path({8.6, 7.0}, r, radians(-50.0), radians(100.0)), icon);
  } else {
    face_stroke(f.list,
                {MoveTo{{10.6, 4.9}}, LineTo{{14.6, 9.1}}, MoveTo{{14.6, 4.9}}, LineTo{{10.6, 9.1}}},
                icon);
  }
}

void draw_picker(Face &f) {
  const Model &m = f.model;
  // With a take present no key button is drawn, so the panel falls back to 46, where that button
  // would start.
  const double anchor = f.state.key_button_known ? f.state.key_button.x0 : 46.0;
  // Keeps 12 pixels free on the right, then on the left, the left winning if both cannot hold. In
  // a 400 pixel window an anchor of 200 becomes 136.
  const double x = std::max(std::min(anchor, f.g.window_width - 12.0 - 252.0), 12.0);
  const double y = f.g.window_height - 164.0;
  const Rect panel{x, y, x + 252.0, y + 112.0};
  fill(f.list, continuous_rounded_rect(panel, 12.0), kPicker);
  // Added before the buttons' regions so that they win over it, while a click in a gap hits the
  // panel and not what lies beneath.
  f.region(panel, {HitKind::Picker});
  const Transform2D identity;
  draw_button(f.text, f.list, f.state.regions, f.state.hover, identity,
              {x + 8.0, y + 8.0, x + 124.0, y + 36.0}, "Major", !m.saved.minor,
              HitTarget::picker_mode(false));
  draw_button(f.text, f.list, f.state.regions, f.state.hover, identity,
              {x + 128.0, y + 8.0, x + 244.0, y + 36.0}, "Minor", m.saved.minor,
              HitTarget::picker_mode(true));
  for (uint32_t pc = 0; pc < 12; ++pc) {
    // Two rows of six, 36 pixel buttons with 4 between: pitch class 7 sits at x + 48, y + 76.
    const double bx = x + 8.0 + 40.0 * (pc % 6), by = pc < 6 ? y + 44.0 : y + 76.0;
    draw_button(f.text, f.list, f.state.regions, f.state.hover, identity,
                {bx, by, bx + 36.0, by + 28.0}, kKeyNames[pc], m.saved.tonic == static_cast<int32_t>(pc),
                HitTarget::picker_key(pc));
  }
}

void draw_controls_row(Face &f) {
  // The key button is not drawn in every state, and a rectangle left from an earlier frame would
  // misplace the picker.
  f.state.key_button_known = false;
  draw_record_button(f);
  const RecordState rs = f.model.record_state;
  if (rs == RecordState::TakePresent) {
    draw_take_controls(f);
  } else {
    double x = 46.0;
    // While recording the key button is left out and the tempo button moves into its place at 46.
    if (rs != RecordState::Recording) draw_key_button(f, x);
    draw_tempo_button(f, x);
    draw_pin_button(f);
    draw_volume_button(f);
  }
  // Comes last in the row so that the panel and its regions lie above whatever it covers.
  if (f.model.picker_open && rs != RecordState::Recording) draw_picker(f);
}

void draw_edge(Face &f) {
  const double w = f.g.window_width, h = f.g.window_height;
  const double ring = f.active() ? 1.5 : 1.0;
  // Two nested outlines make the ring: under the even-odd rule the inside is crossed twice and
  // stays empty. The inner radius shrinks by the ring's width to follow the outer corner.
  Path path = continuous_rounded_rect({0.0, 0.0, w, h}, 20.0);
  append(path, continuous_rounded_rect({ring, ring, w - ring, h - ring}, 20.0 - ring));
  f.list.push_back(Fill{std::move(path), {}, to_rgba(kLit, alpha255(f.active() ? 102 : 26)),
                        FillRule::EvenOdd});

  // Both Edge regions are the frame's last, so resizing wins wherever they overlap another
  // control.
  f.region({w - 8.0, 16.0, w, h - 16.0}, {HitKind::Edge});
  f.region({w - 18.0, h - 10.0, w, h}, {HitKind::Edge});
  if (f.state.edge_hover || f.state.resize_drag) {
    fill(f.list, rounded_rect_path(w - 6.0, h / 2.0 - 16.0, w - 2.0, h / 2.0 + 16.0, 2.0), kLit, {},
         alpha255(128));
  }
}

}  // namespace

double probe_height(TextContext &text, float size) {
  const TextLayout &probe = layout_text(text, "Ag", size, 0.0f, false);
  // A layout without lines counts as height 0 instead of reading a missing first line.
  return probe.lines.empty() ? 0.0 : probe.lines.front().height;
}

std::string key_text(const Model &model) {
  // An out-of-range tonic must not index past the names.
  std::string text{kKeyNames[static_cast<size_t>(sat::mod(model.saved.tonic, 12))]};
  text += model.saved.minor ? " minor" : " major";
  return text;
}

// The weights add up to 1, so greys keep their level. 0xFF4D2E gives 54.2 + 55.1 + 3.3, rounded to
// 113.
uint32_t luma(uint32_t colour) {
  return clamp_channel(0.2126 * channel(colour, 16) + 0.7152 * channel(colour, 8) +
                       0.0722 * channel(colour, 0));
}

uint32_t grey(uint32_t colour) { return grey_level(luma(colour)); }

// Shrinks the grey's distance from the background level to 32 percent: 255 becomes 97, while 22
// stays 22.
uint32_t dimmed(uint32_t colour) {
  return grey_level(clamp_channel((static_cast<double>(luma(colour)) - 22.0) * 0.32 + 22.0));
}

uint32_t brightened(uint32_t colour, double b) {
  return rgb(clamp_channel(channel(colour, 16) * b), clamp_channel(channel(colour, 8) * b),
             clamp_channel(channel(colour, 0) * b));
}

uint32_t blend(uint32_t a, uint32_t c, double u) {
  const auto mix = [u](uint32_t from, uint32_t to) {
    // The cast makes the difference signed; unsigned subtraction would wrap when fading downwards.
    // From 200 to 100 at u = 0.25 gives 175.
    return clamp_channel(from + (static_cast<double>(to) - from) * u);
  };
  return rgb(mix(channel(a, 16), channel(c, 16)), mix(channel(a, 8), channel(c, 8)),
             mix(channel(a, 0), channel(c, 0)));
}

ScreenState screen_state(const Model &m, double now_ms) {
  ScreenState s;
  // The volume stays on screen while it is touched and for 900 ms after its last change; the
  // inversion below does the same with 700 ms.
  s.volume_shown = m.volume_touched || now_ms - m.volume_changed_ms < 900.0;
  s.volume = m.saved.volume;
  if (m.record_state == RecordState::TakePresent) {
    for (const TakeEvent &e : m.take) s.take_labels.push_back(e.label);
  }
  s.current_chord = m.last_chord;
  s.inversion_shown = m.knob_dragging || now_ms - m.knob_changed_ms < 700.0;
  s.knob = m.saved.knob;
  s.tonic = m.saved.tonic;
  s.minor = m.saved.minor;
  s.recording_started_ms = m.recording_started_ms;
  s.count_in_beats = m.count_in_beats;
  s.record_state = m.record_state;
  // The boxes appear only once the modifiers have been left alone for 600 ms; until then they keep
  // ScreenState's defaults. A ninth also marks the sevenths box.
  if (m.options_shown && m.record_state != RecordState::CountIn && (m.seventh || m.ninth || m.strum) &&
      now_ms - m.modifier_changed_ms > 600.0) {
    s.sevenths_box = m.seventh || m.ninth ? 1 : 0;
    s.ninths_box = m.ninth;
    s.strum_box = m.strum;
  }
  return s;
}

void draw_button(TextContext &text, DrawList &list, std::vector<HitRegion> &regions,
                 const std::optional<HitTarget> &hover, const Transform2D &transform,
                 const Rect &rect, std::string_view label, bool selected, HitTarget target) {
  const bool hovered = hover && *hover == target;
  // A button neither selected nor hovered gets no fill, so the panel behind shows through.
  // Selection wins over hover in the choice of colour.
  if (selected || hovered) {
    fill(list, continuous_rounded_rect(rect, 6.0), selected ? kLit : kButtonHover, transform);
  }
  const double width = label_width(text, label, false);
  const double h14 = probe_height(text, kLabelSize);
  // Centred across the rectangle, but vertically within kRowHeight, so rect should be 28 tall like
  // the picker's buttons.
  draw_text(text, list, transform, label, (rect.x0 + rect.x1) / 2.0 - width / 2.0,
            rect.y0 + (kRowHeight - h14) / 2.0, kLabelSize, 0.0f, false,
            to_rgba(selected ? kOnLit : kLabel));
  // Stores the rectangle before the transform, so points tested against it must be in that same
  // space.
  regions.push_back({rect, target});
}

bool face_moves_by_itself(const Model &model, const DrawState &state, double now_ms) {
  // Reflects the last frame drawn, since draw_frame resets the flag and its painters set it.
  if (state.animating) return true;
  if (model.record_state == RecordState::CountIn || model.record_state == RecordState::Recording ||
      model.playing || model.video_rendering) {
    return true;
  }
  // The looks timed from a stamp end within 1.6 s of it (the longest is a
  // pad's glow after its release); a stamp ahead of now still has its look
  // to come.
  constexpr double kTimedLooksMs = 2000.0;
  // Testing the newest stamp is enough: once it has expired, the older ones have too. The modifier
  // stamp matters because the option boxes appear 600 ms after it, which needs a frame with no new
  // input.
  double latest = std::max({model.last_press_ms, model.knob_changed_ms, model.volume_changed_ms,
                            model.modifier_changed_ms});
  for (double stamp : model.pad_release_ms) latest = std::max(latest, stamp);
  if (now_ms - latest <= kTimedLooksMs) return true;
  // A held pad's glow rises from the first frame that shows the press.
  for (size_t i = 0; i < 7; ++i) {
    const bool rising = !state.pad_pressed[i] || now_ms - state.pad_press_ms[i] < 60.0;
    if (model.held_pads.contains(i) && rising) return true;
  }
  return false;
}

void draw_frame(const Model &model, DrawState &state, TextContext &text, double now_ms,
                DrawList &list) {
  const LayoutGeometry g = layout_geometry(model.saved.wide ? Layout::Wide : Layout::Tall,
                                           state.previous_layout, state.layout_switch_ms, now_ms);
  // Without this, hit_test could still find last frame's buttons.
  state.regions.clear();
  // Has to run before the painters, which only ever set the flag to true; an unfinished layout
  // switch starts it as true.
  state.animating = state.previous_layout.has_value() && now_ms - state.layout_switch_ms < kLayoutSwitchMs;
  Face f{model, state, text, now_ms, list, g, probe_height(text, kLabelSize)};

  // The list is appended to, not cleared. The background adds no region, so a point in a gap
  // between controls hits nothing.
  fill(list, continuous_rounded_rect({0.0, 0.0, g.window_width, g.window_height}, 20.0), kBackground);
  draw_screen_panel(f);
  draw_pads(f);
  draw_knob(f);
  draw_controls_row(f);
  draw_edge(f);
}
