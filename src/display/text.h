// Text layout and fonts: the system's fonts plus the built-in face, shaped
// with HarfBuzz over fontconfig; cached layouts; a layout's conversion into
// glyph-run commands; and the process-wide glyph outlines the rasteriser
// paints glyph runs with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "display/draw.h"

// Two keys are equal when all four fields are, the text byte for byte; sizes
// that truncate to the same hundredth share one layout.
struct LayoutKey {
  std::string text;            // UTF-8
  uint32_t size = 0;           // logical pixels * 100, truncated, saturated; NaN gives 0
  int32_t letter_spacing = 0;  // extra advance per character, logical pixels * 100, likewise
  uint8_t tabular = 0;         // 1: tabular figures

  bool operator==(const LayoutKey &) const = default;
};

LayoutKey make_layout_key(std::string_view text, float size, float letter_spacing, bool tabular);

struct LayoutKeyHash {
  std::size_t operator()(const LayoutKey &key) const;
};

// The glyphs of one font in one line, positioned in layout space (the line's
// baseline already added to y).
struct LayoutRun {
  FontData font;
  float font_size = 0.0f;
  std::vector<Glyph> glyphs;
};

struct LayoutLine {
  float height = 0.0f;
  float baseline = 0.0f;  // distance from the top of the layout
  std::vector<LayoutRun> runs;
};

// Lines end only at line breaks in the text (LF, CR, CR LF, VT, FF, NEL, LS,
// PS); every line starts at x = 0. An empty text has no line; a text that
// ends with a line break ends with an empty line.
struct TextLayout {
  float width = 0.0f;  // of the widest line, letter spacing after every cluster included
  std::vector<LayoutLine> lines;
};

// The font collection (system families through fontconfig, the built-in face
// from memory) and the faces loaded from it.
struct FontContext;
// The shaping buffer reused by every layout.
struct LayoutContext;

struct FontContextDeleter {
  void operator()(FontContext *fonts) const;
};
struct LayoutContextDeleter {
  void operator()(LayoutContext *builder) const;
};

// Used by one thread at a time.
struct TextContext {
  std::unique_ptr<FontContext, FontContextDeleter> font_context;
  std::unique_ptr<LayoutContext, LayoutContextDeleter> layout_context;
  std::unordered_map<LayoutKey, TextLayout, LayoutKeyHash> layout_cache;
};

// A miss that finds more entries than this empties the cache first.
inline constexpr std::size_t kLayoutCacheEntries = 400;

// The built-in face is copied into new shared bytes with a new blob id for
// every collection. A font configuration that cannot be read is an internal
// error and ends the process.
TextContext build_font_collection();

// The cached layout for the key of these arguments, shaped on a miss with the
// family list "Uncut Sans", "Hiragino Sans", "Segoe UI Symbol" (installed ones
// only, on an exact family match) and then fontconfig's fallback per
// character, with the features ss02, ss05, ss06 and, when tabular, tnum. The
// reference is valid until the next layout_text or draw_text on ctx.
const TextLayout &layout_text(TextContext &ctx, std::string_view text, float size,
                              float letter_spacing, bool tabular);

// Appends the text's glyph runs with (x, y) as its top-left in the space of
// `transform`, where the top is that of a line of "Ag" at the same size: the
// first baseline lands at y plus the probe's baseline whatever the text's
// fonts. An empty text appends nothing. Returns the text's layout, valid as
// layout_text's.
const TextLayout &draw_text(TextContext &ctx, DrawList &list, const Transform2D &transform,
                            std::string_view text, double x, double y, float size,
                            float letter_spacing, bool tabular, Rgba colour);

// The outline of one glyph with one em as 1.0, y down, the origin on the
// baseline; empty for a glyph the font does not have or bytes that are no
// font. Safe from any thread. Outlines are cached per (blob id, face index,
// glyph); the cache lets go of fonts whose bytes nobody else holds and keeps
// at most kGlyphCacheFonts fonts.
std::shared_ptr<const Path> glyph_outline(const FontData &font, uint32_t glyph);

inline constexpr std::size_t kGlyphCacheFonts = 16;
