/*
 * Turns a recorded take into the pictures of its video, plus the lengths and the audio fade that
 * go with them. make_video_scene lays the take out twice in a row and fixes the number of frames;
 * build_video_frame then appends one instant's draw commands to a list. For each instant before
 * the end card, read_take works out afresh from the events what is held, glowing and named, and
 * the screen, the pads and the knob are drawn over the background. Nothing is carried from one
 * frame to the next here, so a frame depends on the scene and its time alone.
 */
#include "export/video_scene.h"

#include <algorithm>
#include <array>
#include <numbers>
#include <string>

#include "base/panic.h"
#include "display/face.h"
#include "display/render.h"
#include "display/screen.h"
#include "saturate.hpp"

extern const unsigned char embedded_logo[];
extern const std::size_t embedded_logo_size;

namespace {

// The window's tall face times 2.6, centred on the canvas.
constexpr uint32_t kBackground = 0x0A0A0A;
constexpr Rect kPanel{144.8, 154.0, 935.2, 944.4};
constexpr double kPanelRadius = 31.2;
constexpr uint32_t kScreenPanel = 0x121212;
constexpr uint32_t kUnlitDot = 0x1F1F1F;
// Thirty-two dots fill the panel's width exactly: 31 * 24.78125 + 22.18125 = 790.4. Pitch and side
// have to change together with kPanel.
constexpr double kDotPitch = 24.78125;
constexpr double kDotSide = 22.18125;
constexpr Point kFirstPad{144.8, 975.6};
constexpr double kPadSide = 249.6;
// Three pads span the same 790.4 as the panel: 2 * 270.4 + 249.6.
constexpr double kPadPitch = 270.4;
constexpr double kPadRadius = 31.2;
// 1.5 % of the side, taken off at each edge, so a pressed pad shrinks to 97 %.
constexpr double kPressedInset = 3.744;
constexpr uint32_t kLitSevenths = 0xEDEDED;
constexpr uint32_t kOnLitSevenths = 0x161616;
constexpr float kNumberSize = 104.0f;
constexpr float kNumberSpacing = -2.08f;
constexpr float kDegreeSize = 36.4f;
constexpr double kReleaseFadeSeconds = 1.6;
constexpr Point kKnobCentre{810.4, 1641.2};
constexpr double kKnobRadius = 124.8;

constexpr float kNameSize = 84.0f;
constexpr float kNameSpacing = -1.68f;
constexpr float kAddressSize = 44.0f;
constexpr double kCardFadeSeconds = 0.25;

void fill(DrawList &list, Path path, uint32_t colour, const Transform2D &transform = {}) {
  list.push_back(Fill{std::move(path), transform, to_rgba(colour), FillRule::NonZero});
}

// What the take shows at one instant.
struct Reading {
  // 1 while a pad is held, then falling to 0 over kReleaseFadeSeconds.
  std::array<double, 8> glow{};
  std::array<bool, 8> pressed{};
  bool ninth = false;
  bool seventh_or_ninth = false;
  // Stays empty until the first event has started.
  std::optional<ChordLabel> chord;
};

double release_fade(double since_release) {
  const double x = std::min(since_release / kReleaseFadeSeconds, 1.0);
  if (x <= 0.0) return 1.0;
  if (x >= 1.0) return 0.0;
  return 1.0 - ease_cubic_bezier(0.2, 0.6, 0.3, 1.0, x);
}

// Events are sorted by time, but every one is looked at: a later one is
// skipped, not taken as the end.
Reading read_take(const std::vector<TakeEvent> &events, double t) {
  Reading r;
  for (const TakeEvent &e : events) {
    // An event that starts exactly at t already counts.
    if (!(e.time <= t)) continue;
    if (e.pad >= 8) internal_error("video scene: take event on pad " + std::to_string(e.pad));
    // The last started event in list order names the chord, and its name stays after release until
    // another event starts.
    r.chord = e.label;
    const double release = e.time + e.held;
    // An event at 1.0 held for 0.5 is pressed up to, but not at, 1.5; there it turns to the fade,
    // which still gives 1, so the glow does not jump.
    if (release > t) {
      r.pressed[e.pad] = true;
      r.glow[e.pad] = 1.0;
      r.ninth = r.ninth || e.ninth;
      r.seventh_or_ninth = r.seventh_or_ninth || e.seventh || e.ninth;
    } else {
      // The brighter value wins, so an older release cannot dim a pad that is held again or was
      // released later.
      r.glow[e.pad] = std::max(r.glow[e.pad], release_fade(t - release));
    }
  }
  return r;
}

void draw_screen(DrawList &list, const VideoScene &scene, const Reading &r, double t) {
  ScreenState state;
  state.current_chord = r.chord;
  state.tonic = scene.tonic;
  state.minor = scene.minor;
  const ScreenImage image = render_screen(state, t * 1000.0);

  // Clips the dots to the panel's rounded corners; the PopLayer at the end must match it, or what
  // is drawn next would be clipped too.
  list.push_back(PushLayer{rounded_rect_path(kPanel.x0, kPanel.y0, kPanel.x1, kPanel.y1, kPanelRadius), {}, 1.0f});
  fill(list, rect_path(kPanel.x0, kPanel.y0, kPanel.x1, kPanel.y1), kScreenPanel);
  for (int32_t i = 0; i < kScreenSize * kScreenSize; ++i) {
    const ScreenCell &cell = image.cells[static_cast<size_t>(i)];
    const double x0 = kPanel.x0 + kDotPitch * (i % kScreenSize);
    const double y0 = kPanel.y0 + kDotPitch * (i / kScreenSize);
    fill(list, rect_path(x0, y0, x0 + kDotSide, y0 + kDotSide), cell.lit != 0 ? cell.colour : kUnlitDot);
  }
  list.push_back(PopLayer{});
}

void draw_pads(DrawList &list, TextContext &text, const Reading &r) {
  const double h = probe_height(text, kDegreeSize);
  std::string degree;
  for (size_t p = 0; p < 8; ++p) {
    const double x0 = kFirstPad.x + kPadPitch * static_cast<double>(p % 3);
    const double y0 = kFirstPad.y + kPadPitch * static_cast<double>(p / 3);
    Rect box{x0, y0, x0 + kPadSide, y0 + kPadSide};
    uint32_t body = kPadFill[p], label = kPadLabel[p];
    degree = kPadDegreeLabels[p];
    if (p == 7) {
      // The sevenths pad lights with the options but is never pressed in.
      if (r.seventh_or_ninth) {
        body = kLitSevenths;
        label = kOnLitSevenths;
      }
    } else {
      // The texts are placed from the edges of this box, so they move inwards with a pressed pad.
      if (r.pressed[p]) box = {box.x0 + kPressedInset, box.y0 + kPressedInset, box.x1 - kPressedInset,
                               box.y1 - kPressedInset};
      body = brightened(body, 1.0 + 0.14 * r.glow[p]);
      label = brightened(label, 1.0 + 0.14 * r.glow[p]);
      // The ninth is tested first because it also sets seventh_or_ninth. The suffix goes on all
      // seven chord pads, not just the held one.
      if (r.ninth) degree += '9';
      else if (r.seventh_or_ninth) degree += '7';
    }
    fill(list, rounded_rect_path(box.x0, box.y0, box.x1, box.y1, kPadRadius), body);
    const std::string number(1, static_cast<char>('1' + p));
    draw_text(text, list, {}, number, box.x0 + 23.4, box.y0 + 18.2, kNumberSize, kNumberSpacing, false,
              to_rgba(label));
    draw_text(text, list, {}, degree, box.x0 + 26.0, box.y1 - 20.8 - h, kDegreeSize, 0.0f, false, to_rgba(label));
  }
}

void draw_knob(DrawList &list, int32_t knob) {
  const KnobColours colours = kKnobColourTable[knob_colour_index(knob)];
  fill(list, circle_path(kKnobCentre, kKnobRadius), colours.body);
  // Positive steps turn clockwise from 12 o'clock on the y-down canvas.
  const Transform2D turn = translate(kKnobCentre.x, kKnobCentre.y) * rotate(knob * 30.0 * std::numbers::pi / 180.0);
  fill(list, rounded_rect_path(-3.9, -98.8, 3.9, -26.0, 3.9), colours.pointer, turn);
}

void draw_centred_text(DrawList &list, TextContext &text, std::string_view s, double y, float size,
                       float spacing, Rgba colour) {
  const double w = layout_text(text, s, size, spacing, false).width;
  draw_text(text, list, {}, s, (static_cast<double>(kVideoWidth) - w) / 2.0, y, size, spacing, false, colour);
}

void draw_end_card(DrawList &list, TextContext &text, const VideoScene &scene, double since_card) {
  // Only the logo and the texts fade in; the background is opaque from the card's first frame. At
  // 0.125 s, a is 0.5.
  const double a = std::min(since_card / kCardFadeSeconds, 1.0);
  fill(list, rect_path(0.0, 0.0, kVideoWidth, kVideoHeight), kBackground);
  if (scene.logo) {
    const RgbaImage &logo = *scene.logo;
    const double w = logo.width, h = logo.height;
    // Scaled to 280 wide with its proportions kept; 400 on the left centres it, as (1080 - 280) /
    // 2 = 400. The division relies on premultiplied_image refusing a zero width.
    list.push_back(Image{scene.logo, static_cast<float>(a), kSamplingBilinear, {0.0, 0.0, w, h},
                         translate(400.0, 640.0) * scale(280.0 / w)});
  }
  // The texts step through the 8-bit alphas, as the rest of the program's colours do.
  const float alpha = static_cast<float>(sat::round<uint32_t>(std::clamp(a, 0.0, 1.0) * 255.0)) / 255.0f;
  draw_centred_text(list, text, kProductName, 966.0, kNameSize, kNameSpacing, to_rgba(0xEDEDED, alpha));
  draw_centred_text(list, text, kMakerWebAddress, 1082.0, kAddressSize, 0.0f, to_rgba(0xA8A8A8, alpha));
}

}  // namespace

