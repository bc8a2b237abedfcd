/*
 * Works out the dot face for a moment in time and draws it above three centred lines of text.
 * about_face folds the time since opening into one loop, expression turns that into eyes, mouth,
 * colour and row shift, and light writes the cells into the grid, from which draw_about makes one
 * rectangle a dot. about_window_height adds up the same text spacing as draw_about, so a change to
 * a gap or a size belongs in both.
 */
#include "display/about_view.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <span>

#include "base/version.h"
#include "display/face.h"
#include "saturate.hpp"

namespace {

constexpr double kLoopMs = 14000.0;
constexpr uint32_t kOrange = 0xFF5526;
constexpr uint32_t kSleepGrey = 0x8A8A8A;
constexpr std::array<uint32_t, 4> kCycle{0xFF5526, 0x2261D2, 0x9AD63B, 0xF4B1C4};
constexpr uint32_t kUnlitDot = 0x1F1F1F;
constexpr uint32_t kTextGrey = 0xA8A8A8;

constexpr double kGridX = 60.0;
constexpr double kGridY = 48.0;
// Sixteen dots fill the 160 pixel panel with a gap of 1 between them: the last column starts at 60
// + 15 * 10.0625 = 210.9375 and ends at 220.
constexpr double kPitch = 10.0625;
constexpr double kDot = 9.0625;
constexpr double kNameY = 232.0;
constexpr float kNameSize = 20.0f;
constexpr float kSmallSize = 14.0f;

void add_row(std::vector<AboutCell> &cells, int32_t row, int32_t first, int32_t last) {
  for (int32_t c = first; c <= last; ++c) cells.push_back({row, c});
}

std::vector<AboutCell> wide_smile() {
  std::vector<AboutCell> cells{{9, 2}, {9, 3}, {9, 12}, {9, 13}, {10, 3}, {10, 4}, {10, 11}, {10, 12}};
  add_row(cells, 11, 4, 11);
  add_row(cells, 12, 5, 10);
  return cells;
}

std::vector<AboutCell> small_ring() { return {{9, 7}, {9, 8}, {10, 6}, {10, 9}, {11, 6}, {11, 9}, {12, 7}, {12, 8}}; }

std::vector<AboutCell> flat_line() {
  std::vector<AboutCell> cells;
  add_row(cells, 11, 6, 9);
  return cells;
}

enum class Mouth : uint8_t { Smile, Ring, Flat };

struct Expression {
  std::string_view left;
  std::string_view right;
  Mouth mouth = Mouth::Smile;
  uint32_t colour = kOrange;
  double level = 1.0;
  int32_t shift = 0;  // rows, added to every eye and mouth cell
  bool asleep = false;
};

// The branches are tested in order of time, so each relies on the earlier limits having passed: d
// = 500 already belongs to the second phase.
Expression expression(double d, double now) {
  if (d < 500.0) return {"round", "round", Mouth::Ring, kOrange, 1.0, d < 180.0 ? -1 : 0, false};
  if (d < 900.0) {
    // Steps of 120 ms alternate between two rows: d = 550 is step 4 and stays, d = 650 is step 5
    // and drops the face by one row.
    const bool odd = sat::floor<int64_t>(d / 120.0) % 2 != 0;
    return {"open", "open", Mouth::Smile, kOrange, 1.0, odd ? 1 : 0, false};
  }
  if (d < 1300.0) return {"open", "closed", Mouth::Smile, kOrange, 1.0, 0, false};
  if (d < 8000.0) {
    // The eyes close for 140 ms at 2600, 5200 and 7800 within this phase.
    const std::string_view eye = std::fmod(d, 2600.0) < 140.0 ? "closed" : "open";
    // One colour lasts 1600 ms: d = 5000 is step 3, the last entry, and d = 6400 is step 4, which
    // wraps to the first.
    const uint32_t colour = kCycle[static_cast<size_t>(sat::mod<int64_t>(sat::floor<int64_t>(d / 1600.0), 4))];
    return {eye, eye, Mouth::Smile, colour, 1.0, 0, false};
  }
  // The sine is brought to 0..1 and then to 0.45..0.75. It runs on now, so the glow doesn't
  // restart with the loop.
  const double level = (std::sin(now / 700.0) * 0.5 + 0.5) * 0.3 + 0.45;
  return {"closed", "closed", Mouth::Flat, kSleepGrey, level, 0, true};
}

void light(AboutFace &face, int32_t row, int32_t column, uint32_t colour, double level) {
  // Needed by the Z, whose top bar climbs to row -3. An unchecked column 16 would land on column 0
  // of the next row.
  if (row < 0 || row >= kAboutGrid || column < 0 || column >= kAboutGrid) return;
  face[static_cast<size_t>(row * kAboutGrid + column)] = AboutDot{true, colour, level};
}

// The sleeping face's Z, climbing a row about every 361 ms of each
// 2.6-second cycle of the absolute time.
void light_z(AboutFace &face, double now) {
  const double f = std::fmod(now, 2600.0);
  // The Z shows for 1800 ms and rests for 800. Written this way round, a NaN time draws nothing
  // too.
  if (!(f < 1800.0)) return;
  const double p = f / 1800.0;
  // p stays below 1, so i runs from 0 to 4; p = 0.5 gives 2.495 and so a climb of 2 rows.
  const int32_t i = sat::trunc(4.99 * p);
  // Fades in over the first fifth and out over the last two fifths: p = 0.1 and p = 0.8 both give
  // 0.5.
  const double e = p < 0.2 ? p / 0.2 : p > 0.6 ? (p - 0.6) / -0.4 + 1.0 : 1.0;
  const double level = 0.8 * e;
  for (int32_t c = 11; c <= 14; ++c) light(face, 1 - i, c, kSleepGrey, level);
  light(face, 2 - i, 13, kSleepGrey, level);
  light(face, 3 - i, 12, kSleepGrey, level);
  for (int32_t c = 11; c <= 14; ++c) light(face, 4 - i, c, kSleepGrey, level);
}

struct ProbeLine {
  float height = 0.0f;
  float baseline = 0.0f;
};

// The first line of "Ag" at size, where every text of the column sits.
ProbeLine probe(TextContext &text, float size) {
  const TextLayout &layout = layout_text(text, "Ag", size, 0.0f, false);
  if (layout.lines.empty()) return {};
  return {layout.lines.front().height, layout.lines.front().baseline};
}

void fill_rect(DrawList &list, double x0, double y0, double x1, double y1, uint32_t colour) {
  list.push_back(Fill{rect_path(x0, y0, x1, y1), Transform2D{}, to_rgba(colour), FillRule::NonZero});
}

// Centred in the window's width; returns the text's left edge and width.
std::pair<double, double> draw_centred(DrawList &list, TextContext &text, std::string_view s, double y, float size,
                                       uint32_t colour) {
  // Measured with the same size and options as the drawing below, or the text would sit off
  // centre. A width of 100 gives x = 90.
  const double w = layout_text(text, s, size, 0.0f, false).width;
  const double x = (kAboutWidth - w) * 0.5;
  draw_text(text, list, Transform2D{}, s, x, y, size, 0.0f, false, to_rgba(colour));
  return {x, w};
}

}  // namespace

