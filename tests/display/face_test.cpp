/*
 * Tests the face by setting fields of a model and a draw state, running draw_frame at a chosen
 * time in milliseconds, and inspecting the draw commands it appends and the hit regions it leaves
 * in the state. Expected commands are rebuilt with path, text and colour helpers and compared with
 * ==, so geometry has to match to the last bit. The draw state carries over between draws within a
 * test, so the order and times of draws are part of an animation test's input. The picture tests
 * at the end render whole frames, compare several with golden images and probe single pixels whose
 * colour can be worked out by hand.
 */
#include "display/face.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "sound/audio_shared.h"
#include "support/render_png.h"

namespace {

using namespace render_test;

constexpr double kPi = std::numbers::pi;

// The text context is costly to build; one serves every test.
TextContext &text() {
  // Built on the first call rather than at program start, then handed out as the same mutable
  // object for the rest of the run.
  static TextContext ctx = build_font_collection();
  return ctx;
}

// The line height of 14-point text, needed wherever a label is centred in a 28-high button or
// placed up from a pad's bottom edge.
double h14() { return layout_text(text(), "Ag", 14, 0, false).lines.front().height; }
// The tabular flag has to match the one the label is drawn with, because expected button widths
// are derived from this measurement.
double width14(const std::string &s, bool tabular) { return layout_text(text(), s, 14, 0, tabular).width; }

// ------------------------------------------------------------ list helpers

bool same_command(const DrawCommand &a, const DrawCommand &b) {
  // Once the indices agree, b holds the same alternative as a, so the std::get calls below cannot
  // throw.
  if (a.index() != b.index()) return false;
  if (const auto *x = std::get_if<Fill>(&a)) {
    const auto &y = std::get<Fill>(b);
    // Fields are compared with == and no tolerance, so an expected value should be computed with
    // the same arithmetic as the drawn one; a rounding difference in the last place counts as a
    // mismatch.
    return x->path == y.path && x->transform == y.transform && x->colour == y.colour && x->rule == y.rule;
  }
  if (const auto *x = std::get_if<Stroke>(&a)) {
    const auto &y = std::get<Stroke>(b);
    const StrokeStyle &s = x->style, &t = y.style;
    return x->path == y.path && x->transform == y.transform && x->colour == y.colour && s.width == t.width &&
           s.miter_limit == t.miter_limit && s.dashes == t.dashes && s.dash_offset == t.dash_offset &&
           s.join == t.join && s.start_cap == t.start_cap && s.end_cap == t.end_cap;
  }
  if (const auto *x = std::get_if<PushLayer>(&a)) {
    const auto &y = std::get<PushLayer>(b);
    return x->clip == y.clip && x->transform == y.transform && x->opacity == y.opacity;
  }
  if (const auto *x = std::get_if<GlyphRun>(&a)) {
    const auto &y = std::get<GlyphRun>(b);
    // Fonts are compared by identity, the blob id and face index, rather than by their contents.
    return x->glyphs == y.glyphs && x->font.blob_id == y.font.blob_id && x->font.face_index == y.font.face_index &&
           x->transform == y.transform && x->colour == y.colour && x->outline_width == y.outline_width &&
           x->font_size == y.font_size;
  }
  // A PopLayer carries nothing to compare, so the matching index is enough. A command type not
  // handled above compares unequal even to itself, so a new type in the face needs its own branch
  // here.
  return std::holds_alternative<PopLayer>(a);  // the face makes no images
}

bool same_list(const DrawList &a, const DrawList &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same_command(a[i], b[i])) return false;
  }
  return true;
}

// Where `want` appears in `list` as a run of consecutive commands.
std::optional<size_t> find_run(const DrawList &list, const DrawList &want) {
  // An empty want is reported as not found. Otherwise text that produced no commands would match
  // at position 0 and has_text would pass without having checked anything.
  if (want.empty() || want.size() > list.size()) return std::nullopt;
  // The bound is written as a sum to stay clear of unsigned subtraction. With 10 commands and a
  // run of 3, i goes from 0 to 7.
  for (size_t i = 0; i + want.size() <= list.size(); ++i) {
    bool all = true;
    for (size_t j = 0; all && j < want.size(); ++j) all = same_command(list[i + j], want[j]);
    if (all) return i;
  }
  return std::nullopt;
}

// Whether the list draws exactly what draw_text draws with these arguments.
bool has_text(const DrawList &list, std::string_view s, double x, double y, float size, float spacing,
              bool tabular, Rgba colour, const Transform2D &transform = {}) {
  DrawList want;
  // The expected glyph runs come from draw_text itself, so this checks placement, size, spacing
  // and colour, not the shaping of the text.
  draw_text(text(), want, transform, s, x, y, size, spacing, tabular, colour);
  return find_run(list, want).has_value();
}

// Looks for a label of the controls row, where y0 is the top of its button. The text is centred in
// the 28 units of height: a line height of 16 would put it 6 below y0.
bool has_row_text(const DrawList &list, std::string_view s, double x, double y0, uint32_t colour, bool tabular,
                  float alpha = 1.0f) {
  return has_text(list, s, x, y0 + (28 - h14()) / 2, 14, 0, tabular, to_rgba(colour, alpha));
}

// Returns the first fill with exactly this path, or null. The path is matched before its
// transform, so a pad that is scaled while pressed is still found by its resting shape. The
// pointer leads into the list, which must outlive it.
const Fill *fill_of(const DrawList &list, const Path &path) {
  for (const DrawCommand &c : list) {
    if (const auto *f = std::get_if<Fill>(&c); f && f->path == path) return f;
  }
  return nullptr;
}

// An absent fill becomes nullopt, so comparing the result with a colour fails the expectation
// instead of dereferencing null.
std::optional<Rgba> fill_colour(const DrawList &list, const Path &path) {
  const Fill *f = fill_of(list, path);
  return f ? std::optional(f->colour) : std::nullopt;
}

template <class T>
size_t count(const DrawList &list) {
  size_t n = 0;
  for (const DrawCommand &c : list) n += std::holds_alternative<T>(c);
  return n;
}

// Joins the targets in the order of the regions, so comparing the string checks the order as well
// as the set. The order matters because regions overlap and a later one is hit first.
std::string targets(const std::vector<HitRegion> &regions) {
  std::string s;
  for (const HitRegion &r : regions) {
    if (!s.empty()) s += ' ';
    s += debug_text(r.target);
  }
  return s;
}

std::optional<Rect> rect_of(const std::vector<HitRegion> &regions, HitTarget target, int nth = 0) {
  for (const HitRegion &r : regions) {
    // The countdown runs after a target match because && stops early. With nth = 1 the first match
    // lowers it to 0 and the second match is returned.
    if (r.target == target && nth-- == 0) return r.rect;
  }
  return std::nullopt;
}

// Rounds to nearest, halves upward for the positive values used here: 0.5 gives 127.5 and so 128.
// The input is expected to lie in 0 to 1, as the cast does not clamp.
uint8_t channel8(float v) { return static_cast<uint8_t>(std::lround(v * 255.0f)); }

// ---------------------------------------------------------------- fixture

class FaceTest : public ::testing::Test {
 protected:
  // Pins the inputs that the expectations rely on: the row reads "D major" and "120 BPM", the knob
  // sits at angle 0, and the window is active because an inactive one draws different colours.
  FaceTest() {
    model.window_active = true;
    model.saved.tonic = 2;
    model.saved.minor = false;
    model.saved.knob = 0;
    model.saved.bpm = 120;
  }

  // Draws into a fresh list but on the fixture's own state, so a call also replaces state.regions
  // and advances the animation bookkeeping that the next call starts from.
  DrawList draw(double now) {
    DrawList list;
    draw_frame(model, state, text(), now, list);
    return list;
  }

  // Appends three labelled events and switches to the state in which the row shows the take's
  // buttons. It does not clear the take first, so a second call would leave six events.
  void add_take() {
    // The first element spells out std::pair so that the element type of the braced list can be
    // deduced; the other two are then converted to it.
    for (auto [name, colour] : {std::pair{"Am", 0xFF5526u}, {"F", 0xF9ECCFu}, {"G7", 0xFFE42Fu}}) {
      TakeEvent e;
      e.label = ChordLabel{{57, 60, 64}, name, colour};
      model.take.push_back(e);
    }
    model.record_state = RecordState::TakePresent;
  }

  // Must stay declared above model: members are initialised in declaration order and model's
  // initialiser reads audio.handle. Destruction runs the other way, so the model goes first.
  AudioSetup audio = create_audio();
  Model model{audio.handle, "/nonexistent/quaverly-face-test"};
  DrawState state;
};

// ------------------------------------------------------------ hit regions

