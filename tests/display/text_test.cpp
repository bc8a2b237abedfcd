/*
 * Tests text handling from the layout key, through cached layouts and drawn glyph runs, to glyph
 * outlines. make_layout_key turns float sizes into integers, layout_text looks up or builds a
 * layout in the cache inside a TextContext, and draw_text places that layout into a DrawList.
 * glyph_outline takes no context: its cache is shared between contexts, so the GlyphCache tests
 * watch it through font bytes and path pointers. Layouts come back as references into the
 * context's cache, which a later miss can empty, so tests that need one for longer copy it.
 */
#include "display/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Copies the glyph runs out of the list in draw order and skips other kinds of command, so tests
// can count and index runs alone.
std::vector<GlyphRun> glyph_runs(const DrawList &list) {
  std::vector<GlyphRun> runs;
  for (const DrawCommand &command : list) {
    if (const auto *run = std::get_if<GlyphRun>(&command)) runs.push_back(*run);
  }
  return runs;
}

// The y of a glyph's origin after its run's transform.
double device_y(const GlyphRun &run, const Glyph &glyph) {
  // Only the y row of the matrix matters here. With scale 2 and f = 7, a glyph at y = 12 lands at
  // 31.
  return run.transform.b * glyph.x + run.transform.d * glyph.y + run.transform.f;
}

// GoogleTest constructs a new fixture for each test, so every test starts with its own context and
// the cache sizes below count only that test's layouts.
class Text : public ::testing::Test {
 protected:
  TextContext ctx = build_font_collection();
};

