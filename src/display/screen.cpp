/*
 * Turns a ScreenState into the 32 by 32 dots of one frame. render_screen picks one view by a fixed
 * priority, lets that view's drawing function fill a blank image, and while a recording runs lays
 * a flash and a border over the result. Text goes through draw_screen_text, which looks up dot
 * glyphs and paints them as blocks. Every drawing step ends in light, which drops cells off the
 * grid, so views may compute positions that overhang it. Later writes replace earlier ones, so the
 * order of drawing decides what is seen where shapes overlap.
 */
#include "display/screen.h"

#include "base/utf8.h"

#include <algorithm>
#include <span>
#include <string>

#include "saturate.hpp"

namespace {

// A dot-font glyph: its rows left to right, top to bottom, separated by one
// space ('#' a dot), so the tables read like the artwork they encode.
struct Glyph {
  char32_t ch;
  // Rows of equal width with one separator between them: a 5x7 glyph is 7 * 6 - 1 = 41 characters.
  // has_dot computes its index from this layout, so a row of another length would skew every row
  // after it.
  std::string_view rows;
};

// Also what every character without a glyph of its own shows, so that a
// name the font cannot spell still takes its place instead of vanishing.
constexpr std::string_view kHash5x7 = ".#.#. .#.#. ##### .#.#. ##### .#.#. .#.#.";

// Only these characters have artwork. A character added to a name elsewhere shows as the hash
// until it gets a row here, and that includes the space.
constexpr Glyph kFont5x7[] = {
    {U'0', ".###. #...# #..## #.#.# ##..# #...# .###."},
    {U'1', "..#.. .##.. ..#.. ..#.. ..#.. ..#.. .###."},
    {U'2', ".###. #...# ....# ...#. ..#.. .#... #####"},
    {U'3', "####. ....# ....# .###. ....# ....# ####."},
    {U'4', "...#. ..##. .#.#. #..#. ##### ...#. ...#."},
    {U'5', "##### #.... ####. ....# ....# #...# .###."},
    {U'6', "..##. .#... #.... ####. #...# #...# .###."},
    {U'7', "##### ....# ...#. ..#.. .#... .#... .#..."},
    {U'8', ".###. #...# #...# .###. #...# #...# .###."},
    {U'9', ".###. #...# #...# .#### ....# ...#. .##.."},
    {U'A', ".###. #...# #...# ##### #...# #...# #...#"},
    {U'B', "####. #...# #...# ####. #...# #...# ####."},
    {U'C', ".###. #...# #.... #.... #.... #...# .###."},
    {U'D', "####. #...# #...# #...# #...# #...# ####."},
    {U'E', "##### #.... #.... ####. #.... #.... #####"},
    {U'F', "##### #.... #.... ####. #.... #.... #...."},
    {U'G', ".###. #...# #.... #.### #...# #...# .####"},
    {U'M', "#...# ##.## #.#.# #.#.# #...# #...# #...#"},
    {U'a', "..... ..... .###. ....# .#### #...# .####"},
    {U'b', "#.... #.... #.... ####. #...# #...# ####."},
    {U'd', "....# ....# .##.# #..## #...# #...# .####"},
    {U'i', "..#.. ..... .##.. ..#.. ..#.. ..#.. .###."},
    {U'm', "..... ..... ##.#. #.#.# #.#.# #.#.# #.#.#"},
    {U's', "..... ..... .#### #.... .###. ....# ####."},
    {U'u', "..... ..... #...# #...# #...# #..## .##.#"},
    {U'\u00F8', "..... ....# .###. #..## #.#.# ##..# .###."},
};

// Key boxes only. A label character outside this set stays blank.
constexpr Glyph kFont3x5[] = {
    {U'0', "### #.# #.# #.# ###"}, {U'7', "### ..# .#. .#. .#."}, {U'8', "### #.# ### #.# ###"},
    {U'9', "### #.# ### ..# ##."}, {U'H', "#.# #.# ### #.# #.#"}, {U'M', "#.# ### ### #.# #.#"},
    {U'R', "##. #.# ##. #.# #.#"}, {U'S', ".## #.. .#. ..# ##."}, {U'T', "### .#. .#. .#. .#."},
    {U'U', "#.# #.# #.# #.# ###"},
};

constexpr uint32_t kBright = 0xEDEDED;
constexpr uint32_t kBoxUnlit = 0x5E5E5E;
constexpr uint32_t kBarUnlit = 0x333333;
constexpr uint32_t kScaleColour = 0xFF5526;
constexpr uint32_t kWhiteKey = 0x9A9A9A;
constexpr uint32_t kBlackKey = 0x3C3C3C;
constexpr uint32_t kKeyName = 0xA8A8A8;
constexpr uint32_t kRecordingRing = 0x843426;

// The knob's body colours, so the number matches the knob it belongs to.
constexpr uint32_t kCountInColours[] = {0xFF5526, 0x9AD63B, 0xFFE42F, 0x2261D2};

// Semitones above the tonic; draw_keyboard folds the sums back into one octave.
constexpr int32_t kMajorSteps[] = {0, 2, 4, 5, 7, 9, 11};
constexpr int32_t kMinorSteps[] = {0, 2, 3, 5, 7, 8, 10};
constexpr int32_t kWhitePitches[] = {0, 2, 4, 5, 7, 9, 11};
// A black key lies across the gap after white key number slot, counted from 0 at the left, and so
// slot 2 (between E and F) does not occur.
struct BlackKey {
  int32_t pitch;
  int32_t slot;
};
constexpr BlackKey kBlackKeys[] = {{1, 0}, {3, 1}, {6, 3}, {8, 4}, {10, 5}};

// Gives an empty view for a character the font lacks. Callers must test for that before has_dot,
// which indexes without a check.
std::string_view find_glyph(std::span<const Glyph> font, char32_t ch) {
  const auto it = std::ranges::find(font, ch, &Glyph::ch);
  return it == font.end() ? std::string_view{} : it->rows;
}

// The + 1 steps over the space after each row: in a 5-wide glyph, row 2, column 4 is character 2 *
// 6 + 4 = 16.
bool has_dot(std::string_view rows, int64_t width, int64_t row, int64_t col) {
  return rows[static_cast<size_t>(row * (width + 1) + col)] == '#';
}

// Every drawing step writes through here, so none of them has to clip.
void light(ScreenImage &image, int64_t col, int64_t row, uint32_t colour) {
  // Coordinates are 64-bit so that text far wider than the screen still gets here with its true
  // position and is dropped.
  if (col < 0 || col >= kScreenSize || row < 0 || row >= kScreenSize) return;
  image.cells[static_cast<size_t>(row * kScreenSize + col)] = {1, colour};
}

// Both ends are inclusive, so equal bounds paint one column or row and reversed bounds paint
// nothing.
void light_rect(ScreenImage &image, int64_t col0, int64_t col1, int64_t row0, int64_t row1, uint32_t colour) {
  for (int64_t row = row0; row <= row1; ++row)
    for (int64_t col = col0; col <= col1; ++col) light(image, col, row, colour);
}

// Code points of UTF-8 text, so that "Bø" is two characters wide. A broken
// sequence counts as one character that has no glyph.
std::vector<char32_t> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < text.size();) {
    const DecodedChar c = decode_utf8_at(text, i);
    out.push_back(c.code);
    i += c.length;
  }
  return out;
}

