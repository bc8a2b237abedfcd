/*
 * Checks the about window in two stages: about_face turns the opening time and the current time
 * into a 16 by 16 grid of dots, and draw_about turns that grid and the texts into draw commands
 * and returns the link's rectangle. The expected eyes, mouths and Z are written out by hand as
 * sets of (row, column) and then shifted and joined for each moment. Expression and colour run on
 * the time since opening, whereas the breathing and the Z run on the absolute time, so the
 * sleeping tests choose the two separately. Text positions are worked out from measured line
 * heights, and the last test covers the link's address.
 */
#include "display/about_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/version.h"
#include "support/render_png.h"

namespace {

using Cells = std::set<std::pair<int32_t, int32_t>>;

// A set drops duplicates and ignores order, so comparisons are about which cells are named; how
// many were listed needs a check of its own.
Cells cells_of(const std::vector<AboutCell> &cells, int32_t row_shift = 0, int32_t column_shift = 0) {
  Cells out;
  for (const AboutCell &c : cells) out.insert({c.row + row_shift, c.column + column_shift});
  return out;
}

// Both ends are included: row_span(4, 3, 6) is four cells.
Cells row_span(int32_t row, int32_t first, int32_t last) {
  Cells out;
  for (int32_t c = first; c <= last; ++c) out.insert({row, c});
  return out;
}

Cells joined(std::initializer_list<Cells> parts) {
  Cells out;
  for (const Cells &p : parts) out.insert(p.begin(), p.end());
  return out;
}

// Cells pushed off the grid are dropped, not wrapped round. The Z relies on this as it climbs out
// at the top.
Cells shifted(const Cells &cells, int32_t rows, int32_t columns = 0) {
  Cells out;
  for (const auto &[r, c] : cells) {
    if (r + rows >= 0 && r + rows < 16 && c + columns >= 0 && c + columns < 16) out.insert({r + rows, c + columns});
  }
  return out;
}

// The three eye shapes are given for the left eye; the right one is the same shape six columns
// further on. This one is an outline of 4 + 2 + 4 = 10 cells with a hollow middle row.
const Cells kRound = joined({row_span(4, 3, 6), Cells{{5, 3}, {5, 6}}, row_span(6, 3, 6)});
const Cells kOpen = joined({row_span(4, 4, 5), row_span(5, 4, 5), row_span(6, 4, 5)});
const Cells kClosed = row_span(6, 3, 6);
const Cells kSmile = joined({Cells{{9, 2}, {9, 3}, {9, 12}, {9, 13}, {10, 3}, {10, 4}, {10, 11}, {10, 12}},
                             row_span(11, 4, 11), row_span(12, 5, 10)});
const Cells kRing{{9, 7}, {9, 8}, {10, 6}, {10, 9}, {11, 6}, {11, 9}, {12, 7}, {12, 8}};
const Cells kFlat = row_span(11, 6, 9);

// The grid is stored row by row, so index 67 is row 4, column 3. The lit flag decides, not the
// level: a dot that is lit at level 0 is included.
Cells lit_cells(const AboutFace &face) {
  Cells out;
  for (int32_t i = 0; i < 256; ++i) {
    if (face[static_cast<size_t>(i)].lit) out.insert({i / 16, i % 16});
  }
  return out;
}

// The column must stay within 0 to 15, since 16 would silently give the first dot of the next row.
const AboutDot &dot(const AboutFace &face, int32_t row, int32_t column) {
  return face[static_cast<size_t>(row * 16 + column)];
}

TEST(AboutEyeCells, ClosedAndOpenByExactWordAndRoundForAnyOther) {
  EXPECT_EQ(cells_of(about_eye_cells("closed")), kClosed);
  EXPECT_EQ(cells_of(about_eye_cells("open")), kOpen);
  for (const char *word : {"round", "", "Open", "closed ", "asleep"}) {
    EXPECT_EQ(cells_of(about_eye_cells(word)), kRound) << '"' << word << '"';
  }
  // The sizes show that no cell is listed twice, which the set comparisons above cannot see.
  EXPECT_EQ(about_eye_cells("round").size(), 10u);
  EXPECT_EQ(about_eye_cells("open").size(), 6u);
  EXPECT_EQ(about_eye_cells("closed").size(), 4u);
}

// Every moment of the loop: the lit cells are both eyes (the right one six
// columns on) and the mouth, moved by the row shift, in one colour at one
// level.
TEST(AboutFace, ExpressionsThroughTheLoop) {
  // D is the time since opening in milliseconds. The colour is entry floor(D / 1600) mod 4, so
  // 5200 gives 3, the pink. Blinks come at multiples of 2600 and last 140. The bouncing on odd
  // multiples of 120 ends with the wink: at 900 the quotient is 7, which is odd, yet the shift is
  // 0.
  const struct {
    double d;
    const Cells &left;
    const Cells &right;
    const Cells &mouth;
    int32_t shift;
    uint32_t colour;
  } cases[] = {
      {0.0, kRound, kRound, kRing, -1, 0xFF5526},      // surprised, raised a row
      {179.9, kRound, kRound, kRing, -1, 0xFF5526},
      {180.0, kRound, kRound, kRing, 0, 0xFF5526},
      {499.9, kRound, kRound, kRing, 0, 0xFF5526},
      {500.0, kOpen, kOpen, kSmile, 0, 0xFF5526},       // floor(500/120) = 4
      {600.0, kOpen, kOpen, kSmile, 1, 0xFF5526},       // 5: a row lower
      {650.0, kOpen, kOpen, kSmile, 1, 0xFF5526},
      {720.0, kOpen, kOpen, kSmile, 0, 0xFF5526},       // 6
      {899.9, kOpen, kOpen, kSmile, 1, 0xFF5526},       // 7
      {900.0, kOpen, kClosed, kSmile, 0, 0xFF5526},     // the wink
      {1299.9, kOpen, kClosed, kSmile, 0, 0xFF5526},
      {1300.0, kOpen, kOpen, kSmile, 0, 0xFF5526},      // floor(1300/1600) = 0
      {1600.0, kOpen, kOpen, kSmile, 0, 0x2261D2},
      {2600.0, kClosed, kClosed, kSmile, 0, 0x2261D2},  // a blink in blue
      {2739.9, kClosed, kClosed, kSmile, 0, 0x2261D2},
      {2740.0, kOpen, kOpen, kSmile, 0, 0x2261D2},
      {3200.0, kOpen, kOpen, kSmile, 0, 0x9AD63B},
      {5200.0, kClosed, kClosed, kSmile, 0, 0xF4B1C4},  // in pink
      {7800.0, kClosed, kClosed, kSmile, 0, 0xFF5526},  // in orange again (4 mod 4)
      {7999.9, kOpen, kOpen, kSmile, 0, 0xFF5526},
      {14000.0, kRound, kRound, kRing, -1, 0xFF5526},   // the loop starts again
      {14000.0 + 1000.0, kOpen, kClosed, kSmile, 0, 0xFF5526},
  };
  for (const auto &c : cases) {
    const int32_t shift = c.shift;
    // Not zero, so that a face computed from the absolute time instead of the difference would
    // fail.
    const double opened = 5000.0;
    // The Z follows the absolute time; awake faces never show it.
    const AboutFace face = about_face(opened, opened + c.d);
    // The shift moves eyes and mouth together, and the right eye takes its six columns on top.
    // Comparing whole sets also catches a dot that is lit but should not be.
    const Cells expected = joined({shifted(c.left, shift), shifted(c.right, shift, 6), shifted(c.mouth, shift)});
    EXPECT_EQ(lit_cells(face), expected) << "D = " << c.d;
    for (const auto &[r, col] : expected) {
      EXPECT_EQ(dot(face, r, col), (AboutDot{true, c.colour, 1.0})) << "D = " << c.d << " at " << r << "," << col;
    }
  }
}

TEST(AboutFace, OpeningFaceSitsOneRowHigherAndOneRowLowerOnOddSteps) {
  const auto rows = [](const AboutFace &face) {
    const Cells lit = lit_cells(face);
    // The set sorts by row first, so its first and last cells give the top and bottom rows.
    return std::pair{lit.begin()->first, lit.rbegin()->first};
  };
  EXPECT_EQ(rows(about_face(0.0, 0.0)), (std::pair{3, 11}));    // eyes 3-5, ring 8-11
  EXPECT_EQ(rows(about_face(0.0, 650.0)), (std::pair{5, 13}));  // eyes 5-7, smile 10-13
}

// opened + D with now chosen so that F = fmod(now, 2600) is f.
AboutFace asleep_at(double d, double f) {
  // Ten whole periods of 2600 plus f, so the remainder is f. d then sets the place in the face's
  // loop without moving the Z.
  const double now = 2600.0 * 10.0 + f;
  return about_face(now - d, now);
}

TEST(AboutFace, AsleepTheFaceIsGreyAndBreathesOnTheAbsoluteTime) {
  // Level 0.45 at sin = -1 and 0.75 at sin = +1 of now / 700.
  for (const auto &[now, level] : {std::pair{1050.0 * std::numbers::pi, 0.45}, std::pair{350.0 * std::numbers::pi, 0.75}}) {
    const AboutFace face = about_face(now - 9000.0, now);
    // The eyes and the mouth; the Z never reaches their rows.
    for (const auto &[r, c] : joined({kClosed, shifted(kClosed, 0, 6), kFlat})) {
      EXPECT_TRUE(dot(face, r, c).lit);
      EXPECT_EQ(dot(face, r, c).colour, 0x8A8A8Au);
      // A tolerance is needed because the times are rounded multiples of pi.
      EXPECT_NEAR(dot(face, r, c).level, level, 1e-9);
    }
  }
  // The loop is over at 14 s from the opening, wherever the Z stands.
  EXPECT_EQ(lit_cells(asleep_at(14000.0, 900.0)), joined({shifted(kRound, -1), shifted(kRound, -1, 6), shifted(kRing, -1)}));
}

TEST(AboutFace, TheZClimbsFadesAndIsAbsentForTheLast800Ms) {
  const Cells sleeping = joined({kClosed, shifted(kClosed, 0, 6), kFlat});
  // The Z is two bars of four cells joined by two diagonal cells, in rows 1 to 4; step i lifts it
  // by i rows. At step 4 just the lower bar is left, in row 0.
  const auto z_at = [](int32_t i) {
    return joined({shifted(row_span(1, 11, 14), -i), shifted(Cells{{2, 13}}, -i), shifted(Cells{{3, 12}}, -i),
                   shifted(row_span(4, 11, 14), -i)});
  };
  // With p = F / 1800, the step is trunc(p * 4.99) and the level is 0.8 times a fade that rises
  // until p = 0.2 and falls from p = 0.6. For F = 900, p is 0.5, so the step is trunc(2.495) = 2
  // at the full 0.8. From 1800 to the end of the period at 2600 there is no Z.
  const struct {
    double f;
    std::optional<int32_t> step;  // none: no Z
    double level;
  } cases[] = {
      {0.0, 0, 0.0},       // fading in from nothing: lit at level 0
      {180.0, 0, 0.4},     // p = 0.1: half faded in
      {900.0, 2, 0.8},     // p = 0.5: rows -1 (not drawn), 0, 1 and 2
      {1440.0, 3, 0.4},    // p = 0.8: half faded out; trunc(3.992) = 3
      {1799.0, 4, 0.8 * ((1799.0 / 1800.0 - 0.6) / -0.4 + 1.0)},
      {1800.0, std::nullopt, 0.0},
      {2599.0, std::nullopt, 0.0},
  };
  for (const auto &c : cases) {
    const AboutFace face = asleep_at(9000.0, c.f);
    if (!c.step) {
      EXPECT_EQ(lit_cells(face), sleeping) << "F = " << c.f;
      continue;
    }
    const Cells z = z_at(*c.step);
    EXPECT_EQ(lit_cells(face), joined({sleeping, z})) << "F = " << c.f;
    for (const auto &[r, col] : z) {
      // The Z has the sleeping face's grey but its own level, which does not follow the breathing.
      EXPECT_EQ(dot(face, r, col).colour, 0x8A8A8Au);
      EXPECT_NEAR(dot(face, r, col).level, c.level, 1e-9) << "F = " << c.f;
    }
  }
  // Awake, the Z stays away whatever the absolute time.
  EXPECT_EQ(lit_cells(asleep_at(3000.0, 900.0)), joined({kOpen, shifted(kOpen, 0, 6), kSmile}));
}

// ---------------------------------------------------------------------------
// The draw list

struct Probe {
  double height;
  double baseline;
};

Probe probe(TextContext &text, float size) {
  const TextLayout &l = layout_text(text, "Ag", size, 0.0f, false);
  return {l.lines.front().height, l.lines.front().baseline};
}

const Fill &fill_at(const DrawList &list, size_t i) {
  const Fill *f = std::get_if<Fill>(&list.at(i));
  if (f == nullptr) ADD_FAILURE() << "command " << i << " is no Fill";
  static const Fill none{};
  return f != nullptr ? *f : none;
}

class AboutViewTest : public testing::Test {
 protected:
  TextContext text = build_font_collection();
};

TEST_F(AboutViewTest, CommandsInOrderPanelFaceTextsAndUnderline) {
  DrawList list;
  // The dots follow the background in grid order, so dot (row, column) is command 3 + row * 16 +
  // column. The layer's pop is then command 259, the three texts are 260 to 262 and the underline
  // is 263; the tests below use the same positions.
  draw_about(list, text, 0.0, 3000.0);
  // Panel, layer, face background, 256 dots, pop, a run per text, underline.
  ASSERT_EQ(list.size(), 1u + 1u + 1u + 256u + 1u + 3u + 1u);
  EXPECT_EQ(fill_at(list, 0).path, rect_path(0, 0, 280, 400));
  EXPECT_EQ(fill_at(list, 0).colour, to_rgba(0x161616));
  const auto *layer = std::get_if<PushLayer>(&list[1]);
  ASSERT_NE(layer, nullptr);
  // The clip rounds the corners of the square face; the dots themselves are plain rectangles and
  // would stick out at the corners without it.
  EXPECT_EQ(layer->clip, rounded_rect_path(60, 48, 220, 208, 8));
  EXPECT_EQ(layer->opacity, 1.0f);
  EXPECT_EQ(layer->transform, Transform2D{});
  EXPECT_EQ(fill_at(list, 2).path, rect_path(60, 48, 220, 208));
  EXPECT_EQ(fill_at(list, 2).colour, to_rgba(0x121212));
  // A dot is 9.0625 wide with a gap of 1: 16 * 9.0625 + 15 = 160, the width of the face. Dots
  // therefore start every 10.0625, and the last one ends exactly at 220 and 208.
  EXPECT_EQ(fill_at(list, 3).path, rect_path(60, 48, 69.0625, 57.0625));
  EXPECT_EQ(fill_at(list, 3 + 17).path, rect_path(70.0625, 58.0625, 79.125, 67.125));  // row 1, column 1
  EXPECT_EQ(fill_at(list, 3 + 255).path, rect_path(210.9375, 198.9375, 220, 208));
  EXPECT_TRUE(std::holds_alternative<PopLayer>(list[259]));
  const uint32_t text_colours[] = {0xEDEDED, 0xA8A8A8, 0xA8A8A8};
  for (size_t i = 0; i < 3; ++i) {
    const auto *run = std::get_if<GlyphRun>(&list[260 + i]);
    ASSERT_NE(run, nullptr) << i;
    EXPECT_EQ(run->colour, to_rgba(text_colours[i])) << i;
    EXPECT_EQ(run->font_size, i == 0 ? 20.0f : 14.0f);
  }
  for (const DrawCommand &c : list) {
    if (const auto *f = std::get_if<Fill>(&c)) {
      EXPECT_EQ(f->rule, FillRule::NonZero);
      EXPECT_EQ(f->transform, Transform2D{});
      // A dot's level is mixed into its colour beforehand, so faint dots are opaque as well.
      EXPECT_EQ(f->colour.a, 1.0f);
    }
  }
}

TEST_F(AboutViewTest, TheLinkRectangleIsTheAddressLineAndTheUnderlineSitsUnderItsBaseline) {
  DrawList list;
  const Rect link = draw_about(list, text, 0.0, 0.0);
  const Probe p20 = probe(text, 20.0f);
  const Probe p14 = probe(text, 14.0f);
  const double w3 = layout_text(text, kMakerWebAddress, 14.0f, 0.0f, false).width;
  ASSERT_GT(w3, 0.0);
  // The column starts at 232, then come the title's line, a gap of 4, the second line and a gap of
  // 16.
  const double y3 = 232.0 + p20.height + 4.0 + p14.height + 16.0;
  EXPECT_EQ(link, (Rect{(280.0 - w3) * 0.5, y3, (280.0 - w3) * 0.5 + w3, y3 + p14.height}));
  EXPECT_DOUBLE_EQ(link.x0 + link.x1, 280.0);  // centred
  const double b = y3 + p14.baseline;
  // The underline is one unit thick, from 1.5 to 2.5 below the baseline, and as wide as the link.
  EXPECT_EQ(fill_at(list, list.size() - 1).path, rect_path(link.x0, b + 1.5, link.x1, b + 2.5));
  EXPECT_EQ(fill_at(list, list.size() - 1).colour, to_rgba(0xA8A8A8));
  // The address's glyphs lie inside its rectangle, sideways.
  const auto &run = std::get<GlyphRun>(list[262]);
  ASSERT_FALSE(run.glyphs.empty());
  // Glyph positions are relative to the run, so the transform's horizontal offset is added first.
  // For the last glyph it is the origin that is compared, not its right edge.
  EXPECT_GE(run.transform.e + run.glyphs.front().x, link.x0 - 1e-6);
  EXPECT_LT(run.transform.e + run.glyphs.back().x, link.x1);
}

TEST_F(AboutViewTest, LitDotsMixFromTheUnlitGreyByTheirLevel) {
  const auto dot_colour = [&](double opened, double now, int32_t row, int32_t column) {
    DrawList list;
    draw_about(list, text, opened, now);
    // Returns the colour by value, since the list it comes from ends with the lambda.
    return fill_at(list, 3 + static_cast<size_t>(row * 16 + column)).colour;
  };
  // Awake: full orange on the eye, the unlit grey beside it.
  EXPECT_EQ(dot_colour(0.0, 200.0, 4, 3), to_rgba(0xFF5526));
  EXPECT_EQ(dot_colour(0.0, 200.0, 0, 0), to_rgba(0x1F1F1F));
  // Asleep at the lowest level 0.45: 138 becomes round(107 * 0.45 + 31) = 79;
  // at the highest, 0.75: round(111.25) = 111.
  const double low = 1050.0 * std::numbers::pi;
  // Row 6, column 3 is the first cell of the closed left eye. The grey 0x8A is 138 and the unlit
  // 0x1F is 31, which gives the 107 between them.
  EXPECT_EQ(dot_colour(low - 9000.0, low, 6, 3), to_rgba(0x4F4F4F));
  const double high = 350.0 * std::numbers::pi;
  EXPECT_EQ(dot_colour(high - 9000.0, high, 6, 3), to_rgba(0x6F6F6F));
  // The Z at 0.8: round(107 * 0.8 + 31) = 117.
  const double z = 2600.0 * 10.0 + 900.0;
  // With F = 900 the Z is at step 2, so its diagonal cell from row 2, column 13 now stands in row
  // 0.
  EXPECT_EQ(dot_colour(z - 9000.0, z, 0, 13), to_rgba(0x757575));
}

TEST_F(AboutViewTest, WindowHeightIsTheTextColumnWithItsMargins) {
  const Probe p20 = probe(text, 20.0f);
  const Probe p14 = probe(text, 14.0f);
  const double h = about_window_height(text);
  EXPECT_NEAR(h, 232.0 + p20.height + 4.0 + p14.height + 16.0 + p14.height + 32.0, 1e-4);
  // The bottom of the address line plus 32.
  DrawList list;
  // The same height by another route: the link is the last line, so both functions must agree on
  // where the column ends.
  EXPECT_NEAR(h, draw_about(list, text, 0.0, 0.0).y1 + 32.0, 1e-4);
  EXPECT_LT(h, 400.0);  // the panel reaches past the window's bottom
}

TEST_F(AboutViewTest, GoldenAsleepWithTheZ) {
  // Fixed times make the picture repeatable: 9000 ms after opening the face sleeps, and F = 900
  // shows the Z at its brightest.
  const double now = 2600.0 * 10.0 + 900.0;
  DrawList list;
  draw_about(list, text, now - 9000.0, now);
  // The window height follows the fonts and may be a fraction, so it is rounded to whole pixels
  // for the image.
  render_test::expect_golden(render_test::render_whole(list, 280, std::round(about_window_height(text)), 1.0),
                             "about-asleep");
}

TEST(MakerPageUrl, BareAddressesBecomeHttpsAndOnlyWebSchemesPass) {
  const struct {
    const char *address;
    std::optional<std::string> url;
  } cases[] = {
      {"brelvin.com", "https://brelvin.com"},
      {"brelvin.com:8080/x", "https://brelvin.com:8080/x"},
      {"brelvin.com/?to=ftp://x", "https://brelvin.com/?to=ftp://x"},
      {"https://brelvin.com/a", "https://brelvin.com/a"},
      {"HTTP://brelvin.com", "HTTP://brelvin.com"},
      {"file:///etc/passwd", std::nullopt},
      {"ftp://brelvin.com", std::nullopt},
      {"x-scheme-handler+a://b", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(maker_page_url(c.address), c.url) << c.address;
}

}  // namespace