TEST(LayoutKey, SizeIsHundredthsTruncatedAndSaturated) {
  // 14.004 gives 1400.4 and is cut to 1400, while 14.01 reaches 1401. Negative sizes and NaN
  // become 0. 3e7 still fits as 3,000,000,000, but 5e7 would need 5,000,000,000 and stops at
  // UINT32_MAX.
  const struct {
    float size;
    uint32_t key;
  } cases[] = {
      {14.0f, 1400},   {14.004f, 1400},   {14.01f, 1401},       {0.0f, 0},
      {-0.001f, 0},    {-3.0f, 0},        {kNaN, 0},            {3e7f, 3000000000u},
      {5e7f, UINT32_MAX}, {kInf, UINT32_MAX}, {-kInf, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(make_layout_key("x", c.size, 0.0f, false).size, c.key) << c.size;
  }
}

TEST(LayoutKey, LetterSpacingIsHundredthsTruncatedAndSaturated) {
  // Truncation goes toward zero on both sides: 0.49 and -0.49 hundredths both give 0, where
  // rounding down would turn the second into -1. The signed key saturates earlier than the size
  // does, so 3e7 already hits INT32_MAX.
  const struct {
    float spacing;
    int32_t key;
  } cases[] = {
      {-0.8f, -80},        {0.8f, 80},          {0.0049f, 0},        {-0.0049f, 0},
      {kNaN, 0},           {2e7f, 2000000000},  {3e7f, INT32_MAX},   {-3e7f, INT32_MIN},
      {kInf, INT32_MAX},   {-kInf, INT32_MIN},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(make_layout_key("x", 14.0f, c.spacing, false).letter_spacing, c.key) << c.spacing;
  }
  const LayoutKey key = make_layout_key("A\xE2\x99\xAD", 14.0f, 0.0f, true);
  EXPECT_EQ(key.text, "A\xE2\x99\xAD");
  EXPECT_EQ(key.tabular, 1);
  EXPECT_EQ(make_layout_key("A", 14.0f, 0.0f, false).tabular, 0);
}

TEST_F(Text, SizesTruncatingToOneHundredthShareALayout) {
  // Equal addresses show that the second call returned the stored entry and did not build an equal
  // layout beside it.
  const TextLayout *a = &layout_text(ctx, "Quaver", 14.0f, 0.0f, false);
  const TextLayout *b = &layout_text(ctx, "Quaver", 14.004f, 0.0f, false);
  EXPECT_EQ(a, b);
  EXPECT_EQ(ctx.layout_cache.size(), 1u);
  layout_text(ctx, "Quaver", 14.01f, 0.0f, false);
  EXPECT_EQ(ctx.layout_cache.size(), 2u);
}

TEST_F(Text, AMissAtMoreThan400EntriesEmptiesTheCache) {
  for (int i = 0; i < 400; ++i) layout_text(ctx, std::to_string(i), 14.0f, 0.0f, false);
  ASSERT_EQ(ctx.layout_cache.size(), 400u);
  // The check is for more than 400 entries, so this miss at exactly 400 still adds one and leaves
  // 401.
  layout_text(ctx, "400", 14.0f, 0.0f, false);
  EXPECT_EQ(ctx.layout_cache.size(), 401u);
  // A hit never empties it.
  layout_text(ctx, "0", 14.0f, 0.0f, false);
  EXPECT_EQ(ctx.layout_cache.size(), 401u);
  // This miss finds 401 entries. The cache has to be emptied before the new layout goes in,
  // otherwise the returned reference would point at a destroyed entry.
  const TextLayout &fresh = layout_text(ctx, "401", 14.0f, 0.0f, false);
  ASSERT_EQ(ctx.layout_cache.size(), 1u);
  EXPECT_EQ(&ctx.layout_cache.begin()->second, &fresh);
  EXPECT_EQ(ctx.layout_cache.begin()->first.text, "401");
}

TEST_F(Text, TabularAndProportionalFiguresAreTwoEntries) {
  const TextLayout proportional = layout_text(ctx, "1111", 20.0f, 0.0f, false);
  const TextLayout tabular = layout_text(ctx, "1111", 20.0f, 0.0f, true);
  EXPECT_EQ(ctx.layout_cache.size(), 2u);
  EXPECT_NE(proportional.width, tabular.width);
  // Different glyph ids show that tabular figures are separate shapes in the font, not the
  // proportional ones spaced apart.
  EXPECT_NE(proportional.lines[0].runs[0].glyphs[0].id, tabular.lines[0].runs[0].glyphs[0].id);
  // Tabular figures share one advance.
  const std::vector<Glyph> &figures = tabular.lines[0].runs[0].glyphs;
  EXPECT_NEAR(layout_text(ctx, "1", 20.0f, 0.0f, true).width * 4, tabular.width, 1e-3);
  EXPECT_NEAR(figures[1].x - figures[0].x,
              layout_text(ctx, "0", 20.0f, 0.0f, true).width, 1e-3);
}

TEST_F(Text, LetterSpacingIsAddedAfterEveryCharacter) {
  const std::string text = "Chords";
  const TextLayout plain = layout_text(ctx, text, 16.0f, 0.0f, false);
  for (const float spacing : {-0.8f, 2.5f}) {
    const TextLayout &spaced = layout_text(ctx, text, 16.0f, spacing, false);
    // The last character gets its spacing too: six letters at 2.5 widen the text by 15, not 12.5.
    // Using size() as the character count works because the text is ASCII.
    EXPECT_NEAR(spaced.width - plain.width, spacing * text.size(), 1e-3) << spacing;
    const std::vector<Glyph> &glyphs = spaced.lines[0].runs[0].glyphs;
    ASSERT_EQ(glyphs.size(), text.size());
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
      // Glyph i moves by the spacing of the i characters before it, so glyph 0 stays put and glyph
      // 3 moves by 7.5 at a spacing of 2.5.
      EXPECT_NEAR(glyphs[i].x - plain.lines[0].runs[0].glyphs[i].x, spacing * i, 1e-3);
    }
  }
}