constexpr const char *kBase = "Screen Pad(0) Pad(1) Pad(2) Pad(3) Pad(4) Pad(5) Pad(6) Tab Knob Record";
// Starts with a space because it is appended to kBase and a row string. The panel's own region
// comes before its buttons, which lets a button win over the panel beneath it.
constexpr const char *kPicker =
    " Picker PickerMode(false) PickerMode(true) PickerKey(0) PickerKey(1) PickerKey(2) PickerKey(3) PickerKey(4)"
    " PickerKey(5) PickerKey(6) PickerKey(7) PickerKey(8) PickerKey(9) PickerKey(10) PickerKey(11)";

// The expected rectangle of one target in both layouts, given as left, top, right, bottom. Pads
// are 96 wide at a pitch of 104 in the tall layout and 80 at a pitch of 88 in the wide one. Pad 4
// is column 1, row 1: tall 12 + 104 = 116 and 328 + 104 = 432, wide 280 + 88 = 368 and 12 + 88 =
// 100.
struct Fixed {
  HitTarget target;
  Rect tall, wide;
};

// Rectangles that do not depend on the font.
const std::vector<Fixed> kFixed = {
    {{HitKind::Screen}, {12, 12, 316, 316}, {12, 12, 268, 268}},
    {HitTarget::pad(0), {12, 328, 108, 424}, {280, 12, 360, 92}},
    {HitTarget::pad(4), {116, 432, 212, 528}, {368, 100, 448, 180}},
    {HitTarget::pad(6), {12, 536, 108, 632}, {280, 188, 360, 268}},
    {{HitKind::Tab}, {116, 536, 212, 632}, {368, 188, 448, 268}},
    {{HitKind::Knob}, {220, 536, 316, 632}, {456, 188, 536, 268}},
    {{HitKind::Record}, {12, 644, 40, 672}, {12, 280, 40, 308}},
};

// These two are placed from the window's right edge, 12 in: 328 - 12 = 316 and 548 - 12 = 536.
// They are kept apart from kFixed because the row has neither while a take is present.
const std::vector<Fixed> kRowRight = {
    {{HitKind::Volume}, {254, 644, 282, 672}, {474, 280, 502, 308}},
    {{HitKind::Pin}, {288, 644, 316, 672}, {508, 280, 536, 308}},
};

// The panel is 252 by 112 and ends 12 above the controls row. Keys are 36 by 28, six to a row, at
// a pitch of 40 across and 32 down. Key 11 is column 5, row 1: 54 + 200 = 254 and, when tall, 564
// + 32 = 596.
const std::vector<Fixed> kPickerRects = {
    {{HitKind::Picker}, {46, 520, 298, 632}, {46, 156, 298, 268}},
    {HitTarget::picker_mode(false), {54, 528, 170, 556}, {54, 164, 170, 192}},
    {HitTarget::picker_mode(true), {174, 528, 290, 556}, {174, 164, 290, 192}},
    {HitTarget::picker_key(0), {54, 564, 90, 592}, {54, 200, 90, 228}},
    {HitTarget::picker_key(5), {254, 564, 290, 592}, {254, 200, 290, 228}},
    {HitTarget::picker_key(6), {54, 596, 90, 624}, {54, 232, 90, 260}},
    {HitTarget::picker_key(11), {254, 596, 290, 624}, {254, 232, 290, 260}},
};

struct StateCase {
  const char *name;
  RecordState record;
  std::string row;  // the row's targets after Record
};

// Covers 4 record states by 2 layouts by 2 picker settings on one shared state. Each pass sets all
// three inputs, so nothing is left over from the pass before except what the draw itself must
// overwrite.
TEST_F(FaceTest, RegionsInEveryStateLayoutAndPickerState) {
  const std::vector<StateCase> cases = {
      {"idle", RecordState::Idle, " Key Bpm Pin Volume"},
      {"count-in", RecordState::CountIn, " Key Bpm Pin Volume"},
      {"recording", RecordState::Recording, " Bpm Pin Volume"},
      {"take", RecordState::TakePresent, " Play Audio Midi Video DropTake"},
  };
  // A text button is its label plus 9 of padding on either side, but never narrower than the 28 of
  // a square icon button.
  const double key_w = std::max(width14("D major", false) + 18, 28.0);
  const double bpm_w = std::max(width14("120 BPM", true) + 18, 28.0);
  for (const StateCase &c : cases) {
    for (bool wide : {false, true}) {
      for (bool picker : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (wide ? " wide" : " tall") + (picker ? " picker" : ""));
        model.record_state = c.record;
        model.saved.wide = wide;
        model.picker_open = picker;
        draw(1000);
        const auto &regions = state.regions;
        // While recording the picker is not shown even though picker_open stays set, so its
        // regions must be missing too.
        const bool picker_shown = picker && c.record != RecordState::Recording;
        EXPECT_EQ(targets(regions), kBase + c.row + (picker_shown ? kPicker : "") + " Edge Edge");

        const double w = wide ? 548 : 328, h = wide ? 320 : 684, y0 = wide ? 280 : 644;
        for (const Fixed &f : kFixed) EXPECT_EQ(rect_of(regions, f.target), wide ? f.wide : f.tall);
        // The right-hand resize strip stops 16 short of the top and bottom, and a second piece
        // covers the lower right corner. In the tall layout these are {320, 16, 328, 668} and
        // {310, 674, 328, 684}.
        EXPECT_EQ(rect_of(regions, {HitKind::Edge}, 0), (Rect{w - 8, 16, w, h - 16}));
        EXPECT_EQ(rect_of(regions, {HitKind::Edge}, 1), (Rect{w - 18, h - 10, w, h}));
        if (picker_shown) {
          // Anchored at x 46 whether or not the key button is there.
          for (const Fixed &f : kPickerRects) EXPECT_EQ(rect_of(regions, f.target), wide ? f.wide : f.tall);
        }
        if (c.record == RecordState::TakePresent) {
          // The state remembers where the key button was drawn. In a row without that button the
          // memory has to be dropped, or the rectangle of an earlier frame would linger.
          EXPECT_FALSE(state.key_button_known);
          EXPECT_EQ(rect_of(regions, {HitKind::Play}), (Rect{45, y0, 73, y0 + 28}));
          // Play ends at 73 and the buttons of a take stand 5 apart, so the first label button
          // starts at 78. The rest follow from the measured widths.
          double x = 78;
          for (auto [kind, label] : {std::pair{HitKind::Audio, "Audio"}, {HitKind::Midi, "MIDI"},
                                     {HitKind::Video, "Video"}}) {
            const double bw = std::max(width14(label, false) + 18, 28.0);
            EXPECT_EQ(rect_of(regions, {kind}), (Rect{x, y0, x + bw, y0 + 28})) << label;
            x += bw + 5;
          }
          EXPECT_EQ(rect_of(regions, {HitKind::DropTake}), (Rect{x, y0, x + 28, y0 + 28}));
          // Skips the checks below, which concern buttons that are not in the row while a take is
          // present.
          continue;
        }
        for (const Fixed &f : kRowRight) EXPECT_EQ(rect_of(regions, f.target), wide ? f.wide : f.tall);
        double x = 46;
        if (c.record != RecordState::Recording) {
          const Rect key{46, y0, 46 + key_w, y0 + 28};
          EXPECT_EQ(rect_of(regions, {HitKind::Key}), key);
          EXPECT_TRUE(state.key_button_known);
          EXPECT_EQ(state.key_button, key);
          // The tempo button follows the key button at a gap of 6. While recording there is no key
          // button and it moves left to 46, the value x starts with.
          x = key.x1 + 6;
        } else {
          EXPECT_FALSE(state.key_button_known);
        }
        EXPECT_EQ(rect_of(regions, {HitKind::Bpm}), (Rect{x, y0, x + bpm_w, y0 + 28}));
      }
    }
  }
}

TEST_F(FaceTest, OpenPickerLiesOverThePadsBeneathIt) {
  model.picker_open = true;
  draw(0);
  // Pad(3) ends at y 528 and the panel starts at 520, so this point lies in both. It is also above
  // the mode buttons, which start at 528, so the panel itself answers.
  EXPECT_EQ(hit_test(state.regions, 100, 525), (HitTarget{HitKind::Picker})) << "over Pad(3)";
  EXPECT_EQ(hit_test(state.regions, 60, 540), HitTarget::picker_mode(false)) << "over Pad(6)";
  // The panel ends at x 298, two short of this point, so the knob is still reachable beside it.
  EXPECT_EQ(hit_test(state.regions, 300, 600), (HitTarget{HitKind::Knob}));
  model.picker_open = false;
  // Hit regions are rebuilt by a draw, so closing the picker takes effect on hit testing after the
  // next frame.
  draw(0);
  EXPECT_EQ(hit_test(state.regions, 100, 525), HitTarget::pad(3));
}