// Three 7x7 outlines, 10 rows apart, with tops at rows 3, 13 and 23. The digit sits inside the
// outline and the label to its right, from column 12; the longest label, five letters, ends at
// column 30.
void draw_key_boxes(const ScreenState &state, ScreenImage &image) {
  struct Box {
    std::string_view label;
    char32_t digit;
    bool lit;
  };
  const Box boxes[] = {
      {"7TH", U'8', state.sevenths_box == 1}, {"9TH", U'9', state.ninths_box}, {"STRUM", U'0', state.strum_box}};
  for (int64_t k = 0; k < 3; ++k) {
    const Box &box = boxes[k];
    const uint32_t colour = box.lit ? kBright : kBoxUnlit;
    const int64_t top = 10 * k + 3;
    light_rect(image, 1, 7, top, top, colour);
    light_rect(image, 1, 7, top + 6, top + 6, colour);
    light_rect(image, 1, 1, top + 1, top + 5, colour);
    light_rect(image, 7, 7, top + 1, top + 5, colour);
    // The digits 8, 9 and 0 have to stay in kFont3x5: unlike the label's letters, they are not
    // tested for an empty glyph before has_dot reads them.
    const std::string_view digit = find_glyph(kFont3x5, box.digit);
    for (int64_t r = 0; r < 5; ++r)
      for (int64_t c = 0; c < 3; ++c)
        if (has_dot(digit, 3, r, c)) light(image, 3 + c, top + 1 + r, colour);
    for (size_t j = 0; j < box.label.size(); ++j) {
      // Labels are walked byte by byte, so they must be ASCII.
      const std::string_view glyph = find_glyph(kFont3x5, static_cast<unsigned char>(box.label[j]));
      if (glyph.empty()) continue;
      const int64_t left = 12 + 4 * static_cast<int64_t>(j);
      for (int64_t r = 0; r < 5; ++r)
        for (int64_t c = 0; c < 3; ++c)
          if (has_dot(glyph, 3, r, c)) light(image, left + c, top + 1 + r, colour);
    }
  }
}