TEST_F(Text, TheProbeIsOneEntryPerSize) {
  DrawList list;
  const std::vector<std::string> texts = {"I", "ii", "V7", "Video", "0:07"};
  for (const std::string &text : texts) draw_text(ctx, list, {}, text, 0, 0, 14.0f, 0.0f, false, {});
  // Five texts plus one probe layout make six entries. Drawing them again at another position adds
  // none, since position is not part of the key.
  EXPECT_EQ(ctx.layout_cache.size(), texts.size() + 1);
  for (const std::string &text : texts) draw_text(ctx, list, {}, text, 5, 9, 14.0f, 0.0f, false, {});
  EXPECT_EQ(ctx.layout_cache.size(), texts.size() + 1);
  // Tabular figures and letter spacing in the text leave the probe as it is.
  draw_text(ctx, list, {}, "0:07", 0, 0, 14.0f, -0.8f, true, {});
  EXPECT_EQ(ctx.layout_cache.size(), texts.size() + 2);
  draw_text(ctx, list, {}, "I", 0, 0, 20.0f, 0.0f, false, {});
  // A new size needs both its own text entry and its own probe, which takes the count from seven
  // to nine.
  EXPECT_EQ(ctx.layout_cache.size(), texts.size() + 4);
}

TEST_F(Text, SignsTheBuiltInFaceLacksComeFromAFallbackFace) {
  const uint64_t built_in = layout_text(ctx, "E", 20.0f, 0.0f, false).lines[0].runs[0].font.blob_id;
  for (const char *sign : {"\xE2\x99\xAD", "\xE2\x99\xAF"}) {  // U+266D flat, U+266F sharp
    const TextLayout &layout = layout_text(ctx, std::string("E") + sign, 20.0f, 0.0f, false);
    ASSERT_EQ(layout.lines.size(), 1u);
    const std::vector<LayoutRun> &runs = layout.lines[0].runs;
    ASSERT_EQ(runs.size(), 2u) << sign;
    EXPECT_EQ(runs[0].font.blob_id, built_in);
    EXPECT_NE(runs[1].font.blob_id, built_in);
    ASSERT_EQ(runs[1].glyphs.size(), 1u);
    EXPECT_NE(runs[1].glyphs[0].id, 0u) << "the missing glyph";
    EXPECT_FALSE(glyph_outline(runs[1].font, runs[1].glyphs[0].id)->empty());
    // The sign follows the letter.
    EXPECT_GT(runs[1].glyphs[0].x, runs[0].glyphs[0].x);
  }
}

TEST_F(Text, FacesWithDifferentAscentsShareTheProbeBaseline) {
  const float size = 24.0f;
  const double b_ag = layout_text(ctx, "Ag", size, 0.0f, false).lines[0].baseline;
  const double b_flat = layout_text(ctx, "\xE2\x99\xAD", size, 0.0f, false).lines[0].baseline;
  // Without a real difference between the two baselines, the loop below would pass even if each
  // text were placed by its own baseline.
  ASSERT_GT(std::abs(b_ag - b_flat), 0.1) << "the fallback face should have another ascent";

  const Transform2D transform{2, 0, 0, 2, 5, 7};
  const Rgba colour{0.2f, 0.4f, 0.6f, 0.5f};
  const double x = 3.0;
  const double y = 10.0;
  for (const char *text : {"Ag", "\xE2\x99\xAD", "x"}) {
    DrawList list;
    draw_text(ctx, list, transform, text, x, y, size, 0.0f, false, colour);
    const std::vector<GlyphRun> runs = glyph_runs(list);
    ASSERT_EQ(runs.size(), 1u) << text;
    const GlyphRun &run = runs[0];
    // Text y is the top of the line, and the baseline of "Ag" is added before the transform: 2 *
    // (10 + b_ag) + 7. The flat sign must land there as well, although its own layout has another
    // baseline.
    EXPECT_NEAR(device_y(run, run.glyphs[0]), 2 * (y + b_ag) + 7, 1e-4) << text;
    EXPECT_DOUBLE_EQ(run.transform.e, 2 * x + 5);
    EXPECT_EQ(run.transform.a, 2);
    EXPECT_EQ(run.transform.b, 0);
    EXPECT_EQ(run.transform.c, 0);
    EXPECT_EQ(run.transform.d, 2);
    EXPECT_EQ(run.colour, colour);
    EXPECT_EQ(run.font_size, size);
    EXPECT_EQ(run.outline_width, kGlyphOutlineWidth);
  }
}

