// The pictures of a take's video and the constants one render is made from:
// the instrument playing the take twice on a portrait canvas, then an end
// card with the logo fading in. A frame is a pure function of the scene and
// its time, so frames can be built in any order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/version.h"
#include "codecs/video_format.h"
#include "display/draw.h"
#include "display/text.h"
#include "music/take_event.h"

// The end card after the second pass; the audio fades out over its last second.
inline constexpr double kVideoEndCardSeconds = 1.8;

// The end card's logo as built into the program: a 512 by 512 RGBA PNG.
std::span<const uint8_t> embedded_logo_png();

// An image as a decoder gives it: straight-alpha RGBA8, rows top to bottom.
struct DecodedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::shared_ptr<const std::vector<uint8_t>> pixels;  // width * height * 4 bytes
};

// What every frame of one render is built from.
struct VideoScene {
  std::vector<TakeEvent> events;  // the take played twice, sorted by time
  int32_t tonic = 0;
  bool minor = false;
  std::shared_ptr<const RgbaImage> logo;  // premultiplied once per render; null: no logo
  double pass_seconds = 0.0;
  int32_t knob = 0;
  uint64_t first_frame = 0;
  uint64_t end_frame = 0;  // frames first_frame .. end_frame - 1 are built
};

// One pass of the take: loop_seconds, unless the last listed event (by list
// position, not by time) starts at or after it, then that time plus 50 ms.
double video_pass_seconds(const std::vector<TakeEvent> &take, double loop_seconds);

// Both passes and the end card at the frame rate, rounded up; NaN gives 0.
uint64_t video_frame_count(double pass_seconds);

// Both passes and the end card at the audio rate, rounded up; NaN gives 0.
uint64_t video_audio_frames(double pass_seconds);

// Fades both channels (of one length) out over their last second, the last
// frame to 1/48000 of itself; shorter audio starts its fade below 1.
void fade_out_video_audio(std::span<float> left, std::span<float> right);

// The straight-alpha image premultiplied. Sides outside 1..65535 or pixels of
// the wrong length are an internal error.
std::shared_ptr<const RgbaImage> premultiplied_image(const DecodedImage &image);

// The scene of a take: its events doubled (the second pass shifted by the
// pass length) and stably sorted by time, the key, knob, frame range and the
// logo, when there is one, premultiplied.
VideoScene make_video_scene(const std::vector<TakeEvent> &take, double loop_seconds, int32_t tonic,
                            bool minor, int32_t knob, const std::optional<DecodedImage> &logo);

// Appends the frame at t seconds: the instrument while t is below both
// passes, the end card from then on. Texts are laid out with `text`, the
// render's own context. An event on a pad above 7 is an internal error.
void build_video_frame(const VideoScene &scene, TextContext &text, double t, DrawList &list);