std::vector<AboutCell> about_eye_cells(std::string_view shape) {
  std::vector<AboutCell> cells;
  if (shape == "closed") {
    add_row(cells, 6, 3, 6);
  } else if (shape == "open") {
    for (int32_t r = 4; r <= 6; ++r) add_row(cells, r, 4, 5);
  } else {
    add_row(cells, 4, 3, 6);
    cells.push_back({5, 3});
    cells.push_back({5, 6});
    add_row(cells, 6, 3, 6);
  }
  return cells;
}

AboutFace about_face(double opened, double now) {
  const double d = std::fmod(now - opened, kLoopMs);
  const Expression x = expression(d, now);
  AboutFace face{};
  const auto light_all = [&](std::span<const AboutCell> cells, int32_t column_shift) {
    for (const AboutCell &c : cells) light(face, c.row + x.shift, c.column + column_shift, x.colour, x.level);
  };
  light_all(about_eye_cells(x.left), 0);
  light_all(about_eye_cells(x.right), 6);
  switch (x.mouth) {
    case Mouth::Smile: light_all(wide_smile(), 0); break;
    case Mouth::Ring: light_all(small_ring(), 0); break;
    case Mouth::Flat: light_all(flat_line(), 0); break;
  }
  if (x.asleep) light_z(face, now);
  return face;
}