// Ten bars that grow to the right, all standing on row 28. The first starts at row 25 and the last
// at 25 - 22 = 3. A volume of 0.52 gives 5.2, rounded to 5 lit bars; above 1 all ten are lit,
// below 0 none.
void draw_volume(double volume, ScreenImage &image) {
  const int32_t n = sat::round(volume * 10.0);
  for (int32_t i = 0; i < 10; ++i) {
    const int32_t top = 25 - sat::round(22.0 * i / 9.0);
    light_rect(image, 1 + 3 * i, 2 + 3 * i, top, 28, i < n ? kBright : kBarUnlit);
  }
}

void draw_count_in(int32_t beats, ScreenImage &image) {
  // At least 1, so the colour index starts at 0 and the screen never counts below one. Beat 5
  // takes the first colour again.
  const int32_t n = std::max(beats, 1);
  draw_screen_text(std::to_string(n), 2, 4, image, kCountInColours[sat::mod(n - 1, 4)]);
}

void draw_inversion(int32_t knob, ScreenImage &image) {
  // Shows knob -5 as 1 and 5 as 11; widened first so that the sum cannot overflow.
  const std::string text = std::to_string(int64_t{knob} + 6);
  const uint32_t colour = kKnobColourTable[knob_colour_index(knob)].body;
  if (text.size() == 1) {
    draw_screen_text(text, 2, 4, image, colour);
  } else {
    // Two digits at scale 4 would need 44 columns. At scale 3 they need 33, so one column falls
    // off the left edge, where the leading 1 of 10 and 11 has no dots.
    draw_screen_text(text, 5, 3, image, colour);
  }
}

// Repeats in a row collapse, so a chord played again reads as one line.
void draw_take_names(const std::vector<ChordLabel> &labels, ScreenImage &image) {
  // Points into labels rather than copying; the list must not change until the names are drawn.
  std::vector<const ChordLabel *> kept;
  for (const ChordLabel &label : labels) {
    if (kept.size() == 4) break;
    // Compared with the last name kept only, so A, A, B, A shows A, B, A. A collapsed run keeps
    // the colour of its first label.
    if (kept.empty() || kept.back()->name != label.name) kept.push_back(&label);
  }
  // Tops at rows 1, 9, 17 and 25; the fourth name ends on row 31, the last of the screen, hence
  // the limit of four.
  for (size_t j = 0; j < kept.size(); ++j)
    draw_screen_text(kept[j]->name, static_cast<int32_t>(8 * j + 1), 1, image, kept[j]->colour);
}

void draw_keyboard(const ScreenState &state, ScreenImage &image) {
  std::array<bool, 12> lit{};
  uint32_t colour = kScaleColour;
  if (state.current_chord) {
    // Octaves fold onto one: note 64 lights pitch 4. Notes an octave apart light the same key.
    for (int32_t note : state.current_chord->notes) lit[static_cast<size_t>(sat::mod(note, 12))] = true;
    colour = state.current_chord->colour;
  } else {
    const int32_t tonic = sat::mod(state.tonic, 12);
    for (int32_t step : state.minor ? kMinorSteps : kMajorSteps) lit[static_cast<size_t>((tonic + step) % 12)] = true;
  }
  // White keys are three columns wide with a dark column between them, from columns 2 to 4 up to
  // 26 to 28.
  for (int64_t i = 0; i < 7; ++i) {
    const bool on = lit[static_cast<size_t>(kWhitePitches[i])];
    light_rect(image, 2 + 4 * i, 4 + 4 * i, 14, 29, on ? colour : kWhiteKey);
  }
  // Drawn after the white keys because they overlap them: the key at slot 0 covers columns 4 to 6,
  // the edges of two white keys and the gap between.
  for (const BlackKey &key : kBlackKeys) {
    const bool on = lit[static_cast<size_t>(key.pitch)];
    light_rect(image, 4 + 4 * key.slot, 6 + 4 * key.slot, 14, 23, on ? colour : kBlackKey);
  }
  if (state.current_chord) {
    draw_screen_text(state.current_chord->name, 3, 1, image, state.current_chord->colour);
  } else {
    std::string name{pitch_name(state.tonic, uses_flats(state.tonic, state.minor))};
    if (state.minor) name += 'm';
    draw_screen_text(name, 3, 1, image, kKeyName);
  }
}

