// The instrument's face: one frame of the main window as draw commands, and
// the hit regions that the pointer and accessibility code use until the next
// frame. It reads the model and the draw state only; every animation is timed
// from the stamps they hold and the time passed in, so two calls with the same
// inputs give the same list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display/draw.h"
#include "display/screen.h"
#include "display/text.h"
#include "music/model.h"

// Per pad index 0..7 (7 is the sevenths pad): fill and label colours.
inline constexpr std::array<uint32_t, 8> kPadFill{0xFF5526, 0xF9ECCF, 0xF9ECCF, 0xFF5526,
                                                  0xFF5526, 0xFF5526, 0xFFE42F, 0xF4B1C4};
inline constexpr std::array<uint32_t, 8> kPadLabel{0xFFF1E8, 0xD23A22, 0xD23A22, 0xFFF1E8,
                                                   0xFFF1E8, 0xFFF1E8, 0xD23A22, 0xD23A22};
// The small label of each pad before any sevenths or ninths suffix.
inline constexpr std::array<std::string_view, 8> kPadDegreeLabels{"I", "II", "III", "IV",
                                                                  "V", "VI", "VII", "7th"};

// By pitch class, spelled the same in every key so that neither the key
// button's label nor the picker's buttons change with the mode.
inline constexpr std::array<std::string_view, 12> kKeyNames{
    "C", "C\u266F", "D", "E\u266D", "E", "F", "F\u266F", "G", "A\u266D", "A", "B\u266D", "B"};
// The tonic's name and the mode, such as "E\u266D major".
std::string key_text(const Model &model);

// Colour rules on the 8-bit channels of 0xRRGGBB words.
uint32_t luma(uint32_t colour);
uint32_t grey(uint32_t colour);
// A grey pulled towards the background level 22: an inactive window's colours.
uint32_t dimmed(uint32_t colour);
// Each channel times b, rounded and clamped to 0..255.
uint32_t brightened(uint32_t colour, double b);
// From a towards c by u, per channel, rounded and clamped to 0..255.
uint32_t blend(uint32_t a, uint32_t c, double u);

// The height of the first line of "Ag" at size: where every text in a box sits.
double probe_height(TextContext &text, float size);

// What the face's screen shows at now_ms: the view, the meters and the key
// boxes (these only once the options have stood still for 600 ms).
ScreenState screen_state(const Model &model, double now_ms);

// One button of the key picker: filled when selected (or, lighter, when
// hovered), its label centred, its region appended.
void draw_button(TextContext &text, DrawList &list, std::vector<HitRegion> &regions,
                 const std::optional<HitTarget> &hover, const Transform2D &transform,
                 const Rect &rect, std::string_view label, bool selected, HitTarget target);

// Whether the face drawn later could differ from the face drawn at now_ms from
// the same model and draw state: an animation ran in the last frame, a look
// timed from one of the model's stamps has not ended, the count-in, recording
// or playback is on, or a video render (whose threads move the Video
// button's fill) runs. When not, the last frame stands until the model or
// the draw state changes.
bool face_moves_by_itself(const Model &model, const DrawState &state, double now_ms);

// Appends the frame at now_ms to `list` and replaces `state`'s hit regions;
// advances the animation anchors in `state` and sets its animating flag when
// an animation is between its ends. Texts are laid out and measured with
// `text`.
void draw_frame(const Model &model, DrawState &state, TextContext &text, double now_ms,
                DrawList &list);