Rect draw_about(DrawList &list, TextContext &text, double opened, double now) {
  fill_rect(list, 0.0, 0.0, kAboutWidth, 400.0, 0x161616);
  // Paired with the PopLayer after the dots; without that the texts would go into this layer as
  // well.
  list.push_back(PushLayer{rounded_rect_path(60.0, 48.0, 220.0, 208.0, 8.0), Transform2D{}, 1.0f});
  fill_rect(list, 60.0, 48.0, 220.0, 208.0, 0x121212);
  const AboutFace face = about_face(opened, now);
  for (int32_t row = 0; row < kAboutGrid; ++row) {
    for (int32_t column = 0; column < kAboutGrid; ++column) {
      const AboutDot &dot = face[static_cast<size_t>(row * kAboutGrid + column)];
      // A dim dot stays close to the unlit grey.
      const uint32_t colour = dot.lit ? blend(kUnlitDot, dot.colour, std::clamp(dot.level, 0.0, 1.0)) : kUnlitDot;
      const double x = kGridX + column * kPitch;
      const double y = kGridY + row * kPitch;
      fill_rect(list, x, y, x + kDot, y + kDot, colour);
    }
  }
  list.push_back(PopLayer{});

  const ProbeLine p20 = probe(text, kNameSize);
  const ProbeLine p14 = probe(text, kSmallSize);
  draw_centred(list, text, kProductName, kNameY, kNameSize, 0xEDEDED);
  const double y2 = kNameY + p20.height + 4.0;
  draw_centred(list, text, "Version " + std::string(kDisplayVersion), y2, kSmallSize, kTextGrey);
  const double y3 = y2 + p14.height + 16.0;
  const auto [x3, w3] = draw_centred(list, text, kMakerWebAddress, y3, kSmallSize, kTextGrey);
  const double underline = y3 + p14.baseline;
  fill_rect(list, x3, underline + 1.5, x3 + w3, underline + 2.5, kTextGrey);
  return Rect{x3, y3, x3 + w3, y3 + p14.height};
}

// With line heights of 24 and 17 the sum is 232 + 24 + 4 + 17 + 16 + 17 + 32 = 342. The baselines
// cancel out except for rounding.
double about_window_height(TextContext &text) {
  const ProbeLine p20 = probe(text, kNameSize);
  const ProbeLine p14 = probe(text, kSmallSize);
  // Summed in the order of the column, each line's part below its baseline
  // taken in single precision.
  const auto below = [](const ProbeLine &p) { return static_cast<double>(p.height - p.baseline); };
  double h = p20.baseline;
  h += kNameY;
  h += below(p20);
  h += 4.0;
  h += p14.baseline;
  h += below(p14);
  h += 16.0;
  h += p14.baseline;
  h += below(p14);
  h += 32.0;
  return h;
}

std::optional<std::string> maker_page_url(std::string_view address) {
  // A scheme is letters, digits, "+", "-" and "." from a letter on, up to
  // "://"; anything else (a port, a path) belongs to a bare address.
  const size_t end = address.find("://");
  const std::string_view scheme = end == std::string_view::npos ? std::string_view{} : address.substr(0, end);
  const auto scheme_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; };
  // The empty check has to come before front(), which needs at least one character. A first part
  // such as 3d fails the letter test, and the address counts as bare.
  const bool has_scheme = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme.front())) &&
                          std::ranges::all_of(scheme, scheme_char);
  if (!has_scheme) return "https://" + std::string(address);
  // The comparison uses a lowered copy, so HTTPS is accepted too and the address is returned as it
  // was written.
  std::string lower(scheme);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "https" || lower == "http") return std::string(address);
  return std::nullopt;
}