void draw_recording_overlay(double elapsed_ms, ScreenImage &image) {
  // The flash fades over the first 400 ms. At 0 ms f is 0.18 and red is 31 + 224 * 0.18, rounded
  // to 71; as f nears 0 all three channels approach 31.
  if (elapsed_ms < 400.0) {
    const double f = (1.0 - elapsed_ms / 400.0) * 0.18;
    // A start stamp later than now makes f exceed 1; a channel must still
    // stay one byte or it would spill into its neighbour.
    const auto channel = [f](double span) {
      return static_cast<uint32_t>(std::clamp(sat::round(31.0 + span * f), 0, 255));
    };
    const uint32_t flash = channel(224.0) << 16 | channel(46.0) << 8 | channel(15.0);
    // Only cells the view left unlit take the flash, so this has to follow the view's drawing.
    // They become lit because an unlit cell's colour is not shown.
    for (ScreenCell &cell : image.cells)
      if (cell.lit == 0) cell = {1, flash};
  }
  // The ring comes last and covers whatever the view or the flash put on the outermost cells.
  light_rect(image, 0, kScreenSize - 1, 0, 0, kRecordingRing);
  light_rect(image, 0, kScreenSize - 1, kScreenSize - 1, kScreenSize - 1, kRecordingRing);
  light_rect(image, 0, 0, 0, kScreenSize - 1, kRecordingRing);
  light_rect(image, kScreenSize - 1, kScreenSize - 1, 0, kScreenSize - 1, kRecordingRing);
}

}  // namespace

void draw_screen_text(std::string_view text, int32_t top, int32_t scale, ScreenImage &image, uint32_t colour) {
  const int64_t a = scale;
  const std::vector<char32_t> chars = decode_utf8(text);
  // Each character takes five columns and a gap, and the last gap is dropped. Empty text gives -1,
  // which does no harm because the loop below does not run.
  const int64_t width = 6 * static_cast<int64_t>(chars.size()) - 1;
  const int64_t spare = kScreenSize - a * width;
  // Two characters at scale 1 are 11 wide and leave 21 spare: 10 columns on the left, 11 on the
  // right. Plain division would round a negative spare towards zero and shift wide text to the
  // right.
  const int64_t x0 = (spare - sat::mod(spare, int64_t{2})) / 2;  // floor, also when negative
  for (size_t k = 0; k < chars.size(); ++k) {
    std::string_view glyph = find_glyph(kFont5x7, chars[k]);
    if (glyph.empty()) glyph = kHash5x7;
    const int64_t x = x0 + 6 * a * static_cast<int64_t>(k);
    for (int64_t r = 0; r < 7; ++r)
      for (int64_t c = 0; c < 5; ++c)
        if (has_dot(glyph, 5, r, c))
          light_rect(image, x + a * c, x + a * c + a - 1, top + a * r, top + a * r + a - 1, colour);
  }
}

// The first condition that holds wins: the key boxes hide every other view, and the volume hides a
// count-in. A take without labels falls through to the keyboard.
ScreenImage render_screen(const ScreenState &state, double now_ms) {
  ScreenImage image;
  if (state.sevenths_box != 2) {
    draw_key_boxes(state, image);
  } else if (state.volume_shown) {
    draw_volume(state.volume, image);
  } else if (state.record_state == RecordState::CountIn) {
    draw_count_in(state.count_in_beats, image);
  } else if (state.inversion_shown) {
    draw_inversion(state.knob, image);
  } else if (state.record_state == RecordState::TakePresent && !state.take_labels.empty()) {
    draw_take_names(state.take_labels, image);
  } else {
    draw_keyboard(state, image);
  }
  // Outside the chain, because a recording overlays whichever view was chosen instead of replacing
  // it.
  if (state.record_state == RecordState::Recording)
    draw_recording_overlay(now_ms - state.recording_started_ms, image);
  return image;
}

// The modulo is the floored one, so negative knobs index the table too: -3 gives 0, -5 gives 5,
// and 5 gives 1.
uint32_t knob_colour_index(int64_t knob) {
  // Saturated so that the + 3 cannot overflow either.
  return static_cast<uint32_t>(sat::mod<int64_t>(sat::add<int64_t>(knob, 3), 7));
}
