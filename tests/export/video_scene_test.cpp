/*
 * Checks the draw lists and timing of an exported video in which a take plays twice on a drawn
 * instrument and an end card follows. Most tests build a scene, either through make_video_scene or
 * directly with scene_of, ask for the draw list at one time, and compare single commands with
 * expected ones that the helpers compute from literal canvas coordinates. The helpers rely on a
 * fixed paint order: background, screen layer, eight pads with their labels, then the knob and its
 * pointer. Text expectations go through the same shared text context as the scene, so glyph runs
 * can be compared exactly. The last test compares rendered pictures with stored ones.
 */
#include "export/video_scene.h"

#include <gtest/gtest.h>

#include <QImage>
#include <array>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "display/face.h"
#include "display/render.h"
#include "display/screen.h"
#include "support/render_png.h"
#include "support/test_support.h"

namespace {

using namespace render_test;

// The text context is costly to build; one serves every test.
TextContext &text() {
  static TextContext ctx = build_font_collection();
  return ctx;
}

// Gives each pad a chord of its own: pad 2 becomes notes 62, 64, 67 named "C2". Tests can
// therefore tell from the label which event they are looking at.
TakeEvent event(double time, double held, uint64_t pad, bool seventh = false, bool ninth = false) {
  TakeEvent e;
  e.time = time;
  e.held = held;
  e.pad = pad;
  e.seventh = seventh;
  e.ninth = ninth;
  e.label = {{60 + static_cast<int32_t>(pad), 64, 67}, "C" + std::to_string(pad), 0x2261D2};
  return e;
}

// Fills the scene directly, so the events stay in the given order, appear once and are not
// repeated for a second pass. Tests that need sorting, doubling or frame numbers go through
// make_video_scene instead. With the default pass of 4 s the end card begins at 8 s, later than
// any instrument time tested with it.
VideoScene scene_of(std::vector<TakeEvent> events, double pass_seconds = 4.0, int32_t knob = 0) {
  VideoScene s;
  s.events = std::move(events);
  s.tonic = 2;
  s.minor = true;
  s.pass_seconds = pass_seconds;
  s.knob = knob;
  return s;
}

// Starts from an empty list on each call, so command positions count from the frame's first
// command. The time t is in seconds from the start of the video, not of the current pass.
DrawList frame(const VideoScene &scene, double t) {
  DrawList list;
  build_video_frame(scene, text(), t, list);
  return list;
}

// The colour is plain RGBA, not yet premultiplied. Widening to 64 bits keeps the pixel count from
// wrapping for large sizes, and a zero width or height gives an empty pixel buffer.
DecodedImage solid_logo(uint32_t width, uint32_t height, std::array<uint8_t, 4> rgba) {
  std::vector<uint8_t> pixels;
  for (uint64_t i = 0; i < uint64_t{width} * height; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
  return {width, height, std::make_shared<const std::vector<uint8_t>>(std::move(pixels))};
}

// ------------------------------------------------------------ list helpers

bool same_command(const DrawCommand &a, const DrawCommand &b) {
  // The kinds must match first, because std::get on b throws when b holds another alternative.
  if (a.index() != b.index()) return false;
  if (const auto *x = std::get_if<Fill>(&a)) {
    const auto &y = std::get<Fill>(b);
    return x->path == y.path && x->transform == y.transform && x->colour == y.colour && x->rule == y.rule;
  }
  if (const auto *x = std::get_if<GlyphRun>(&a)) {
    const auto &y = std::get<GlyphRun>(b);
    // Fonts are compared by blob id, not by their data. Sizes, transforms and colours must be
    // exactly equal, which works because both sides come from the same arithmetic.
    return x->glyphs == y.glyphs && x->font.blob_id == y.font.blob_id && x->transform == y.transform &&
           x->colour == y.colour && x->outline_width == y.outline_width && x->font_size == y.font_size;
  }
  // Two commands of the same other kind, such as two images, end here. The explicit failure keeps
  // a misuse of this helper from passing as an ordinary mismatch.
  ADD_FAILURE() << "compares fills and glyph runs only";
  return false;
}

// What draw_text appends for these arguments on the canvas.
DrawList text_commands(std::string_view s, double x, double y, float size, float spacing, Rgba colour) {
  // Uses the drawing routine itself, so a match proves the string, position, size, spacing and
  // colour, but not the glyph shaping.
  DrawList want;
  draw_text(text(), want, {}, s, x, y, size, spacing, false, colour);
  return want;
}

// Whether `want` lies in `list` as consecutive commands starting at `at`.
bool run_at(const DrawList &list, size_t at, const DrawList &want) {
  // Checked before any indexing, so a run that would reach past the end is a mismatch and not an
  // out-of-range read. An empty want matches at any position up to the end of the list.
  if (at + want.size() > list.size()) return false;
  for (size_t j = 0; j < want.size(); ++j) {
    if (!same_command(list[at + j], want[j])) return false;
  }
  return true;
}

// The instrument's layout: where each part of a frame starts.
constexpr size_t kScreenPushAt = 1;
// Index 0 is the canvas background, 1 the push of the screen layer and 2 the screen's own
// background, so the dots begin at 3.
constexpr size_t kFirstDotAt = 3;
// The 32 by 32 dots take indices 3 to 1026, which puts the pop at 1027. This holds only while
// unlit dots are drawn too.
constexpr size_t kScreenPopAt = kFirstDotAt + 1024;

// The eight pads' fills and the knob's two, in paint order.
std::vector<size_t> fills_after_screen(const DrawList &list) {
  // Labels are glyph runs and their number depends on the text, so pads cannot be found at fixed
  // indices. Counting only fills gives stable positions: 0 to 7 are the pads, 8 is the knob and 9
  // its pointer.
  std::vector<size_t> at;
  for (size_t i = kScreenPopAt + 1; i < list.size(); ++i) {
    if (std::holds_alternative<Fill>(list[i])) at.push_back(i);
  }
  return at;
}

// The reference points into the list, so a temporary list may only be used within the same full
// expression. A missing pad makes at() throw instead of reading past the end.
const Fill &pad_fill(const DrawList &list, size_t pad) { return std::get<Fill>(list[fills_after_screen(list).at(pad)]); }

// Three columns of 249.6 squares with gaps of 20.8, hence a pitch of 270.4. Pad 4 is in column 1,
// row 1, so its corner is at 415.2, 1246. Pressing moves each side in by 3.744, which shrinks the
// pad to 97 % about its centre.
Rect pad_box(size_t pad, bool pressed) {
  const double x0 = 144.8 + 270.4 * static_cast<double>(pad % 3), y0 = 975.6 + 270.4 * static_cast<double>(pad / 3);
  const double in = pressed ? 3.744 : 0.0;
  return {x0 + in, y0 + in, x0 + 249.6 - in, y0 + 249.6 - in};
}

// The corner radius stays 31.2 when the pad is pressed; only the box shrinks.
Path pad_path(size_t pad, bool pressed) {
  const Rect r = pad_box(pad, pressed);
  return rounded_rect_path(r.x0, r.y0, r.x1, r.y1, 31.2);
}

// The line height is measured, not fixed, because the degree label is placed from its bottom: it
// must end 20.8 above the pad's lower edge.
double degree_h() { return layout_text(text(), "Ag", 36.4f, 0.0f, false).lines.front().height; }

// The pad's two labels, right after its fill.
bool pad_labels(const DrawList &list, size_t pad, bool pressed, const std::string &degree, uint32_t colour) {
  // Both labels are placed from the pressed box, so they move inwards with the pad's edges. The
  // number is one-based: pad 0 shows "1".
  const Rect r = pad_box(pad, pressed);
  const DrawList number = text_commands(std::string(1, static_cast<char>('1' + pad)), r.x0 + 23.4, r.y0 + 18.2,
                                        104.0f, -2.08f, to_rgba(colour));
  const DrawList small = text_commands(degree, r.x0 + 26.0, r.y1 - 20.8 - degree_h(), 36.4f, 0.0f, to_rgba(colour));
  const size_t at = fills_after_screen(list).at(pad) + 1;
  return run_at(list, at, number) && run_at(list, at + number.size(), small);
}

// The glow falls from 1 to 0 over 1.6 s along an easing curve that drops fast at first: at 0.8 s,
// half the time, only about 0.11 is left. Callers pass times within the fade.
double glow_after_release(double seconds) {
  const double x = seconds / 1.6;
  return 1.0 - ease_cubic_bezier(0.2, 0.6, 0.3, 1.0, x);
}

// ------------------------------------------------------------ constants

TEST(VideoConstants, PassLengthAndFrameCounts) {
  // The expected pass is the loop length while the last listed start lies before the loop's end,
  // and otherwise that start plus 0.05 s. The video is two passes plus 1.8 s of end card, rounded
  // up to whole frames: a 2 s pass gives 5.8 s, so 174 pictures at 30 per second and 278400 audio
  // frames at 48000.
  struct Case {
    std::vector<double> times;  // in list order
    double loop;
    double pass;
    uint64_t frames;
    uint64_t audio_frames;
  };
  const std::vector<Case> cases{
      {{}, 2.0, 2.0, 174, 278400},
      // No loop at all: the pass is the 50 ms after the last start, and
      // (0.1 + 1.8) * 30 lands just above 57.
      {{}, 0.0, 0.05, 58, 91200},
      {{0.0}, 0.0, 0.05, 58, 91200},
      {{0.0, 1.5}, 2.0, 2.0, 174, 278400},
      {{0.0, 2.0}, 2.0, 2.05, 177, 283200},   // the last chord exactly at the loop's end
      {{0.0, 1.99}, 2.0, 2.0, 174, 278400},   // less than 50 ms before it: not max(loop, last + 0.05)
      {{3.0, 0.5}, 2.0, 2.0, 174, 278400},    // the last listed, not the latest
      {{0.5, 3.0}, 2.0, 3.05, 237, 379200},
      {{0.0, 7.5, 10.0}, 8.0, 10.05, 658, 1051200},
      // Long: 129.8 * 30 and 129.8 * 48000 come out just above whole numbers.
      {{0.0, 63.9}, 64.0, 64.0, 3895, 6230401},
      {{3.95}, 4.0, 4.0, 294, 470401},
  };
  for (const Case &c : cases) {
    std::vector<TakeEvent> take;
    for (double t : c.times) take.push_back(event(t, 0.2, 0));
    const double m = video_pass_seconds(take, c.loop);
    // The literal is compared with a small tolerance because adding 0.05 rounds. The scene's pass
    // below must equal m exactly, since both come from the same inputs.
    EXPECT_DOUBLE_EQ(m, c.pass) << c.loop << " with " << c.times.size() << " events";
    EXPECT_EQ(video_frame_count(m), c.frames) << m;
    EXPECT_EQ(video_audio_frames(m), c.audio_frames) << m;
    const VideoScene scene = make_video_scene(take, c.loop, 0, false, 0, std::nullopt);
    EXPECT_EQ(scene.pass_seconds, m);
    EXPECT_EQ(scene.first_frame, 0u);
    EXPECT_EQ(scene.end_frame, c.frames);
  }
  // Not-a-number and negative lengths give no frames, and a huge length stops at the largest
  // signed 64-bit value. Converting such doubles to an integer directly would be undefined.
  EXPECT_EQ(video_frame_count(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(video_frame_count(-10.0), 0u);
  EXPECT_EQ(video_frame_count(1e300), static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(video_audio_frames(std::numeric_limits<double>::quiet_NaN()), 0u);
}

// The gain at frame i of n is (n - i) / 48000 over the last 48000 frames. It starts at exactly 1
// and ends at 1/48000, not at zero. A shorter buffer joins the ramp part-way: with 1000 frames the
// first gain is already 1000/48000.
TEST(VideoConstants, AudioFadeEndPoints) {
  // Two seconds of video audio for a 0.1 s pass would be 91200 frames; take
  // any length above a second and one below.
  for (const size_t n : {size_t{100000}, size_t{48000}, size_t{1000}}) {
    std::vector<float> left(n, 1.0f), right(n, -2.0f);
    fade_out_video_audio(left, right);
    const size_t start = n > 48000 ? n - 48000 : 0;
    // For 48000 frames or fewer the fade starts at index 0 and there is no frame before it; start
    // - 1 would wrap around.
    if (start > 0) {
      EXPECT_EQ(left[start - 1], 1.0f) << n;
    }
    EXPECT_EQ(left[start], static_cast<float>(n - start) / 48000.0f) << n;
    EXPECT_EQ(left[n - 1], 1.0f / 48000.0f) << n;
    EXPECT_EQ(right[n - 1], -2.0f / 48000.0f) << n;
    if (n == 100000) {
      EXPECT_EQ(left[start], 1.0f) << "the first faded frame keeps its level";
      // Here the fade starts at 52000, and frame 76000 is half-way down: 24000 / 48000 is 0.5.
      EXPECT_EQ(left[n - 24000], 0.5f);
    }
  }
  // The 2 s loop: the fade covers frames 230,400 to 278,399.
  std::vector<float> left(video_audio_frames(2.0), 1.0f), right(left);
  fade_out_video_audio(left, right);
  // 278400 frames less 48000 puts the start at 230400. That frame has gain 1 as well, so the first
  // audible change comes at 230401.
  EXPECT_EQ(left[230399], 1.0f);
  EXPECT_EQ(left[230400], 1.0f);
  EXPECT_LT(left[230401], 1.0f);
  EXPECT_EQ(left[278399], 1.0f / 48000.0f);
}

// Each event appears at its own time and again 0.8 s later, and the two copies are merged by time.
// The second pass starts at 0.8 s, before the first pass's chords at 1.0 s, so simply appending it
// would leave the list out of order.
TEST(VideoConstants, TakePlayedTwiceSortedStably) {
  // Listed out of order, with equal times: the list's order breaks ties.
  std::vector<TakeEvent> take{event(1.0, 0.3, 4, true), event(0.0, 0.2, 1), event(1.0, 0.4, 2, false, true),
                              event(0.5, 0.2, 3)};
  take[0].velocity = 77;
  // The last listed event (0.5 s), not the latest (1.0 s), lies within the loop.
  const VideoScene scene = make_video_scene(take, 0.8, 7, true, -3, std::nullopt);
  EXPECT_EQ(scene.pass_seconds, 0.8);
  ASSERT_EQ(scene.events.size(), 8u);
  // The passes overlap: the second begins before the first has ended.
  const std::vector<std::pair<double, uint64_t>> want{{0.0, 1}, {0.5, 3}, {0.8, 1}, {1.0, 4},
                                                      {1.0, 2}, {1.3, 3}, {1.8, 4}, {1.8, 2}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_DOUBLE_EQ(scene.events[i].time, want[i].first) << i;
    EXPECT_EQ(scene.events[i].pad, want[i].second) << i;
  }
  // Only the time of the second pass moves.
  const TakeEvent &again = scene.events[6];
  // Index 6 is the second copy of take[0], moved from 1.0 to 1.8 s.
  EXPECT_EQ(again.velocity, 77);
  EXPECT_EQ(again.held, 0.3);
  EXPECT_TRUE(again.seventh);
  EXPECT_EQ(again.label.name, take[0].label.name);
  EXPECT_EQ(scene.tonic, 7);
  EXPECT_TRUE(scene.minor);
  EXPECT_EQ(scene.knob, -3);
  EXPECT_EQ(scene.logo, nullptr);
}

// Each colour becomes colour times alpha over 255, rounded, while alpha stays: 200 at alpha 128 is
// 100.4, so 100. Alpha 0 clears the colour, alpha 255 leaves it, and at alpha 1 a 255 becomes 1
// while a 1 or 2 becomes 0.
TEST(VideoConstants, LogoIsPremultipliedOnce) {
  std::vector<uint8_t> pixels{200, 100, 50, 128, 255, 255, 255, 0, 10, 20, 30, 255, 255, 1, 2, 1};
  const DecodedImage logo{2, 2, std::make_shared<const std::vector<uint8_t>>(pixels)};
  const VideoScene scene = make_video_scene({event(0.0, 0.2, 0)}, 1.0, 0, false, 0, logo);
  ASSERT_NE(scene.logo, nullptr);
  EXPECT_EQ(scene.logo->width, 2u);
  EXPECT_EQ(scene.logo->height, 2u);
  EXPECT_EQ(scene.logo->pixels, (std::vector<uint8_t>{100, 50, 25, 128, 0, 0, 0, 0, 10, 20, 30, 255, 1, 0, 0, 1}));
  // Every frame of the card shows the one image.
  const DrawList a = frame(scene, 2.1), b = frame(scene, 2.5);
  // Compares the shared pointers, not the pixels, so a frame that made its own copy of the image
  // would fail.
  EXPECT_EQ(std::get<Image>(a[1]).image, scene.logo);
  EXPECT_EQ(std::get<Image>(b[1]).image, scene.logo);
}

TEST(VideoConstants, EmbeddedLogoDecodesToRgba) {
  const std::span<const uint8_t> png = embedded_logo_png();
  QImage image;
  ASSERT_TRUE(image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG"));
  EXPECT_EQ(image.width(), 512);
  EXPECT_EQ(image.height(), 512);
  EXPECT_TRUE(image.hasAlphaChannel());
  EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "the corners are clear";
  EXPECT_EQ(qAlpha(image.pixel(256, 256)), 255);
}

// As a fixture member the variable is set before the test body runs. The path lies below
// /dev/null, which is not a folder, so nothing can be created there.
class VideoDeath : public ::testing::Test {
 protected:
  // Whatever the internal error might write stays out of the user's folder,
  // and finds no folder it could make: each death test's child runs this
  // set-up again in a process of its own and dies without cleaning up, so a
  // temporary folder made here would stay behind.
  test_support::ScopedEnv data{"XDG_DATA_HOME", "/dev/null/quaverly-death-test"};
};

TEST_F(VideoDeath, BrokenInputsAreInternalErrors) {
  // In this style the child process runs the test again from its beginning instead of continuing
  // from a fork, which is sound even when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const VideoScene scene = scene_of({event(0.0, 0.2, 8)});
  // Pads run from 0 to 7, so 8 is the first invalid one. The text is a pattern matched against
  // what the dying child writes to standard error.
  EXPECT_DEATH(frame(scene, 0.5), "internal error: video scene: take event on pad 8");
  EXPECT_DEATH(premultiplied_image(solid_logo(65536, 1, {1, 2, 3, 4})), "internal error: video logo of 65536 by 1");
  // A 2 by 2 image needs 16 bytes and gets 15.
  EXPECT_DEATH(premultiplied_image(DecodedImage{2, 2, std::make_shared<const std::vector<uint8_t>>(15)}),
               "internal error: video logo pixels");
  EXPECT_DEATH(premultiplied_image(solid_logo(0, 4, {1, 2, 3, 4})), "internal error: video logo of 0 by 4");
  // The largest accepted width, one below the size refused above.
  EXPECT_EQ(premultiplied_image(solid_logo(65535, 1, {1, 2, 3, 4}))->width, 65535u);
  std::vector<float> left(10), right(9);
  EXPECT_DEATH(fade_out_video_audio(left, right), "internal error: video audio: channels of different lengths");
}

// ------------------------------------------------------------ instrument

TEST(VideoFrame, CommandOrderAtTheStart) {
  // Pad 2 is held from time 0, so the very first frame must already show it pressed and lit, while
  // pad 5 is still at rest.
  const std::vector<TakeEvent> take{event(0.0, 0.5, 2), event(1.0, 0.5, 5)};
  const VideoScene scene = make_video_scene(take, 2.0, 2, true, 0, std::nullopt);
  const DrawList list = frame(scene, 0.0);

  // Stops here if the list is too short, because the indexing below is unchecked.
  ASSERT_GT(list.size(), kScreenPopAt + 10);
  EXPECT_TRUE(same_command(list[0], Fill{rect_path(0, 0, 1080, 1920), {}, to_rgba(0x0A0A0A), FillRule::NonZero}));
  const auto &layer = std::get<PushLayer>(list[kScreenPushAt]);
  EXPECT_EQ(layer.clip, rounded_rect_path(144.8, 154, 935.2, 944.4, 31.2));
  EXPECT_EQ(layer.transform, Transform2D{});
  EXPECT_EQ(layer.opacity, 1.0f);
  EXPECT_TRUE(same_command(list[2], Fill{rect_path(144.8, 154, 935.2, 944.4), {}, to_rgba(0x121212), FillRule::NonZero}));

  // The screen shows the first chord from the first frame.
  ScreenState state;
  state.current_chord = take[0].label;
  state.tonic = 2;
  state.minor = true;
  const ScreenImage image = render_screen(state, 0.0);
  ScreenState key_only = state;
  key_only.current_chord.reset();
  // Without this check the dot comparison would also pass for a screen that shows the key but no
  // chord.
  ASSERT_NE(image, render_screen(key_only, 0.0)) << "a chord the screen tells apart";
  for (size_t i = 0; i < 1024; ++i) {
    // Cells are stored row by row, 32 to a row. Dots of 22.18125 at a pitch of 24.78125 fill the
    // screen exactly: 31 pitches and one dot make 790.4, from 144.8 to 935.2.
    const double x0 = 144.8 + 24.78125 * static_cast<double>(i % 32), y0 = 154 + 24.78125 * static_cast<double>(i / 32);
    // An unlit cell still gets a fill, in the dim dot colour, which keeps the number of commands
    // at 1024 whatever the screen shows.
    const uint32_t colour = image.cells[i].lit != 0 ? image.cells[i].colour : 0x1F1F1F;
    ASSERT_TRUE(same_command(list[kFirstDotAt + i], Fill{rect_path(x0, y0, x0 + 22.18125, y0 + 22.18125), {},
                                                         to_rgba(colour), FillRule::NonZero}))
        << "dot " << i;
  }
  ASSERT_TRUE(std::holds_alternative<PopLayer>(list[kScreenPopAt]));

  // Then each pad's fill and two labels, then the knob and its pointer last.
  const std::vector<size_t> fills = fills_after_screen(list);
  ASSERT_EQ(fills.size(), 10u);
  EXPECT_EQ(fills[0], kScreenPopAt + 1);
  EXPECT_EQ(fills[9], list.size() - 1);
  EXPECT_EQ(fills[8], list.size() - 2);
  size_t runs = 0;
  for (size_t p = 0; p < 8; ++p) {
    const bool held = p == 2;
    const std::string degree(kPadDegreeLabels[p]);
    const uint32_t colour = held ? brightened(kPadLabel[p], 1.14) : kPadLabel[p];
    EXPECT_EQ(pad_fill(list, p).path, pad_path(p, held)) << p;
    EXPECT_EQ(pad_fill(list, p).colour, to_rgba(held ? brightened(kPadFill[p], 1.14) : kPadFill[p])) << p;
    EXPECT_TRUE(pad_labels(list, p, held, degree, colour)) << p;
    // Whatever lies between two neighbouring fills is label text. For pad 7 the next fill is the
    // knob, so the sum covers all eight pads, and the total below leaves no room for other
    // commands.
    runs += fills[p + 1] - fills[p] - 1;
  }
  EXPECT_EQ(list.size(), kScreenPopAt + 1 + 8 + runs + 2);
}

// A chord holds its pad from its start up to, but not including, its release. The pressed shape
// ends at once on release, while the brightness fades from there: pad 1 is let go at 1.0 s and
// dark again at 2.6 s.
TEST(VideoFrame, HeldAndReleasedPads) {
  // Pad 1 is held from 0 to 1 s; pad 4 from 0.5 to 0.7 s.
  const VideoScene scene = scene_of({event(0.0, 1.0, 1), event(0.5, 0.2, 4)});
  struct Case {
    double t;
    size_t pad;
    bool pressed;
    double glow;
  };
  const std::vector<Case> cases{
      {0.0, 1, true, 1.0},
      {0.999, 1, true, 1.0},
      {1.0, 1, false, 1.0},  // the release instant: let go but still fully lit
      {1.8, 1, false, glow_after_release(0.8)},
      {2.6, 1, false, 0.0},
      {3.5, 1, false, 0.0},
      {0.4999, 4, false, 0.0},  // not started yet
      {0.5, 4, true, 1.0},
      {1.5, 4, false, glow_after_release(0.8)},
  };
  // Pins the helper to a literal value, since the expected colours below are computed with it.
  EXPECT_NEAR(glow_after_release(0.8), 0.1100, 5e-4);
  for (const Case &c : cases) {
    const DrawList list = frame(scene, c.t);
    const Fill &f = pad_fill(list, c.pad);
    const double b = 1.0 + 0.14 * c.glow;
    EXPECT_EQ(f.path, pad_path(c.pad, c.pressed)) << c.t;
    EXPECT_EQ(f.colour, to_rgba(brightened(kPadFill[c.pad], b))) << c.t;
    EXPECT_TRUE(pad_labels(list, c.pad, c.pressed, std::string(kPadDegreeLabels[c.pad]),
                           brightened(kPadLabel[c.pad], b)))
        << c.t;
  }
  // About 1.5 % brighter 0.8 s after the release: 0xFF5526's green 0x55 steps up.
  EXPECT_EQ(pad_fill(frame(scene, 1.5), 4).colour, to_rgba(0xFF5627));
}

// The brightest event decides a pad's look, in whichever order the events come. In the first scene
// the chord let go at 0.1 s is half a second into its fade when the second holds the pad at 0.6 s.
TEST(VideoFrame, HeldPadWinsOverItsOwnFade) {
  // The earlier chord on pad 3 is fading while a later one holds it.
  const VideoScene scene = scene_of({event(0.0, 0.1, 3), event(0.5, 1.0, 3)});
  const DrawList list = frame(scene, 0.6);
  EXPECT_EQ(pad_fill(list, 3).path, pad_path(3, true));
  EXPECT_EQ(pad_fill(list, 3).colour, to_rgba(brightened(kPadFill[3], 1.14)));
  // And a fading chord after a held one cannot dim it either.
  const VideoScene reversed = scene_of({event(0.0, 1.0, 3), event(0.2, 0.1, 3)});
  EXPECT_EQ(pad_fill(frame(reversed, 0.9), 3).colour, to_rgba(brightened(kPadFill[3], 1.14)));
}

// One held chord brings the ninth and another the seventh, and the options apply to the labels of
// all seven degree pads, not only the held ones. With both on, the suffix is "9" alone. Pad 7
// lights up in its own colours but keeps its unpressed shape.
TEST(VideoFrame, OptionsOfHeldChordsAddUp) {
  const VideoScene scene = scene_of({event(0.0, 2.0, 3, false, true), event(0.0, 2.0, 5, true, false)});
  const DrawList list = frame(scene, 1.0);
  for (size_t p = 0; p < 7; ++p) {
    const bool held = p == 3 || p == 5;
    const uint32_t label = held ? brightened(kPadLabel[p], 1.14) : kPadLabel[p];
    EXPECT_TRUE(pad_labels(list, p, held, std::string(kPadDegreeLabels[p]) + "9", label)) << p;
  }
  EXPECT_EQ(pad_fill(list, 7).colour, to_rgba(0xEDEDED));
  EXPECT_EQ(pad_fill(list, 7).path, pad_path(7, false)) << "never pressed in";
  EXPECT_TRUE(pad_labels(list, 7, false, "7th", 0x161616));

  // Sevenths alone; and once both are let go nothing is left lit.
  const VideoScene sevenths = scene_of({event(0.0, 1.0, 0, true, false)});
  EXPECT_TRUE(pad_labels(frame(sevenths, 0.5), 6, false, "VII7", kPadLabel[6]));
  // The chord was let go at 1.0 s, so pad 0 is still fading at 1.5 s, yet the suffix and pad 7's
  // light are already gone: options follow held chords only and do not fade.
  const DrawList after = frame(sevenths, 1.5);
  EXPECT_TRUE(pad_labels(after, 6, false, "VII", kPadLabel[6]));
  EXPECT_EQ(pad_fill(after, 7).colour, to_rgba(kPadFill[7]));
  EXPECT_TRUE(pad_labels(after, 7, false, "7th", kPadLabel[7]));
}

// Stopping at the first event that starts after t would miss the chord on pad 2, which is listed
// second but has been held since 0 s.
TEST(VideoFrame, LaterEventsAreSkippedNotTheEnd) {
  // A list out of time order: the walk passes over the later event and still
  // reads the one after it.
  const VideoScene scene = scene_of({event(3.0, 0.5, 0), event(0.0, 2.0, 2)});
  const DrawList list = frame(scene, 1.0);
  EXPECT_EQ(pad_fill(list, 2).path, pad_path(2, true));
  EXPECT_EQ(pad_fill(list, 0).path, pad_path(0, false));
}

// At 2.05 s pad 6 is 0.15 s into its fade, and the repeated first chord holds pad 0 from 2.0 to
// 2.2 s. Restarting the clock or the events at the pass boundary would cut the fade off.
TEST(VideoFrame, FadesCarryIntoTheSecondPass) {
  const std::vector<TakeEvent> take{event(0.0, 0.2, 0), event(1.8, 0.1, 6)};
  const VideoScene scene = make_video_scene(take, 2.0, 0, false, 0, std::nullopt);
  ASSERT_EQ(scene.pass_seconds, 2.0);
  const double after = 2.05;  // the second pass has begun; pad 6 was let go at 1.9 s
  const DrawList list = frame(scene, after);
  EXPECT_EQ(pad_fill(list, 6).colour, to_rgba(brightened(kPadFill[6], 1.0 + 0.14 * glow_after_release(0.15))));
  EXPECT_EQ(pad_fill(list, 0).path, pad_path(0, true)) << "the first chord plays again";
}

// Each knob step turns the pointer by 30 degrees, clockwise for positive values. The knob's
// centre, 810.4, 1641.2, is the middle of the grid's ninth cell, after the eight pads.
TEST(VideoFrame, KnobTurnsAndColours) {
  struct Case {
    int32_t knob;
    size_t row;
    Point tip;
  };
  const double s = 98.8 * std::sin(150.0 * std::numbers::pi / 180.0), c = 98.8 * std::cos(150.0 * std::numbers::pi / 180.0);
  const std::vector<Case> cases{
      {0, 3, {810.4, 1641.2 - 98.8}},
      {5, 1, {810.4 + s, 1641.2 - c}},  // clockwise, down to the right
      {-5, 5, {810.4 - s, 1641.2 - c}},
  };
  for (const Case &k : cases) {
    const DrawList list = frame(scene_of({}, 4.0, k.knob), 1.0);
    const std::vector<size_t> fills = fills_after_screen(list);
    const Fill &body = std::get<Fill>(list[fills[8]]), &pointer = std::get<Fill>(list[fills[9]]);
    EXPECT_EQ(body.path, circle_path({810.4, 1641.2}, 124.8));
    EXPECT_EQ(body.colour, to_rgba(kKnobColourTable[k.row].body)) << k.knob;
    EXPECT_EQ(pointer.path, rounded_rect_path(-3.9, -98.8, 3.9, -26, 3.9));
    EXPECT_EQ(pointer.colour, to_rgba(kKnobColourTable[k.row].pointer)) << k.knob;
    const double angle = k.knob * 30.0 * std::numbers::pi / 180.0;
    EXPECT_DOUBLE_EQ(pointer.transform.a, std::cos(angle));
    EXPECT_DOUBLE_EQ(pointer.transform.b, std::sin(angle));
    EXPECT_EQ(pointer.transform.e, 810.4);
    EXPECT_EQ(pointer.transform.f, 1641.2);
    // Follows the pointer's outer end through the transform, which confirms the direction of the
    // turn. For knob 5 the angle is 150 degrees, so the tip moves 49.4 right of the centre and
    // about 85.6 below it.
    const Point tip = apply(pointer.transform, {0.0, -98.8});
    EXPECT_NEAR(tip.x, k.tip.x, 1e-9) << k.knob;
    EXPECT_NEAR(tip.y, k.tip.y, 1e-9) << k.knob;
  }
}

// ------------------------------------------------------------ end card

TEST(VideoFrame, EndCardFadesIn) {
  // With a 2 s pass the card starts at 4 s, and its logo and text fade in over 0.25 s. The logo is
  // deliberately not square, so a scale that stretched it would show.
  const VideoScene scene = make_video_scene({event(0.0, 0.2, 0)}, 2.0, 0, false, 0, solid_logo(512, 256, {9, 9, 9, 255}));
  const double w1 = layout_text(text(), "Quaverly", 84.0f, -1.68f, false).width;
  const double w2 = layout_text(text(), kMakerWebAddress, 44.0f, 0.0f, false).width;
  struct Case {
    double after;  // seconds into the card
    float opacity;
    uint32_t alpha;  // of 255
  };
  // 0.125 s in, the half-way alpha rounds up to 128.
  const std::vector<Case> cases{{0.0, 0.0f, 0}, {0.125, 0.5f, 128}, {0.25, 1.0f, 255}, {1.7, 1.0f, 255}};
  for (const Case &c : cases) {
    const DrawList list = frame(scene, 4.0 + c.after);
    ASSERT_GE(list.size(), 2u);
    EXPECT_TRUE(same_command(list[0], Fill{rect_path(0, 0, 1080, 1920), {}, to_rgba(0x0A0A0A), FillRule::NonZero}));
    const Image &logo = std::get<Image>(list[1]);
    EXPECT_EQ(logo.opacity, c.opacity) << c.after;
    EXPECT_EQ(logo.sampling, kSamplingBilinear);
    EXPECT_EQ(logo.destination, (Rect{0, 0, 512, 256}));
    // The destination is in image pixels and the transform scales it by 280/512, so this logo is
    // drawn 280 wide and 140 high. Its left edge at 400 centres it on the 1080 wide canvas.
    EXPECT_EQ(logo.transform, (Transform2D{280.0 / 512, 0, 0, 280.0 / 512, 400, 640}));
    // Text colours carry alpha in steps of 1/255, so the expected value goes through the rounded
    // byte: 0.5 becomes 128/255. The image opacity above stays exactly 0.5.
    const float a = static_cast<float>(c.alpha) / 255.0f;
    const DrawList name = text_commands("Quaverly", (1080 - w1) / 2, 966, 84.0f, -1.68f, to_rgba(0xEDEDED, a));
    const DrawList address = text_commands(kMakerWebAddress, (1080 - w2) / 2, 1082, 44.0f, 0.0f, to_rgba(0xA8A8A8, a));
    EXPECT_TRUE(run_at(list, 2, name)) << c.after;
    EXPECT_TRUE(run_at(list, 2 + name.size(), address)) << c.after;
    EXPECT_EQ(list.size(), 2 + name.size() + address.size());
  }
  // Just before 4 s, index 1 is still the push of the instrument's screen layer.
  EXPECT_FALSE(std::holds_alternative<Image>(frame(scene, 3.999)[1])) << "the instrument until both passes are over";
}

// Without a logo no image command is added, so the name moves up to index 1 while its place on the
// canvas stays the same. At 2.5 s the card is 0.5 s old and fully opaque.
TEST(VideoFrame, EndCardWithoutLogo) {
  const VideoScene scene = scene_of({}, 1.0);
  const DrawList list = frame(scene, 2.5);
  ASSERT_FALSE(list.empty());
  EXPECT_TRUE(std::holds_alternative<Fill>(list[0]));
  for (size_t i = 1; i < list.size(); ++i) EXPECT_TRUE(std::holds_alternative<GlyphRun>(list[i])) << i;
  const DrawList name = text_commands("Quaverly", (1080 - layout_text(text(), "Quaverly", 84.0f, -1.68f, false).width) / 2,
                                      966, 84.0f, -1.68f, to_rgba(0xEDEDED));
  EXPECT_TRUE(run_at(list, 1, name));
  EXPECT_GT(list.size(), 1 + name.size()) << "the web address follows";
}

// ------------------------------------------------------------ pictures

// A quarter of the canvas, to catch the scene changing unnoticed.
TEST(VideoPictures, PlayingAndEndCard) {
  QImage decoded;
  const std::span<const uint8_t> png = embedded_logo_png();
  ASSERT_TRUE(decoded.loadFromData(png.data(), static_cast<int>(png.size()), "PNG"));
  // Fixes the byte order to R, G, B, A, whatever format the PNG decoder chose.
  decoded = decoded.convertToFormat(QImage::Format_RGBA8888);
  std::vector<uint8_t> pixels(static_cast<size_t>(decoded.width()) * decoded.height() * 4);
  for (int row = 0; row < decoded.height(); ++row) {
    // Copies row by row through constScanLine, so the result is tightly packed whatever the length
    // of the image's own rows.
    std::memcpy(pixels.data() + static_cast<size_t>(row) * decoded.width() * 4, decoded.constScanLine(row),
                static_cast<size_t>(decoded.width()) * 4);
  }
  const DecodedImage logo{static_cast<uint32_t>(decoded.width()), static_cast<uint32_t>(decoded.height()),
                          std::make_shared<const std::vector<uint8_t>>(std::move(pixels))};
  const VideoScene scene = make_video_scene({event(0.0, 0.3, 0), event(0.2, 1.0, 4, true, false)}, 2.0, 0, false, -2, logo);
  // At 0.5 s this shows several states at once: pad 0 fading since 0.3 s, pad 4 held with a
  // seventh, and the knob turned to -2. A scale of 0.25 makes the picture 270 by 480.
  expect_golden(render_whole(frame(scene, 0.5), 1080, 1920, 0.25), "video-playing");
  // Taken 0.3 s into the card, just after the fade-in ends, so logo and text are at full strength.
  expect_golden(render_whole(frame(scene, 4.0 + 0.3), 1080, 1920, 0.25), "video-end-card");
}

}  // namespace