TEST_F(FaceTest, TwoCallsWithTheSameInputsDrawTheSame) {
  // Mid-way through every animation at once.
  model.held_pads = {2};
  model.pad_release_ms[5] = 900;
  model.seventh = true;
  model.record_state = RecordState::Recording;
  model.recording_seconds = 12;
  model.picker_open = true;
  state.previous_layout = Layout::Wide;
  state.layout_switch_ms = 950;
  // Gives the state a shown knob angle and a noted press to start from. Without this frame the
  // knob change below would have no earlier angle to sweep from.
  draw(900);
  model.saved.knob = 3;
  // Both draws must begin from the same state, and the first one modifies it, so a copy is taken
  // beforehand.
  const DrawState before = state;
  DrawList first = draw(1000);
  DrawState copy = before;
  DrawList second;
  draw_frame(model, copy, text(), 1000, second);
  EXPECT_TRUE(same_list(first, second));
  // And again on the state the first call left: the same frame at the same time.
  DrawList third = draw(1000);
  EXPECT_TRUE(same_list(first, third));
  EXPECT_TRUE(state.animating);
}

// ------------------------------------------------------------- colours

TEST(FaceColours, RulesOnTheEightBitChannels) {
  // Consistent with the Rec. 709 weights: 0.2126 * 255 + 0.7152 * 85 + 0.0722 * 38 = 117.76,
  // rounded to 118.
  EXPECT_EQ(luma(0xFF5526), 118u);
  // Dimming takes the luma and keeps 0.32 of its distance from 22, the background's channel value:
  // 22 + (118 - 22) * 0.32 = 52.72, so 53 or 0x35 in all three channels.
  EXPECT_EQ(dimmed(0xFF5526), 0x353535u);
  EXPECT_EQ(dimmed(0xFFF1E8), 0x5D5D5Du);
  EXPECT_EQ(grey(0x1F1F1F), 0x1F1F1Fu);
  EXPECT_EQ(dimmed(0x000000), 0x0F0F0Fu) << "22 - 22 * 0.32 = 14.96";
  // Channels are scaled separately: 85 * 1.14 = 96.9 gives 0x61 and 38 * 1.14 = 43.32 gives 0x2B,
  // while red stops at 255.
  EXPECT_EQ(brightened(0xFF5526, 1.14), 0xFF612Bu) << "red clamps at 255";
  EXPECT_EQ(brightened(0xF9ECCF, 1.0), 0xF9ECCFu);
  EXPECT_EQ(blend(0x2261D2, 0xFFE42F, 0.0), 0x2261D2u);
  EXPECT_EQ(blend(0x2261D2, 0xFFE42F, 1.0), 0xFFE42Fu);
  EXPECT_EQ(blend(0x000000, 0xFFFFFF, 0.5), 0x808080u) << "127.5 rounds away from zero";
  // The blend factor itself is not limited, the channels are: red 16 - 32 becomes 0, and blue
  // carries on past its target to 32, or 0x20.
  EXPECT_EQ(blend(0x10FF00, 0x00FF10, 2.0), 0x00FF20u) << "past the end clamps at 0";
}

TEST(FaceColours, KnobIndexWrapsWithoutOverflow) {
  // The index is (knob + 3) modulo 7, brought into 0 to 6 for negative sums as well: -5 gives -2
  // and so 5, and 4 gives 7 and so 0.
  const std::vector<std::pair<int64_t, uint32_t>> cases = {{0, 3}, {-3, 0}, {-5, 5}, {5, 1}, {4, 0}, {-4, 6}};
  for (auto [knob, index] : cases) EXPECT_EQ(knob_colour_index(knob), index) << knob;
  EXPECT_EQ(kKnobColourTable[knob_colour_index(0)].body, 0x2261D2u);
  EXPECT_EQ(kKnobColourTable[knob_colour_index(0)].pointer, 0xF2F5FFu);
  EXPECT_EQ(kKnobColourTable[knob_colour_index(-5)].pointer, 0xFFF1E8u);
  // Adding 3 to the largest int64 would overflow, which is undefined for signed integers, so the
  // reduction has to come before the addition. These two lines pin the extremes to a valid table
  // index.
  EXPECT_LT(knob_colour_index(std::numeric_limits<int64_t>::max()), 7u);
  EXPECT_LT(knob_colour_index(std::numeric_limits<int64_t>::min()), 7u);
  EXPECT_EQ(knob_colour_index(std::numeric_limits<int32_t>::max()), 4u) << "2147483650 mod 7";
}

// ------------------------------------------------------------------- pads

Rect pad_rect(size_t i) {  // tall layout
  // Column i % 3 and row i / 3 at a pitch of 104. Index 7 gives (116, 536), the place whose hit
  // region is Tab and which shows the sevenths pad.
  const double x0 = 12 + static_cast<double>(i % 3) * 104, y0 = 328 + static_cast<double>(i / 3) * 104;
  return {x0, y0, x0 + 96, y0 + 96};
}

// Finds a pad by its resting outline in the tall layout, so it cannot be used on a wide frame. The
// reference leads into the list passed in, which must stay alive.
const Fill &pad_body(const DrawList &list, size_t i) {
  const Fill *f = fill_of(list, continuous_rounded_rect(pad_rect(i), 12));
  EXPECT_NE(f, nullptr) << "pad " << i;
  // A stand-by for a missing pad: the failure is already recorded above, and a static object lets
  // the test carry on with a valid reference.
  static const Fill none;
  return f ? *f : none;
}

// Read back from pad 1's blue channel (207 unlit, 207 * 1.14 at full glow).
double glow_of(const DrawList &list) { return (channel8(pad_body(list, 1).colour.b) / 207.0 - 1.0) / 0.14; }

