// The instrument's 32 by 32 dot-matrix screen: what to show (ScreenState) in,
// the colour of every dot (ScreenImage) out. It knows nothing of windows,
// pixels or the model: the face and the video fill a ScreenState each frame
// and draw the dots themselves.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "music/chords.h"
#include "music/record_state.h"

inline constexpr int32_t kScreenSize = 32;

// The knob's colours, shared by the face and the screen's inversion digits.
struct KnobColours {
  uint32_t body = 0;
  uint32_t pointer = 0;
};
// Indexed by knob_colour_index.
inline constexpr std::array<KnobColours, 7> kKnobColourTable{{{0x2A8650, 0x0E1F14},
                                                              {0xF4B1C4, 0xD23A22},
                                                              {0x5590EE, 0x0B1A3A},
                                                              {0x2261D2, 0xF2F5FF},
                                                              {0xFFE42F, 0xD23A22},
                                                              {0xFF5526, 0xFFF1E8},
                                                              {0x9AD63B, 0x17260A}}};

// (knob + 3) mod 7, without overflow for any knob value.
uint32_t knob_colour_index(int64_t knob);


// What one frame of the screen shows. Owns copies of its texts and lists, so
// it can outlive the model state it was filled from.
struct ScreenState {
  bool volume_shown = false;
  double volume = 0.0;  // 0..1
  std::vector<ChordLabel> take_labels;  // in take order; empty unless a take is present
  std::optional<ChordLabel> current_chord;
  bool inversion_shown = false;
  int32_t knob = 0;  // -5..5
  int32_t tonic = 0;  // pitch class 0..11 from C
  bool minor = false;
  double recording_started_ms = -1e9;
  int32_t count_in_beats = 0;
  uint8_t sevenths_box = 2;  // 2: key boxes hidden; otherwise 1 lit, 0 unlit
  bool ninths_box = false;
  bool strum_box = false;
  RecordState record_state = RecordState::Idle;
};

struct ScreenCell {
  uint32_t lit = 0;     // 1 or 0
  uint32_t colour = 0;  // 0xRRGGBB; unlit cells are drawn in the panel colour instead

  bool operator==(const ScreenCell &) const = default;
};

// Row-major, row 0 at the top: cell index = row * 32 + column.
struct ScreenImage {
  std::array<ScreenCell, kScreenSize * kScreenSize> cells{};

  bool operator==(const ScreenImage &) const = default;
};

// The dots of one frame at time now_ms (the clock of recording_started_ms).
// Reads only its arguments.
ScreenImage render_screen(const ScreenState &state, double now_ms);

// Writes UTF-8 text in the 5x7 dot font, each font dot a scale by scale block of
// cells, centred horizontally (left-biased when the width is odd) with its
// first font row at `top`. Cells outside the grid are skipped.
void draw_screen_text(std::string_view text, int32_t top, int32_t scale, ScreenImage &image,
                      uint32_t colour);