std::span<const uint8_t> embedded_logo_png() { return {embedded_logo, embedded_logo_size}; }

double video_pass_seconds(const std::vector<TakeEvent> &take, double loop_seconds) {
  // Reads the last element as the latest event, so the take must be sorted by time. With a loop of
  // 4.0, a last chord at 3.99 gives 4.0 and one at 4.0 gives 4.05.
  const double last = take.empty() ? 0.0 : take.back().time;
  // Not max(loop, last + 0.05): a chord just before the loop's end keeps the loop.
  return last < loop_seconds ? loop_seconds : last + 0.05;
}

uint64_t video_frame_count(double pass_seconds) {
  // Rounded up, so a part of a frame at the end still gets a whole one.
  const int64_t total = sat::ceil<int64_t>((2.0 * pass_seconds + kVideoEndCardSeconds) * static_cast<double>(kVideoFramesPerSecond));
  return static_cast<uint64_t>(std::max<int64_t>(total, 0));
}

uint64_t video_audio_frames(double pass_seconds) {
  return sat::ceil<uint64_t>((2.0 * pass_seconds + kVideoEndCardSeconds) * static_cast<double>(kVideoAudioRate));
}

void fade_out_video_audio(std::span<float> left, std::span<float> right) {
  if (left.size() != right.size()) internal_error("video audio: channels of different lengths");
  const size_t n = left.size(), second = size_t{kVideoAudioRate};
  // Audio shorter than a second is faded from its first sample; the test also keeps the unsigned
  // subtraction from wrapping.
  for (size_t v = n > second ? n - second : 0; v < n; ++v) {
    // Falls in a straight line from 1 to one step above silence. Half a second of audio starts at
    // a gain of 0.5.
    const float gain = static_cast<float>(n - v) / static_cast<float>(kVideoAudioRate);
    left[v] *= gain;
    right[v] *= gain;
  }
}