// Follows one pad through press, hold, release and a fresh press. The glow rises over 60 ms from
// the first frame that sees the pad held and fades out within 1600 ms of the release time in the
// model. Times only move forward, since each frame builds on the state of the last.
TEST_F(FaceTest, PadGlowFollowsPressAndRelease) {
  const Rect r = pad_rect(1);
  const Point centre{(r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2};
  model.held_pads = {1};
  DrawList list = draw(1000);  // first seen pressed
  EXPECT_EQ(state.pad_press_ms[1], 1000);
  EXPECT_EQ(pad_body(list, 1).colour, to_rgba(0xF9ECCF));
  // The pad shrinks in the first frame that sees it held; unlike the glow, the scale is not
  // animated.
  EXPECT_EQ(pad_body(list, 1).transform, scale_about(0.97, centre));
  EXPECT_FALSE(state.animating) << "glow exactly 0";

  list = draw(1030);
  // One step of the 8-bit blue channel is 1 / (207 * 0.14), about 0.034 of glow, so rounding alone
  // can shift the reading by 0.017. The tolerance of 0.02 leaves room for that.
  EXPECT_NEAR(glow_of(list), 0.68, 0.02);
  EXPECT_TRUE(state.animating);
  list = draw(1060);
  EXPECT_EQ(pad_body(list, 1).colour, to_rgba(brightened(0xF9ECCF, 1.14)));
  // Blue reaches 207 * 1.14 = 235.98, or 0xEC, while red and green clamp at 255. That is why the
  // glow is measured on blue.
  EXPECT_EQ(pad_body(list, 1).colour, to_rgba(0xFFFFEC));
  EXPECT_FALSE(state.animating);
  draw(1500);
  EXPECT_EQ(state.pad_press_ms[1], 1000) << "held, not pressed anew";

  model.held_pads.clear();
  model.pad_release_ms[1] = 2000;
  // The pad is already let go but its release time is still 10 ms ahead. The negative elapsed time
  // must count as no fade yet rather than push the glow above full.
  list = draw(1990);
  EXPECT_NEAR(glow_of(list), 1.0, 0.02) << "a release stamped after now";
  list = draw(2000);
  EXPECT_NEAR(glow_of(list), 1.0, 0.02);
  EXPECT_EQ(pad_body(list, 1).transform, scale_about(1.0, centre));
  list = draw(2800);
  EXPECT_NEAR(glow_of(list), 0.11, 0.02);
  EXPECT_TRUE(state.animating);
  list = draw(3600);
  EXPECT_EQ(pad_body(list, 1).colour, to_rgba(0xF9ECCF));
  EXPECT_FALSE(state.animating);

  // Pressed and released between two frames: no press, but the release fade.
  model.pad_release_ms[1] = 4005;
  list = draw(4010);
  // No frame saw the pad held, so the press time keeps its old value and the pad is not drawn
  // pressed in. The fade depends on the model's release time alone.
  EXPECT_EQ(state.pad_press_ms[1], 1000);
  EXPECT_FALSE(state.pad_pressed[1]);
  EXPECT_EQ(pad_body(list, 1).transform, scale_about(1.0, centre));
  EXPECT_GT(glow_of(list), 0.9);
  EXPECT_TRUE(state.animating);

  model.held_pads = {1};
  draw(5000);
  EXPECT_EQ(state.pad_press_ms[1], 5000) << "a new press after a release";
}

TEST_F(FaceTest, SeventhsPadAndSmallLabels) {
  const double h = h14();
  // A small label sits 10 in from the pad's left edge with its bottom 8 above the pad's bottom
  // edge.
  const auto small_at = [&](const DrawList &list, size_t i, const std::string &s, uint32_t colour) {
    const Rect r = pad_rect(i);
    return has_text(list, s, r.x0 + 10, r.y1 - 8 - h, 14, 0, false, to_rgba(colour));
  };
  DrawList list = draw(0);
  EXPECT_EQ(pad_body(list, 7).colour, to_rgba(0xF4B1C4));
  EXPECT_TRUE(small_at(list, 4, "V", 0xFFF1E8));
  EXPECT_TRUE(has_text(list, "5", pad_rect(4).x0 + 9, pad_rect(4).y0 + 7, 40, -0.8f, false, to_rgba(0xFFF1E8)));

  model.ninth = true;  // ninths alone light the sevenths pad
  list = draw(100);
  EXPECT_EQ(pad_body(list, 7).colour, to_rgba(0xEDEDED));
  EXPECT_EQ(pad_body(list, 7).transform, Transform2D{}) << "never pressed in";
  EXPECT_TRUE(small_at(list, 7, "7th", 0x161616));
  EXPECT_TRUE(small_at(list, 4, "V9", 0xFFF1E8));
  EXPECT_FALSE(state.animating) << "the sevenths pad has no glow";

  // With both options on the ninth decides the suffix, giving VII9. Once the ninth is off again
  // the seventh shows through as VII7.
  model.seventh = true;
  list = draw(200);
  EXPECT_TRUE(small_at(list, 6, "VII9", 0xD23A22));
  model.ninth = false;
  list = draw(300);
  EXPECT_TRUE(small_at(list, 6, "VII7", 0xD23A22));
  EXPECT_TRUE(small_at(list, 7, "7th", 0x161616));
}

TEST_F(FaceTest, SmallPadsMoveTheirLabelsIn) {
  model.saved.wide = true;
  const DrawList list = draw(0);
  // On pads of 80 the digit moves from an inset of (9, 7) to (7, 5), and the small label from 10
  // across and 8 up to 9 and 6.
  const Rect r{280, 12, 360, 92};  // pad 0, size 80
  EXPECT_TRUE(has_text(list, "1", r.x0 + 7, r.y0 + 5, 40, -0.8f, false, to_rgba(0xFFF1E8)));
  EXPECT_TRUE(has_text(list, "I", r.x0 + 9, r.y1 - 6 - h14(), 14, 0, false, to_rgba(0xFFF1E8)));
}

TEST_F(FaceTest, InactiveWindowDimsEverything) {
  model.window_active = false;
  model.held_pads = {0};
  const DrawList list = draw(0);
  EXPECT_EQ(pad_body(list, 0).colour, to_rgba(0x353535));
  // The digit's origin is the pad's corner (12, 328) plus (9, 7). It is drawn with the pad's own
  // transform, so it shrinks together with a pressed pad.
  EXPECT_TRUE(has_text(list, "1", 21, 335, 40, -0.8f, false, to_rgba(0x5D5D5D), pad_body(list, 0).transform));
  // The list starts with fixed positions: 0 is the window background, 1 the screen's layer, 2 its
  // panel, and 3 onward the 32 by 32 dots. A command added before them shifts the indices here and
  // in the test of the screen's dots.
  const auto &layer = std::get<PushLayer>(list.at(1));
  EXPECT_FLOAT_EQ(layer.opacity, 0.32f);
  // Every dot is grey, the unlit ones in the panel grey.
  int lit = 0;
  for (size_t i = 3; i < 3 + 1024; ++i) {
    const Rgba c = std::get<Fill>(list.at(i)).colour;
    EXPECT_TRUE(c.r == c.g && c.g == c.b) << i;
    lit += c != to_rgba(0x1F1F1F);
  }
  EXPECT_GT(lit, 0) << "the key's keyboard shows";
  // The knob is drawn in a box of its own, 96 by 96 and moved into place by a transform, so its
  // path is the same in any layout.
  const Fill *knob = fill_of(list, circle_path({48, 48}, 48));
  ASSERT_NE(knob, nullptr);
  EXPECT_EQ(knob->colour, to_rgba(dimmed(0x2261D2)));
  // The border ring thins and fades.
  const Fill *ring = nullptr;
  for (const DrawCommand &c : list) {
    // The border is the one fill looked up by its even-odd rule: outer and inner outline in a
    // single path, so that just the band between them is painted. Here that band is 1 wide, from
    // an inset of 1 and a radius of 19 inside 20.
    if (const auto *f = std::get_if<Fill>(&c); f && f->rule == FillRule::EvenOdd) ring = f;
  }
  ASSERT_NE(ring, nullptr);
  Path expected = continuous_rounded_rect({0, 0, 328, 684}, 20);
  const Path inner = continuous_rounded_rect({1, 1, 327, 683}, 19);
  expected.insert(expected.end(), inner.begin(), inner.end());
  EXPECT_EQ(ring->path, expected);
  EXPECT_EQ(ring->colour, to_rgba(0xEDEDED, 0.10196079f));
}

// ------------------------------------------------------------------- knob

struct KnobDraw {
  // In degrees, 30 for each knob step.
  double angle;
  Rgba body;
};

// Walks the knob through a sweep, a change of target mid-sweep, a drag and a negative setting. A
// normal sweep takes 140 ms, a sweep while dragging 90 ms and the colour fade 250 ms, each counted
// from the first frame that sees the new value.
TEST_F(FaceTest, KnobSweepsAndFadesAndRetargets) {
  const auto at = [&](double now) {
    const DrawList list = draw(now);
    const Fill *body = fill_of(list, circle_path({48, 48}, 48));
    EXPECT_NE(body, nullptr);
    return KnobDraw{state.knob_angle, body ? body->colour : Rgba{}};
  };
  // The first frame has no earlier angle, so the knob is placed directly, without a sweep or a
  // fade.
  KnobDraw k = at(0);
  EXPECT_EQ(k.angle, 0);
  EXPECT_EQ(state.knob_sweep_kind, SweepKind::Idle);
  EXPECT_FALSE(state.knob_fading);

  model.saved.knob = 1;  // 0 -> 30 degrees, 140 ms
  // The model carries no time for the change, so the sweep starts at this frame's 100 ms and still
  // shows the old angle and colour.
  k = at(100);
  EXPECT_EQ(state.knob_sweep_kind, SweepKind::Normal);
  EXPECT_EQ(k.angle, 0);
  EXPECT_EQ(k.body, to_rgba(0x2261D2)) << "the fade starts from the old colour";
  k = at(170);
  // Halfway through the 140 ms the eased progress is already 0.9461, which makes the angle 28.38.
  EXPECT_NEAR(k.angle, 30 * 0.9461, 0.01);
  EXPECT_TRUE(state.animating);

  model.saved.knob = 2;  // retarget mid-sweep: from the angle shown last frame
  k = at(180);
  EXPECT_NEAR(k.angle, 30 * 0.9461, 0.01);
  EXPECT_EQ(state.knob_sweep_start_ms, 180);
  EXPECT_EQ(state.knob_sweep_to, 60);
  // The shown angle of 28.38 is nearest to one step of 30, so the fade starts from that step's
  // colour and not from the partly blended one on screen.
  EXPECT_EQ(state.fade_start_colour, 0xFFE42Fu) << "the colour of the nearest step, knob 1";
  EXPECT_EQ(k.body, to_rgba(0xFFE42F));
  k = at(305);  // half the fade
  EXPECT_EQ(k.body, to_rgba(blend(0xFFE42F, 0xFF5526, ease_cubic_bezier(0, 0, 0.58, 1, 0.5))));
  // The sweep restarted at 180, so it ends at 320: one millisecond earlier the angle is still
  // short of 60, and at 320 it is exactly 60.
  k = at(319);
  EXPECT_LT(k.angle, 60);
  k = at(320);
  EXPECT_EQ(k.angle, 60);
  EXPECT_EQ(state.knob_sweep_kind, SweepKind::Idle);
  EXPECT_TRUE(state.knob_fading);
  // The fade outlasts the sweep and ends at 180 + 250 = 430, after which nothing keeps the face
  // animating.
  k = at(430);
  EXPECT_EQ(k.body, to_rgba(0xFF5526));
  EXPECT_FALSE(state.knob_fading);
  EXPECT_FALSE(state.animating);

  // Held: 90 ms and its own curve.
  model.knob_dragging = true;
  model.saved.knob = 1;
  at(1000);
  EXPECT_EQ(state.knob_sweep_kind, SweepKind::Fast);
  k = at(1045);
  EXPECT_NEAR(k.angle, 60 - 30 * 0.6846, 0.01);
  k = at(1090);
  EXPECT_EQ(k.angle, 30);

  // The pointer turns about the knob's centre in its 96 by 96 box.
  model.saved.knob = -5;
  model.knob_dragging = false;
  // This frame notices the new setting and starts the sweep; the one at 3000 is past its end. A
  // single draw at 3000 would have shown the old angle.
  at(2000);
  const DrawList list = draw(3000);
  const Fill *pointer = fill_of(list, rounded_rect_path(46.5, 10, 49.5, 38, 1.5));
  ASSERT_NE(pointer, nullptr);
  // The product applies from right to left: turn about the centre of the box, scale the box to the
  // pad size, then move it to the knob's place in the tall layout. Five steps of -30 give -150
  // degrees.
  EXPECT_EQ(pointer->transform, translate(220, 536) * scale(1.0) * rotate_about(-150 * kPi / 180, {48, 48}));
  EXPECT_EQ(pointer->colour, to_rgba(0xFFF1E8));
}

TEST_F(FaceTest, KnobFadeFromAWildShownAngle) {
  // A shown angle far outside the knob's range still names a table colour.
  state.knob_angle_known = true;
  // Dividing this by 30 gives a step no integer type can hold, so it has to be limited before any
  // conversion. The expected colour is table entry 4, the index that the largest int32 also
  // yields.
  state.knob_angle = 1e300;
  draw(0);
  EXPECT_EQ(state.fade_start_colour, 0xFFE42Fu);
  EXPECT_EQ(state.knob_sweep_to, 0);
  // Interpolating from NaN would give NaN in all later frames, so the draw must discard it and
  // take the knob's own angle. The sweep left by the draw above is set to idle so that the angle
  // is examined afresh.
  state.knob_angle = std::nan("");
  state.knob_sweep_kind = SweepKind::Idle;
  draw(1000);
  EXPECT_EQ(state.knob_angle, 0) << "a NaN shown angle snaps to the knob";
}

// ------------------------------------------------------------ controls row

Pixmap render_rect(const DrawList &list, double x, double y, double w, double h) {
  // Renders at scale 1 with the cut-out's corner as origin, so callers subtract that corner from
  // face coordinates. Fractions are dropped by the casts.
  return render_draw_list(list, static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint16_t>(w),
                          static_cast<uint16_t>(h), 1.0);
}

// Four bytes per pixel in the order red, green, blue, alpha. The coordinates are not checked and
// must lie inside the pixmap. The cast comes before the product so that it is computed in size_t.
std::array<int, 4> pixel(const Pixmap &p, int x, int y) {
  const uint8_t *q = &p.pixels[(static_cast<size_t>(y) * p.width + x) * 4];
  return {q[0], q[1], q[2], q[3]};
}

// The colour is given as 0xRRGGBB and the alpha apart from it, so an empty pixel is asked for as
// colour 0 with alpha 0.
void expect_pixel(const Pixmap &p, int x, int y, uint32_t colour, int alpha = 255, int tolerance = 3) {
  const auto px = pixel(p, x, y);
  const std::array<int, 4> want{static_cast<int>(colour >> 16 & 0xFF), static_cast<int>(colour >> 8 & 0xFF),
                                static_cast<int>(colour & 0xFF), alpha};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(px[i], want[i], tolerance) << "at " << x << "," << y << " channel " << i;
}

TEST_F(FaceTest, CountInWedge) {
  model.record_state = RecordState::CountIn;
  const double cy = 658;
  const Path faint = circle_path({26, cy}, 7);
  // Six beats exceed the four quarters of the disc and must look the same as four.
  for (int beats : {0, 1, 2, 3, 4, 6}) {
    SCOPED_TRACE(beats);
    model.count_in_beats = beats;
    const DrawList list = draw(0);
    const Fill *disc = fill_of(list, faint);
    ASSERT_NE(disc, nullptr);
    EXPECT_EQ(disc->colour, to_rgba(0xFF4D2E, 71.0f / 255.0f));
    // The wedge is recognised by a path that begins at the disc's centre; the faint disc and the
    // button have no such start.
    const auto it = std::find_if(list.begin(), list.end(), [&](const DrawCommand &c) {
      const auto *f = std::get_if<Fill>(&c);
      return f && !f->path.empty() && f->path.front() == PathElement{MoveTo{{26, cy}}};
    });
    if (beats == 0) {
      EXPECT_EQ(it, list.end());
      continue;
    }
    ASSERT_NE(it, list.end());
    const Fill &wedge = std::get<Fill>(*it);
    EXPECT_EQ(wedge.colour, to_rgba(0xFF4D2E));
    // One subpath: a sector, not the segment between the arc's ends.
    const Path &path = wedge.path;
    EXPECT_EQ(std::count_if(path.begin(), path.end(), [](const PathElement &e) { return e.index() == 0; }), 1);
    EXPECT_EQ(path[1], (PathElement{LineTo{{26, cy - 7}}}));
    // The path holds the move to the centre, the line to the top, the curves and a closing
    // element. That makes the last curve the element before the last, which is where the end point
    // is read.
    EXPECT_EQ(path.size(), 3 + static_cast<size_t>(std::min(beats, 4))) << "a curve per quarter";
    EXPECT_EQ(path.back().index(), 4u);
    const Point end = std::get<CurveTo>(path[path.size() - 2]).p3;
    // The arc starts at the top, -90 degrees, and runs clockwise because y grows downward. One
    // beat ends at angle 0, the point (33, 658), and three beats end at 180 degrees, the point
    // (19, 658).
    const double turn = std::min(beats, 4) * kPi / 2 - kPi / 2;
    EXPECT_NEAR(end.x, 26 + 7 * std::cos(turn), 1e-9);
    EXPECT_NEAR(end.y, cy + 7 * std::sin(turn), 1e-9);
    if (beats == 1 || beats == 3) {
      const Pixmap p = render_rect(list, 12, 644, 28, 28);
      show(p, "face-count-in-" + std::to_string(beats));
      expect_pixel(p, 29 - 12, 655 - 644, 0xFF4D2E);  // upper right: the first beat
      // Lower right: lit at 3 beats only; lower left: never.
      expect_pixel(p, 29 - 12, 661 - 644, beats == 3 ? 0xFF4D2E : 0x5F2E25);
      // Left of the centre and below it, this is the third quarter, which is filled at 3 beats.
      // The upper left one, probed next, is the fourth and stays faint in both renders.
      expect_pixel(p, 23 - 12, 661 - 644, beats == 3 ? 0xFF4D2E : 0x5F2E25);
      expect_pixel(p, 23 - 12, 655 - 644, 0x5F2E25);
    }
  }
}

TEST_F(FaceTest, RecordButtonIcons) {
  const double cy = 658;
  for (RecordState rs : {RecordState::Idle, RecordState::TakePresent}) {
    model.record_state = rs;
    const DrawList list = draw(0);
    ASSERT_NE(fill_of(list, circle_path({26, cy}, 7)), nullptr);
    EXPECT_EQ(fill_colour(list, circle_path({26, cy}, 7)), to_rgba(0xFF4D2E));
    EXPECT_EQ(fill_colour(list, continuous_rounded_rect({12, 644, 40, 672}, 6)), to_rgba(0x222222));
  }
  model.record_state = RecordState::Recording;
  const DrawList list = draw(0);
  // Recording swaps the colours round: the button itself turns red and the icon becomes a white
  // square 14 across.
  EXPECT_EQ(fill_colour(list, continuous_rounded_rect({12, 644, 40, 672}, 6)), to_rgba(0xFF4D2E));
  ASSERT_NE(fill_of(list, rounded_rect_path(19, cy - 7, 33, cy + 7, 3)), nullptr);
  EXPECT_EQ(fill_colour(list, rounded_rect_path(19, cy - 7, 33, cy + 7, 3)), to_rgba(0xFFFFFF));
}

TEST_F(FaceTest, VideoButtonShowsItsProgress) {
  add_take();
  model.video_rendering = true;
  // Drawn just to learn the button's rectangle. It stays valid below because neither the label nor
  // the layout changes.
  draw(0);
  const Rect video = *rect_of(state.regions, {HitKind::Video});
  const Path shape = continuous_rounded_rect(video, 6);
  struct Case {
    uint32_t per_mille;
    bool rendering;
    double bar;  // the bar's share of the width, 0 for none
  };
  // Progress beyond 1000 is limited to the full width, and a leftover value of 700 shows no bar
  // once rendering has stopped.
  for (const Case &c : {Case{0, true, 0}, Case{500, true, 0.5}, Case{1500, true, 1.0}, Case{700, false, 0}}) {
    SCOPED_TRACE(c.per_mille);
    model.video_rendering = c.rendering;
    model.video_progress->store(c.per_mille, std::memory_order_relaxed);
    const DrawList list = draw(0);
    const float alpha = c.rendering ? 128.0f / 255.0f : 1.0f;
    EXPECT_TRUE(has_row_text(list, "Video", video.x0 + 9, video.y0, 0xA8A8A8, false, alpha));
    EXPECT_EQ(count<PushLayer>(list), c.bar > 0 ? 2u : 1u) << "the screen's layer, and the bar's";
    if (c.bar == 0) continue;
    // The bar is a plain rectangle clipped by a layer of the button's rounded shape, so its
    // corners never poke out. At 500 per mille it covers the left half.
    const DrawList bar{PushLayer{shape, {}, 1.0f},
                       Fill{rect_path(video.x0, video.y0, video.x0 + (video.x1 - video.x0) * c.bar, video.y1), {},
                            to_rgba(0x3A3A3A), FillRule::NonZero},
                       PopLayer{}};
    const auto at = find_run(list, bar);
    ASSERT_TRUE(at.has_value());
    EXPECT_TRUE(same_command(list[*at - 1], (Fill{shape, {}, to_rgba(0x222222), FillRule::NonZero})))
        << "over the button's own fill";
  }
}

TEST_F(FaceTest, TakeControls) {
  add_take();
  const double y0 = 644, cy = 658;
  DrawList list = draw(0);
  ASSERT_NE(fill_of(list, continuous_rounded_rect({45, y0, 73, y0 + 28}, 6)), nullptr);
  const Fill *triangle = nullptr;
  for (const DrawCommand &c : list) {
    // The play triangle is recognised by its transform: a 14 by 14 icon centred in the 28 by 28
    // button at 45, hence 45 + 14 - 7 = 52.
    if (const auto *f = std::get_if<Fill>(&c); f && f->transform == translate(52, cy - 7)) triangle = f;
  }
  ASSERT_NE(triangle, nullptr);
  EXPECT_EQ(triangle->path.front(), (PathElement{MoveTo{{2.6, 1.4}}}));
  EXPECT_EQ(triangle->colour, to_rgba(0xA8A8A8));
  model.playing = true;
  list = draw(0);
  ASSERT_NE(fill_of(list, rounded_rect_path(52, cy - 7, 66, cy + 7, 3)), nullptr);
  for (const char *label : {"Audio", "MIDI", "Video"}) {
    const Rect r = *rect_of(state.regions, {label[0] == 'A' ? HitKind::Audio : label[0] == 'M' ? HitKind::Midi
                                                                                               : HitKind::Video});
    EXPECT_TRUE(has_row_text(list, label, r.x0 + 9, y0, 0xA8A8A8, false)) << label;
  }
  // The drop button's cross, the row's only stroke.
  ASSERT_EQ(count<Stroke>(list), 1u);
  const Rect drop = *rect_of(state.regions, {HitKind::DropTake});
  for (const DrawCommand &c : list) {
    if (const auto *s = std::get_if<Stroke>(&c)) {
      // The cross has a box of 12 by 12, so half of it is taken off the button's centre.
      EXPECT_EQ(s->transform, translate(drop.x0 + 14 - 6, cy - 6));
      EXPECT_EQ(s->colour, to_rgba(0xA8A8A8));
      EXPECT_EQ(s->style.width, 1.3);
      EXPECT_EQ(s->style.join, LineJoin::Round);
    }
  }
}

TEST_F(FaceTest, VolumeCrossOnlyAtExactlyZero) {
  const Transform2D icon = translate(254 + 14 - 8, 658 - 7);
  // The value 1e-12 makes sure that the mute cross depends on an exact comparison with zero and
  // not on a rounded or displayed volume.
  for (double volume : {0.0, 1e-12, 0.5, 1.0}) {
    SCOPED_TRACE(volume);
    model.saved.volume = volume;
    const DrawList list = draw(5000);
    std::vector<Path> strokes;
    for (const DrawCommand &c : list) {
      if (const auto *s = std::get_if<Stroke>(&c)) {
        // Looks at every stroke in the frame, so it also establishes that the volume icon is the
        // only thing stroked in the idle state.
        EXPECT_EQ(s->transform, icon);
        strokes.push_back(s->path);
      }
    }
    if (volume == 0.0) {
      ASSERT_EQ(strokes.size(), 1u);
      EXPECT_EQ(strokes[0], (Path{MoveTo{{10.6, 4.9}}, LineTo{{14.6, 9.1}}, MoveTo{{14.6, 4.9}}, LineTo{{10.6, 9.1}}}));
    } else {
      ASSERT_EQ(strokes.size(), 2u);
      EXPECT_EQ(strokes[0], arc_path({8.6, 7}, 2.7, -50 * kPi / 180, 100 * kPi / 180));
      EXPECT_EQ(strokes[1], arc_path({8.6, 7}, 5.0, -50 * kPi / 180, 100 * kPi / 180));
    }
  }
}

TEST_F(FaceTest, RowTextsAndLitButtons) {
  const double y0 = 644;
  DrawList list = draw(0);
  EXPECT_TRUE(has_row_text(list, "D major", 55, y0, 0xA8A8A8, false));
  Rect bpm = *rect_of(state.regions, {HitKind::Bpm});
  EXPECT_TRUE(has_row_text(list, "120 BPM", bpm.x0 + 9, y0, 0xA8A8A8, true));
  EXPECT_EQ(fill_colour(list, continuous_rounded_rect({288, y0, 316, y0 + 28}, 6)), to_rgba(0x222222));

  model.saved.tonic = 10;
  model.saved.minor = true;
  model.metronome = true;
  model.pinned = true;
  list = draw(0);
  // Read again because the longer or shorter key name changes the key button's width, which moves
  // the tempo button.
  bpm = *rect_of(state.regions, {HitKind::Bpm});
  EXPECT_TRUE(has_row_text(list, "B\u266D minor", 55, y0, 0xA8A8A8, false));
  EXPECT_EQ(fill_colour(list, continuous_rounded_rect(bpm, 6)), to_rgba(0xEDEDED));
  EXPECT_TRUE(has_row_text(list, "120 BPM", bpm.x0 + 9, y0, 0x161616, true));
  EXPECT_EQ(fill_colour(list, continuous_rounded_rect({288, y0, 316, y0 + 28}, 6)), to_rgba(0xEDEDED));
  bool pin_icon = false;
  for (const DrawCommand &c : list) {
    if (const auto *f = std::get_if<Fill>(&c); f && f->transform == translate(288 + 14 - 7, 658 - 7)) {
      pin_icon = true;
      EXPECT_EQ(f->colour, to_rgba(0x161616));
      EXPECT_EQ(std::count_if(f->path.begin(), f->path.end(), [](const PathElement &e) { return e.index() == 0; }),
                3)
          << "head, body and needle";
    }
  }
  // Without this the checks inside the loop would be skipped silently if no fill had the icon's
  // transform.
  EXPECT_TRUE(pin_icon);

  model.record_state = RecordState::Recording;
  // Seconds are padded to two digits and minutes are not. The time stands 10 to the right of the
  // tempo button and uses tabular digits.
  for (auto [seconds, shown] : {std::pair{0, "0:00"}, {7, "0:07"}, {65, "1:05"}, {600, "10:00"}}) {
    model.recording_seconds = seconds;
    list = draw(0);
    const Rect r = *rect_of(state.regions, {HitKind::Bpm});
    EXPECT_EQ(r.x0, 46);
    EXPECT_TRUE(has_row_text(list, shown, r.x1 + 10, y0, 0xEDEDED, true)) << shown;
  }
}

TEST_F(FaceTest, PickerButtonsSelectAndHover) {
  model.picker_open = true;
  model.saved.tonic = 3;
  const double h = h14();
  const auto label_at = [&](const DrawList &list, const std::string &s, const Rect &r, uint32_t colour) {
    // Picker labels are centred on their button by measured width, unlike those of the row, which
    // start 9 in from the left.
    const double x = (r.x0 + r.x1) / 2 - width14(s, false) / 2;
    return has_text(list, s, x, r.y0 + (28 - h) / 2, 14, 0, false, to_rgba(colour));
  };
  // Key 3 is column 3 of the first row, 54 + 3 * 40 = 174; key 8 is column 2 of the second, 54 + 2
  // * 40 = 134.
  const Rect major{54, 528, 170, 556}, minor{174, 528, 290, 556}, e_flat{174, 564, 210, 592},
      a_flat{134, 596, 170, 624};
  DrawList list = draw(0);
  // The number of fills without a hover, kept for comparison at the end: an extra highlight
  // anywhere would raise it.
  const size_t plain_fills = count<Fill>(list);
  EXPECT_EQ(fill_colour(list, continuous_rounded_rect(major, 6)), to_rgba(0xEDEDED));
  // A button that is neither selected nor hovered has no fill of its own, and the panel shows
  // through.
  EXPECT_EQ(fill_of(list, continuous_rounded_rect(minor, 6)), nullptr);
  EXPECT_EQ(fill_colour(list, continuous_rounded_rect(e_flat, 6)), to_rgba(0xEDEDED));
  EXPECT_EQ(fill_of(list, continuous_rounded_rect(a_flat, 6)), nullptr);
  EXPECT_TRUE(label_at(list, "Major", major, 0x161616));
  EXPECT_TRUE(label_at(list, "Minor", minor, 0xA8A8A8));
  EXPECT_TRUE(label_at(list, "E\u266D", e_flat, 0x161616));
  EXPECT_TRUE(label_at(list, "A\u266D", a_flat, 0xA8A8A8));
  EXPECT_EQ(fill_colour(list, continuous_rounded_rect({46, 520, 298, 632}, 12)), to_rgba(0x262626));

  state.hover = HitTarget::picker_key(8);
  list = draw(0);
  EXPECT_EQ(fill_colour(list, continuous_rounded_rect(a_flat, 6)), to_rgba(0x333333));
  EXPECT_TRUE(label_at(list, "A\u266D", a_flat, 0xA8A8A8)) << "hovering changes the fill only";
  state.hover = HitTarget::picker_key(3);
  list = draw(0);
  EXPECT_EQ(fill_colour(list, continuous_rounded_rect(e_flat, 6)), to_rgba(0xEDEDED)) << "selected wins";
  state.hover = HitTarget{HitKind::Picker};
  list = draw(0);
  EXPECT_EQ(count<Fill>(list), plain_fills) << "the panel's own region lights nothing";
}

TEST_F(FaceTest, ResizeGripShowsOnHoverOrDrag) {
  // A bar 4 wide and 32 high, 2 in from the right edge and centred on the height: 684 / 2 = 342.
  const Path grip = rounded_rect_path(322, 326, 326, 358, 2);
  EXPECT_EQ(fill_of(draw(0), grip), nullptr);
  for (bool drag : {false, true}) {
    // Exactly one flag is set in each pass, so either must be enough by itself. A drag has to keep
    // the grip visible after the pointer has left the edge.
    state.edge_hover = !drag;
    state.resize_drag = drag;
    const DrawList list = draw(0);
    ASSERT_NE(fill_of(list, grip), nullptr);
    EXPECT_EQ(fill_colour(list, grip), to_rgba(0xEDEDED, 128.0f / 255.0f));
    EXPECT_TRUE(same_command(list.back(), *fill_of(list, grip))) << "drawn last";
  }
}

TEST_F(FaceTest, LayoutSwitchAnimatesTheWholeFace) {
  model.saved.wide = true;
  state.previous_layout = Layout::Tall;
  state.layout_switch_ms = 1000;
  // Halfway through a switch of 280 ms. The easing is well ahead of linear by then: 328 + 220 *
  // 0.9461 = 536.14, where the plain midpoint would be 438.
  DrawList list = draw(1140);
  EXPECT_TRUE(state.animating);
  const LayoutGeometry g = layout_geometry(Layout::Wide, Layout::Tall, 1000, 1140);
  EXPECT_NEAR(g.window_width, 536.14, 0.01);
  EXPECT_TRUE(same_command(list.front(), (Fill{continuous_rounded_rect({0, 0, g.window_width, g.window_height}, 20),
                                              {}, to_rgba(0x161616), FillRule::NonZero})));
  // The knob is column 2, row 2 of the grid, whose pad size is itself animated, so the pitch is
  // the momentary size plus a gap of 8.
  const double kx = g.grid_x + 2 * (g.pad_size + 8), ky = g.grid_y + 2 * (g.pad_size + 8);
  EXPECT_EQ(rect_of(state.regions, {HitKind::Knob}), (Rect{kx, ky, kx + g.pad_size, ky + g.pad_size}));
  const double w = g.window_width;
  EXPECT_EQ(rect_of(state.regions, {HitKind::Pin}),
            (Rect{w - 40, g.controls_y, w - 12, g.controls_y + 28}));
  // Exactly 280 ms after the start the switch is over, and the regions are the resting ones of the
  // wide layout.
  draw(1280);
  EXPECT_FALSE(state.animating);
  EXPECT_EQ(rect_of(state.regions, {HitKind::Pin}), (Rect{508, 280, 536, 308}));
}

TEST_F(FaceTest, ScreenFollowsTheModel) {
  model.volume_changed_ms = 100;
  model.knob_changed_ms = 100;
  model.options_shown = true;
  model.modifier_changed_ms = 100;
  model.strum = true;
  // The volume is shown for 900 ms after a change, so the change at 100 has run out at exactly
  // 1000. The inversion has 700 ms and runs out at 800. Touching the volume or dragging the knob
  // keeps the display up regardless of the time.
  EXPECT_TRUE(screen_state(model, 999).volume_shown);
  EXPECT_FALSE(screen_state(model, 1000).volume_shown);
  model.volume_touched = true;
  EXPECT_TRUE(screen_state(model, 5000).volume_shown);
  EXPECT_TRUE(screen_state(model, 799).inversion_shown);
  EXPECT_FALSE(screen_state(model, 800).inversion_shown);
  model.knob_dragging = true;
  EXPECT_TRUE(screen_state(model, 5000).inversion_shown);

  struct Boxes {
    const char *what;
    double now;
    bool options_shown, seventh, ninth, strum;
    RecordState record;
    // 0 is a visible but unlit box, 1 a lit one and 2 stands for no boxes at all. A ninth alone
    // also lights the sevenths box.
    uint8_t sevenths;
    bool ninths, strums;
  };
  // The modifier change stays at 100 for all rows. The boxes appear more than 600 ms after it, so
  // 700 is still too soon and 701 is not. They also need options_shown, at least one option on,
  // and a state other than count-in.
  for (const Boxes &b : std::vector<Boxes>{
           {"too soon", 700, true, false, false, true, RecordState::Idle, 2, false, false},
           {"strum alone", 701, true, false, false, true, RecordState::Idle, 0, false, true},
           {"ninth lights sevenths", 701, true, false, true, false, RecordState::Recording, 1, true, false},
           {"seventh", 701, true, true, false, false, RecordState::TakePresent, 1, false, false},
           {"no option on", 5000, true, false, false, false, RecordState::Idle, 2, false, false},
           {"not shown", 5000, false, true, true, true, RecordState::Idle, 2, false, false},
           {"count-in", 5000, true, true, true, true, RecordState::CountIn, 2, false, false},
       }) {
    model.options_shown = b.options_shown;
    model.seventh = b.seventh;
    model.ninth = b.ninth;
    model.strum = b.strum;
    model.record_state = b.record;
    const ScreenState s = screen_state(model, b.now);
    EXPECT_EQ(s.sevenths_box, b.sevenths) << b.what;
    EXPECT_EQ(s.ninths_box, b.ninths) << b.what;
    EXPECT_EQ(s.strum_box, b.strums) << b.what;
  }

  add_take();
  EXPECT_EQ(screen_state(model, 0).take_labels.size(), 3u);
  EXPECT_EQ(screen_state(model, 0).take_labels[2].name, "G7");
  // The take is still in the model here; the state alone must keep its labels off the screen.
  model.record_state = RecordState::Recording;
  EXPECT_TRUE(screen_state(model, 0).take_labels.empty());
}

TEST_F(FaceTest, ScreenDotsAreTheScreensImage) {
  model.last_chord = ChordLabel{{62, 66, 69}, "D", 0xFF5526};
  const DrawList list = draw(5000);
  const ScreenImage image = render_screen(screen_state(model, 5000), 5000);
  // 32 dots share 305 units, 9.53125 apiece, and each is drawn 1 narrower to leave a gap. The last
  // one then ends at 12 + 305 - 1 = 316, the panel's edge.
  const double q = 305.0 / 32;
  ASSERT_TRUE(same_command(list.at(2), (Fill{rect_path(12, 12, 316, 316), {}, to_rgba(0x121212), FillRule::NonZero})));
  for (size_t i = 0; i < 1024; ++i) {
    const double x0 = 12 + static_cast<double>(i % 32) * q, y0 = 12 + static_cast<double>(i / 32) * q;
    const ScreenCell &cell = image.cells[i];
    const Fill want{rect_path(x0, y0, x0 + q - 1, y0 + q - 1), {}, to_rgba(cell.lit ? cell.colour : 0x1F1F1F),
                    FillRule::NonZero};
    ASSERT_TRUE(same_command(list.at(3 + i), want)) << i;
  }
  // The layer opened at index 1 is closed directly after the last dot, so the screen's opacity
  // reaches nothing drawn later.
  EXPECT_TRUE(std::holds_alternative<PopLayer>(list.at(3 + 1024)));
}

// -------------------------------------------------------------- pictures

class FacePictures : public FaceTest {
 protected:
  // Draws a frame and renders it at the window size that applies at the same time, so a frame in
  // the middle of a layout switch is not cut off or padded.
  Pixmap picture(double now, const std::string &name) {
    const DrawList list = draw(now);
    const LayoutGeometry g = layout_geometry(model.saved.wide ? Layout::Wide : Layout::Tall,
                                             state.previous_layout, state.layout_switch_ms, now);
    Pixmap p = render_whole(list, g.window_width, g.window_height, 1.0);
    show(p, name);
    return p;
  }
  // A spot inside a pad clear of its labels.
  static std::pair<int, int> pad_spot(const Rect &r) {
    // Near the right edge at half height, away from the digit at the top left and the small label
    // at the bottom left.
    return {static_cast<int>(r.x1) - 12, static_cast<int>((r.y0 + r.y1) / 2)};
  }
};

TEST_F(FacePictures, IdleBothLayouts) {
  model.last_chord = ChordLabel{{62, 66, 69}, "D", 0xFF5526};
  Pixmap tall = picture(5000, "face-idle-tall");
  expect_golden(tall, "face-idle-tall");
  expect_pixel(tall, 0, 0, 0, 0, 0);  // outside the rounded slab
  expect_pixel(tall, 327, 683, 0, 0, 0);
  auto [x, y] = pad_spot(pad_rect(0));
  expect_pixel(tall, x, y, 0xFF5526, 255, 2);
  std::tie(x, y) = pad_spot(pad_rect(6));
  expect_pixel(tall, x, y, 0xFFE42F, 255, 2);
  // The knob's centre is (268, 584) and the pointer stands straight up at setting 0, so a spot 18
  // to the left shows the plain body.
  expect_pixel(tall, 250, 584, 0x2261D2, 255, 2);  // knob body, left of its pointer
  expect_pixel(tall, 48, 658, 0x222222, 255, 2);  // inside the key button, before its text

  model.saved.wide = true;
  Pixmap wide = picture(5000, "face-idle-wide");
  EXPECT_EQ(wide.width, 548);
  EXPECT_EQ(wide.height, 320);
  std::tie(x, y) = pad_spot({280, 12, 360, 92});
  expect_pixel(wide, x, y, 0xFF5526, 255, 2);
}

TEST_F(FacePictures, RecordStates) {
  model.record_state = RecordState::CountIn;
  model.count_in_beats = 2;
  const Pixmap count_in = picture(0, "face-count-in");
  expect_golden(count_in, "face-count-in");
  // Two beats of four: the wedge is the disc's right half; the left half is
  // the faint disc, 0xFF4D2E at 71/255 over the button's 0x222222.
  expect_pixel(count_in, 29, 658, 0xFF4D2E, 255, 2);
  expect_pixel(count_in, 22, 658, 0x5F2E25, 255, 2);
  expect_pixel(count_in, 14, 646, 0x222222, 255, 2);

  model.record_state = RecordState::Recording;
  model.recording_started_ms = 0;
  model.recording_seconds = 7;
  model.held_pads = {3};
  // Lets the state note the press at 7000, so that 200 ms later the pad is past its 60 ms rise and
  // drawn at full glow.
  draw(7000);
  const Pixmap recording = picture(7200, "face-recording");
  expect_golden(recording, "face-recording");
  expect_pixel(recording, 26, 658, 0xFFFFFF, 255, 2);  // the stop square
  expect_pixel(recording, 15, 658, 0xFF4D2E, 255, 2);  // the red button round it

  model.held_pads.clear();
  // The picture at 8000 falls 700 ms into the release fade, so the golden image includes a partly
  // glowing pad.
  model.pad_release_ms[3] = 7300;
  add_take();
  model.video_rendering = true;
  model.video_progress->store(400, std::memory_order_relaxed);
  model.saved.wide = true;
  const Pixmap p = picture(8000, "face-take-video-wide");
  expect_golden(p, "face-take-video-wide");
  const Rect video = *rect_of(state.regions, {HitKind::Video});
  // At 400 per mille the bar ends 40 % along the button. The probes sit close to its two ends,
  // clear of the label, and 294 is the middle of the row that starts at 280.
  expect_pixel(p, static_cast<int>(video.x0) + 2, 294, 0x3A3A3A, 255, 2);  // the bar
  expect_pixel(p, static_cast<int>(video.x1) - 3, 294, 0x222222, 255, 2);  // beyond it
}

TEST_F(FacePictures, PickerOpen) {
  model.picker_open = true;
  state.hover = HitTarget::picker_key(7);
  const Pixmap tall = picture(0, "face-picker-tall");
  expect_golden(tall, "face-picker-tall");
  expect_pixel(tall, 60, 544, 0xEDEDED, 255, 2);   // Major selected
  expect_pixel(tall, 180, 544, 0x262626, 255, 2);  // Minor not
  // Key 7 spans x 94 to 130 and y 596 to 624; x 97 is inside the fill but still left of the
  // letter.
  expect_pixel(tall, 97, 610, 0x333333, 255, 2);   // hovered G
  model.saved.wide = true;
  const Pixmap p = picture(0, "face-picker-wide");
  expect_golden(p, "face-picker-wide");
  expect_pixel(p, 60, 180, 0xEDEDED, 255, 2);  // Major selected, left of its label
  expect_pixel(p, 180, 180, 0x262626, 255, 2);  // Minor not
  expect_pixel(p, 97, 246, 0x333333, 255, 2);   // hovered G
}

TEST_F(FacePictures, InactiveWindow) {
  model.window_active = false;
  const Pixmap p = picture(0, "face-inactive");
  auto [x, y] = pad_spot(pad_rect(0));
  expect_pixel(p, x, y, 0x353535, 255, 2);
  std::tie(x, y) = pad_spot(pad_rect(1));
  expect_pixel(p, x, y, dimmed(0xF9ECCF), 255, 2);
}

TEST_F(FacePictures, MidLayoutSwitch) {
  model.saved.wide = true;
  state.previous_layout = Layout::Tall;
  state.layout_switch_ms = 0;
  const Pixmap p = picture(140, "face-switch-140ms");
  // The sizes in mid-switch, 536.14 by about 339.6, are rounded up to whole pixels so that the
  // last partial column and row are kept.
  EXPECT_EQ(p.width, 537);
  EXPECT_EQ(p.height, 340);
  expect_golden(p, "face-switch-140ms");
}

TEST_F(FacePictures, HeldPadWithSeventhsAndKeyBoxes) {
  model.held_pads = {4};
  model.seventh = true;
  model.options_shown = true;
  model.modifier_changed_ms = 0;
  // Notes the press first, so the picture 100 ms later shows full glow. It is also more than 600
  // ms after the modifier change, which is when the key boxes appear.
  draw(1000);
  const Pixmap p = picture(1100, "face-sevenths-key-boxes");
  auto [x, y] = pad_spot(pad_rect(7));
  expect_pixel(p, x, y, 0xEDEDED, 255, 2);
  // Pad 4 is pressed in by 3 %: its old edge is background now.
  const Rect r = pad_rect(4);
  // Scaling 96 by 0.97 pulls each side in by 1.44, so the pad now ends at 210.56 and pixel 211
  // shows the background.
  expect_pixel(p, static_cast<int>(r.x1) - 1, static_cast<int>((r.y0 + r.y1) / 2), 0x161616, 255, 2);
  std::tie(x, y) = pad_spot(r);
  expect_pixel(p, x, y, brightened(0xFF5526, 1.14), 255, 2);
}

}  // namespace