TEST_F(Text, LineBreaksEndLines) {
  // A trailing break opens one more empty line, CR LF counts as one break, and empty text has no
  // line at all. The last case uses U+2028; its literal is split because "b" is a hex digit and
  // would otherwise extend the escape.
  const struct {
    const char *text;
    std::size_t lines;
  } cases[] = {
      {"", 0},         {"a", 1},          {"a\nb", 2},          {"a\r\nb", 2},
      {"a\rb", 2},     {"a\n", 2},        {"\n\n", 3},          {"a\xE2\x80\xA8" "b", 2},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(layout_text(ctx, c.text, 14.0f, 0.0f, false).lines.size(), c.lines) << c.text;
  }

  const TextLayout layout = layout_text(ctx, "ab\nb", 14.0f, 0.0f, false);
  ASSERT_EQ(layout.lines.size(), 2u);
  const LayoutLine &first = layout.lines[0];
  const LayoutLine &second = layout.lines[1];
  EXPECT_GT(first.height, 0.0f);
  EXPECT_NEAR(second.baseline - first.baseline, first.height, 1e-4);
  EXPECT_EQ(second.runs[0].glyphs[0].x, 0.0f);  // every line starts at x = 0
  // Glyph y already includes the baseline of its line, so it is measured from the top of the
  // layout.
  EXPECT_NEAR(second.runs[0].glyphs[0].y, second.baseline, 1e-4);
  // The layout is as wide as its widest line, here "ab".
  EXPECT_EQ(layout.width, layout_text(ctx, "ab", 14.0f, 0.0f, false).width);

  // Drawn, the second line keeps its distance from the first.
  DrawList list;
  draw_text(ctx, list, {}, "ab\nb", 0, 0, 14.0f, 0.0f, false, {});
  const std::vector<GlyphRun> runs = glyph_runs(list);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NEAR(runs[1].glyphs[0].y - runs[0].glyphs[0].y, second.baseline - first.baseline, 1e-4);
}

TEST_F(Text, AnEmptyTextDrawsNothing) {
  DrawList list;
  const TextLayout &layout = draw_text(ctx, list, {}, "", 0, 0, 14.0f, 0.0f, false, {});
  EXPECT_TRUE(layout.lines.empty());
  EXPECT_EQ(layout.width, 0.0f);
  EXPECT_TRUE(list.empty());
}

TEST_F(Text, GlyphOutlinesAreInEmsWithYDown) {
  const LayoutRun run = layout_text(ctx, "A", 20.0f, 0.0f, false).lines[0].runs[0];
  const std::shared_ptr<const Path> outline = glyph_outline(run.font, run.glyphs[0].id);
  ASSERT_FALSE(outline->empty());
  EXPECT_TRUE(std::holds_alternative<MoveTo>(outline->front()));
  EXPECT_TRUE(std::holds_alternative<ClosePath>(outline->back()));
  // With y down, the highest point has the smallest y. Both start values fail the checks below, so
  // an outline without any LineTo cannot pass.
  double top = 0.0;
  double bottom = -1.0;
  for (const PathElement &element : *outline) {
    if (const auto *line = std::get_if<LineTo>(&element)) {
      top = std::min(top, line->p.y);
      bottom = std::max(bottom, line->p.y);
    }
  }
  // A capital stands on the baseline and reaches about 0.7 em up.
  EXPECT_NEAR(bottom, 0.0, 0.02);
  EXPECT_LT(top, -0.5);
  EXPECT_GT(top, -1.0);
  EXPECT_EQ(glyph_outline(run.font, run.glyphs[0].id), outline) << "cached";

  // An unknown glyph id, bytes that are no font and a default FontData each give an empty path,
  // not a null pointer, so callers can dereference the result.
  EXPECT_TRUE(glyph_outline(run.font, 1000000)->empty());
  const FontData garbage{std::make_shared<const std::vector<uint8_t>>(100, uint8_t{7}), 1u << 30, 0};
  EXPECT_TRUE(glyph_outline(garbage, 1)->empty());
  EXPECT_TRUE(glyph_outline(FontData{}, 1)->empty());
}