std::shared_ptr<const RgbaImage> premultiplied_image(const DecodedImage &image) {
  // The rasteriser takes sides below 65536; a zero side cannot be scaled to a width.
  if (image.width == 0 || image.height == 0 || image.width > 65535 || image.height > 65535) {
    internal_error("video logo of " + std::to_string(image.width) + " by " + std::to_string(image.height));
  }
  // Widened before multiplying, since the largest sides allowed would overflow 32 bits.
  const size_t bytes = static_cast<size_t>(image.width) * image.height * 4;
  if (!image.pixels || image.pixels->size() != bytes) internal_error("video logo pixels of the wrong length");
  std::vector<uint8_t> out(*image.pixels);
  for (size_t i = 0; i < bytes; i += 4) {
    const uint32_t alpha = out[i + 3];
    // Adding 127 rounds to the nearest value: 200 at alpha 128 gives 25727 / 255 = 100. Alpha 255
    // leaves a channel as it was.
    for (size_t c = 0; c < 3; ++c) out[i + c] = static_cast<uint8_t>((out[i + c] * alpha + 127) / 255);
  }
  auto made = make_image(image.width, image.height, std::move(out));
  if (!made) internal_error("video logo not taken as an image");
  return made;
}

VideoScene make_video_scene(const std::vector<TakeEvent> &take, double loop_seconds, int32_t tonic,
                            bool minor, int32_t knob, const std::optional<DecodedImage> &logo) {
  VideoScene scene;
  scene.pass_seconds = video_pass_seconds(take, loop_seconds);
  scene.events.reserve(take.size() * 2);
  scene.events.insert(scene.events.end(), take.begin(), take.end());
  // The second pass is a copy shifted by one pass: with a pass of 4.0, a chord at 1.0 comes again
  // at 5.0.
  for (TakeEvent e : take) {
    e.time += scene.pass_seconds;
    scene.events.push_back(std::move(e));
  }
  // Stable, so chords at the same time keep their order, which decides the name read_take shows.
  std::stable_sort(scene.events.begin(), scene.events.end(),
                   [](const TakeEvent &a, const TakeEvent &b) { return a.time < b.time; });
  scene.tonic = tonic;
  scene.minor = minor;
  scene.knob = knob;
  if (logo) scene.logo = premultiplied_image(*logo);
  scene.first_frame = 0;
  scene.end_frame = video_frame_count(scene.pass_seconds);
  return scene;
}

// Only appends, in painting order from back to front, so what the list already holds stays
// underneath.
void build_video_frame(const VideoScene &scene, TextContext &text, double t, DrawList &list) {
  const double card_start = 2.0 * scene.pass_seconds;
  // The card takes over exactly at the end of the second pass, at 8.0 for a pass of 4.0, even if a
  // chord is still held or fading.
  if (!(card_start > t)) {
    draw_end_card(list, text, scene, t - card_start);
    return;
  }
  const Reading r = read_take(scene.events, t);
  fill(list, rect_path(0.0, 0.0, kVideoWidth, kVideoHeight), kBackground);
  draw_screen(list, scene, r, t);
  draw_pads(list, text, r);
  draw_knob(list, scene.knob);
}