TEST(GlyphCache, LetsGoOfFontBytesNobodyElseHolds) {
  // A weak pointer watches the bytes without keeping them alive.
  std::weak_ptr<const std::vector<uint8_t>> old_bytes;
  DrawList old_list;
  {
    TextContext ctx = build_font_collection();
    draw_text(ctx, old_list, {}, "A", 0, 0, 20.0f, 0.0f, false, {});
    const GlyphRun &run = std::get<GlyphRun>(old_list.back());
    old_bytes = run.font.bytes;
    ASSERT_FALSE(glyph_outline(run.font, run.glyphs[0].id)->empty());
  }
  // The glyph cache drops unused fonts when a font new to it comes in, so this builds another
  // collection and asks for one outline.
  const auto outline_new_font = [] {
    TextContext ctx = build_font_collection();
    const LayoutRun &run = layout_text(ctx, "A", 20.0f, 0.0f, false).lines[0].runs[0];
    glyph_outline(run.font, run.glyphs[0].id);
  };
  // A glyph run still refers to the bytes: they stay.
  outline_new_font();
  EXPECT_FALSE(old_bytes.expired());
  old_list.clear();
  EXPECT_FALSE(old_bytes.expired()) << "held by the glyph cache alone";
  // Releasing the last run did not free the bytes; the next new font does.
  outline_new_font();
  EXPECT_TRUE(old_bytes.expired());
}

TEST(GlyphCache, KeepsAtMostItsLimitOfFonts) {
  TextContext first = build_font_collection();
  const LayoutRun run = layout_text(first, "A", 20.0f, 0.0f, false).lines[0].runs[0];
  const uint32_t id = run.glyphs[0].id;
  const std::shared_ptr<const Path> before = glyph_outline(run.font, id);
  // Keeping these contexts alive means their fonts stay in use, so only the limit can push the
  // first font out.
  std::vector<TextContext> others;
  for (std::size_t i = 0; i < kGlyphCacheFonts; ++i) {
    others.push_back(build_font_collection());
    const LayoutRun &other = layout_text(others.back(), "A", 20.0f, 0.0f, false).lines[0].runs[0];
    glyph_outline(other.font, other.glyphs[0].id);
  }
  // The least recently used font went and comes back as a new entry.
  const std::shared_ptr<const Path> after = glyph_outline(run.font, id);
  // Because before still holds the old path, a rebuilt one cannot reuse its address, which makes
  // the pointer comparison meaningful.
  EXPECT_NE(after.get(), before.get());
  EXPECT_EQ(*after, *before);
}

TEST(GlyphCache, ServesManyThreadsAtOnce) {
  TextContext ctx = build_font_collection();
  // The layout is built before the threads start, so they share only the finished layout and the
  // glyph cache, not the context.
  const TextLayout layout = layout_text(ctx, "Quaverly E\xE2\x99\xAD", 20.0f, 0.0f, false);
  std::vector<std::thread> threads;
  std::vector<std::size_t> elements(4, 0);
  for (std::size_t t = 0; t < elements.size(); ++t) {
    // t is captured by value because the loop goes on changing it. Each thread adds only to its
    // own element of a vector that no longer grows, so the counts need no lock.
    threads.emplace_back([&, t] {
      for (int pass = 0; pass < 20; ++pass) {
        for (const LayoutRun &run : layout.lines[0].runs) {
          for (const Glyph &glyph : run.glyphs) elements[t] += glyph_outline(run.font, glyph.id)->size();
        }
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_GT(elements[0], 0u);
  // All threads walk the same glyphs 20 times, so a differing total would mean that one of them
  // got a wrong or incomplete outline.
  for (const std::size_t count : elements) EXPECT_EQ(count, elements[0]);
}

}  // namespace
