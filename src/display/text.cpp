/*
 * Shapes UTF-8 text into lines of positioned glyph runs and turns glyph ids into outlines.
 * build_font_collection makes a context holding the built-in face and the installed families;
 * layout_text then shapes through it and caches each result, and draw_text pushes the runs of such
 * a layout onto a draw list. While shaping, a line is cut wherever the face changes, and faces are
 * loaded when a character first needs them. A context has no lock, so two threads must not use one
 * at the same time. Outlines take a separate path: glyph_outline serves all threads from one cache
 * behind a mutex, and knows a font only by its FontData.
 */
#include "display/text.h"

#include "base/panic.h"
#include "base/utf8.h"

#include <fontconfig/fontconfig.h>
#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "saturate.hpp"

// Made at build time from assets/UncutSans-Regular.otf.
extern const unsigned char embedded_face[];
extern const std::size_t embedded_face_size;

namespace {

using Bytes = std::vector<uint8_t>;

// The families tried in order for every character before fontconfig's own
// fallback; only installed ones take part.
constexpr std::array<const char *, 3> kFontStack{"Uncut Sans", "Hiragino Sans", "Segoe UI Symbol"};

// Value 1 switches the feature on, over the whole of the buffer.
constexpr hb_feature_t feature(hb_tag_t tag) {
  return {tag, 1, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END};
}
// tnum last, so that proportional layouts pass the first three only.
constexpr std::array<hb_feature_t, 4> kFeatures{
    feature(HB_TAG('s', 's', '0', '2')), feature(HB_TAG('s', 's', '0', '5')),
    feature(HB_TAG('s', 's', '0', '6')), feature(HB_TAG('t', 'n', 'u', 'm'))};


// Blob ids are never reused in a process, so a glyph cache keyed by them can
// never mistake new bytes for old ones.
uint64_t next_blob_id() {
  // Relaxed order is enough: callers need distinct numbers, and no other data is published through
  // the counter.
  static std::atomic<uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

struct HbFontDeleter {
  void operator()(hb_font_t *font) const { hb_font_destroy(font); }
};
using HbFont = std::unique_ptr<hb_font_t, HbFontDeleter>;

// A HarfBuzz font in design units over font.bytes, which the caller keeps
// alive as long as the font; null when the bytes hold no such face.
HbFont open_hb_font(const FontData &font) {
  // HarfBuzz takes the length as an unsigned int, so a larger file would be cut short by the cast
  // below.
  if (!font.bytes || font.bytes->empty() || font.bytes->size() > UINT_MAX) return nullptr;
  // The blob refers to the bytes without copying them and has no destroy callback, which is why
  // the caller has to keep them alive.
  hb_blob_t *blob = hb_blob_create_or_fail(reinterpret_cast<const char *>(font.bytes->data()),
                                           static_cast<unsigned int>(font.bytes->size()),
                                           HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  if (!blob) return nullptr;
  // The face takes its own reference to the blob, so ours can go at once. Bytes that are no font
  // give an empty face rather than null, hence the counts tested next.
  hb_face_t *face = hb_face_create(blob, font.face_index);
  hb_blob_destroy(blob);
  const bool usable = hb_face_get_glyph_count(face) > 0 && hb_face_get_upem(face) > 0;
  HbFont hb(usable ? hb_font_create(face) : nullptr);
  // A font holds a reference to its face, so this only drops the local one; without a font it
  // frees the face.
  hb_face_destroy(face);
  return hb;
}

// ---------------------------------------------------------------------------
// Fonts of one context

struct Face {
  FontData data;  // declared first: outlives the HarfBuzz objects over its bytes
  HbFont font;
  // Design units per em. Metrics and positions are divided by it to get ems.
  double upem = 1000.0;
  // Em units; the descent is positive below the baseline.
  double ascent = 0.0;
  double descent = 0.0;
  double line_gap = 0.0;
};

// Every call takes a fresh blob id, so the same file opened twice counts as two fonts in the glyph
// cache.
std::unique_ptr<Face> open_face(std::shared_ptr<const Bytes> bytes, uint32_t face_index) {
  FontData data{std::move(bytes), next_blob_id(), face_index};
  HbFont font = open_hb_font(data);
  if (!font) return nullptr;
  const double upem = hb_face_get_upem(hb_font_get_face(font.get()));
  hb_font_extents_t extents{};
  hb_font_get_h_extents(font.get(), &extents);
  // Moving data after the font was opened over it is fine: the shared pointer changes hands but
  // the bytes stay where they are. HarfBuzz gives the descender as negative, so -250 at 1000 units
  // per em becomes a descent of 0.25.
  return std::make_unique<Face>(Face{std::move(data), std::move(font), upem, extents.ascender / upem,
                                     -extents.descender / upem, extents.line_gap / upem});
}

// Opened at the end so that tellg gives the size. An empty file, a failed tellg (-1) and a short
// read all return null.
std::shared_ptr<const Bytes> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return nullptr;
  const std::streamoff size = in.tellg();
  if (size <= 0) return nullptr;
  auto bytes = std::make_shared<Bytes>(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char *>(bytes->data()), size)) return nullptr;
  return bytes;
}

std::string family_name(const Face &face) {
  hb_face_t *hb_face = hb_font_get_face(face.font.get());
  // The typographic family comes first because the plain family name may have a style folded into
  // it, which would not match the name in kFontStack.
  for (const hb_ot_name_id_t id : {HB_OT_NAME_ID_TYPOGRAPHIC_FAMILY, HB_OT_NAME_ID_FONT_FAMILY}) {
    // With no buffer the call only reports the length, without the terminating zero. The second
    // call needs room for that zero and sets length to what it wrote, so the resize trims it off
    // again.
    unsigned int length = hb_ot_name_get_utf8(hb_face, id, HB_LANGUAGE_INVALID, nullptr, nullptr);
    if (length == 0) continue;
    std::string name(length + 1, '\0');
    ++length;
    hb_ot_name_get_utf8(hb_face, id, HB_LANGUAGE_INVALID, &length, name.data());
    name.resize(length);
    return name;
  }
  return {};
}

// Asks the face's own character map for a single character; glyph 0 is not consulted, only whether
// a mapping exists.
bool covers(const Face &face, char32_t c) {
  hb_codepoint_t glyph = 0;
  return hb_font_get_nominal_glyph(face.font.get(), c, &glyph) != 0;
}

// A face in a system font file; fontconfig's index holds the named instance
// above bit 16, which the face index leaves out.
struct Source {
  std::string file;
  uint32_t face_index = 0;

  // Gives Source the ordering that std::map needs for its key.
  auto operator<=>(const Source &) const = default;
};

// The file name belongs to the pattern, so it is copied into the Source, which may outlive the
// pattern. A missing index counts as face 0; an index of 0x20001 gives face 1.
std::optional<Source> pattern_source(FcPattern *pattern) {
  FcChar8 *file = nullptr;
  if (FcPatternGetString(pattern, FC_FILE, 0, &file) != FcResultMatch) return std::nullopt;
  int index = 0;
  FcPatternGetInteger(pattern, FC_INDEX, 0, &index);
  return Source{reinterpret_cast<const char *>(file), static_cast<uint32_t>(index) & 0xFFFFu};
}

// The regular upright face of a system family, only when fontconfig has that
// very family: its match for any other name would be a substitute.
std::optional<Source> installed_family(FcConfig *config, const char *family) {
  FcPattern *pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8 *>(family));
  FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  // Both substitutions have to run before FcFontMatch: they apply the user's configuration and
  // fill in the properties the pattern leaves open.
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern *match = FcFontMatch(config, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return std::nullopt;
  std::optional<Source> found;
  FcChar8 *name = nullptr;
  // FcFontMatch returns the nearest font whatever was asked for, so the name decides. All names
  // are tried because a font can list its family in several languages.
  for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &name) == FcResultMatch; ++i) {
    if (FcStrCmpIgnoreCase(name, reinterpret_cast<const FcChar8 *>(family)) == 0) {
      found = pattern_source(match);
      break;
    }
  }
  // Only now, since name and the file string read by pattern_source point into the match.
  FcPatternDestroy(match);
  return found;
}

// Every system font that adds coverage, best first for a regular upright
// face of the stack.
FcFontSet *sort_fallback(FcConfig *config) {
  // Families are added in stack order, and fontconfig prefers earlier ones.
  FcPattern *pattern = FcPatternCreate();
  for (const char *family : kFontStack) {
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8 *>(family));
  }
  FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  // FcTrue trims fonts that add no character to those before them. The set belongs to the caller;
  // FontContext frees it.
  FcFontSet *set = FcFontSort(config, pattern, FcTrue, nullptr, &result);
  FcPatternDestroy(pattern);
  return set;
}

}  // namespace

// One entry of the font stack; face_for uses source only when face is null.
struct StackFamily {
  const Face *face = nullptr;  // registered from memory; otherwise `source` is installed
  Source source;
};

// Owns every face that shaping uses. The plain Face pointers in primary, stack and face_by_char
// point at objects held by registered and sources; growing those containers moves the unique_ptrs,
// not the faces, so the pointers stay good until the context goes.
struct FontContext {
  FcConfig *config = nullptr;
  std::vector<std::pair<std::string, std::unique_ptr<Face>>> registered;  // by family name
  const Face *primary = nullptr;  // shapes what no face covers, as its missing glyph
  std::vector<StackFamily> stack;
  std::map<Source, std::unique_ptr<Face>> sources;  // null: unreadable
  FcFontSet *fallback = nullptr;
  // Kept apart from fallback so that a sort that returned null is not tried again for each
  // character.
  bool fallback_sorted = false;
  // Remembers the choice for each character, including the primary face for characters nothing
  // covers.
  std::unordered_map<char32_t, const Face *> face_by_char;

  ~FontContext() {
    if (fallback) FcFontSetDestroy(fallback);
    if (config) FcConfigDestroy(config);
  }
};

// A single HarfBuzz buffer that shape_line clears and fills again for each run, which saves an
// allocation per run.
struct LayoutContext {
  hb_buffer_t *buffer = nullptr;

  ~LayoutContext() { hb_buffer_destroy(buffer); }
};

// Deletes where FontContext is a complete type, so that its destructor runs.
void FontContextDeleter::operator()(FontContext *fonts) const { delete fonts; }
void LayoutContextDeleter::operator()(LayoutContext *builder) const { delete builder; }

namespace {

const Face *load_source(FontContext &fonts, const Source &source) {
  auto it = fonts.sources.find(source);
  if (it == fonts.sources.end()) {
    // A file that cannot be read or opened is stored as null, so it costs one attempt and not one
    // per character.
    std::unique_ptr<Face> face;
    if (auto bytes = read_file(source.file)) face = open_face(std::move(bytes), source.face_index);
    it = fonts.sources.emplace(source, std::move(face)).first;
  }
  return it->second.get();
}

const Face *fallback_face(FontContext &fonts, char32_t c) {
  // The sort looks at all system fonts, so it waits for the first character that the stack lacks.
  if (!fonts.fallback_sorted) {
    fonts.fallback = sort_fallback(fonts.config);
    fonts.fallback_sorted = true;
  }
  if (!fonts.fallback) return nullptr;
  for (int i = 0; i < fonts.fallback->nfont; ++i) {
    FcPattern *pattern = fonts.fallback->fonts[i];
    FcCharSet *charset = nullptr;
    // The character set comes from fontconfig's index, so fonts without the character are passed
    // over without opening their files.
    if (FcPatternGetCharSet(pattern, FC_CHARSET, 0, &charset) != FcResultMatch ||
        !FcCharSetHasChar(charset, c)) {
      continue;
    }
    const std::optional<Source> source = pattern_source(pattern);
    if (!source) continue;
    const Face *face = load_source(fonts, *source);
    // The index can disagree with the file or the file can fail to open; either way the search
    // goes on with the next font.
    if (face && covers(*face, c)) return face;
  }
  return nullptr;
}

// Tries the remembered choice, then the stack in order, then the system fonts, and last the
// primary face. build_font_collection sets primary, so the result is not null and shape_line can
// use it unchecked.
const Face *face_for(FontContext &fonts, char32_t c) {
  if (auto it = fonts.face_by_char.find(c); it != fonts.face_by_char.end()) return it->second;
  const Face *chosen = nullptr;
  for (const StackFamily &family : fonts.stack) {
    const Face *face = family.face ? family.face : load_source(fonts, family.source);
    if (face && covers(*face, c)) {
      chosen = face;
      break;
    }
  }
  if (!chosen) chosen = fallback_face(fonts, c);
  if (!chosen) chosen = fonts.primary;
  fonts.face_by_char.emplace(c, chosen);
  return chosen;
}

// ---------------------------------------------------------------------------
// Shaping

// The code point at i, moving i past it.
char32_t next_code_point(std::string_view s, std::size_t &i) {
  // Needs i inside the text; callers loop while i is below the size.
  const DecodedChar c = decode_utf8_at(s, i);
  i += c.length;
  return c.code;
}

// Line feed, vertical tab, form feed and carriage return, then next line, line separator and
// paragraph separator.
bool is_line_break(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Marks, joiners and variation selectors are shaped in their base's face, so
// that a cluster is never split between fonts.
bool joins_previous(char32_t c) {
  switch (hb_unicode_general_category(hb_unicode_funcs_get_default(), c)) {
    case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
    case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK:
      return true;
    default:
      // Zero-width non-joiner and joiner, then the two ranges of variation selectors.
      return c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) ||
             (c >= 0xE0100 && c <= 0xE01EF);
  }
}

// A stretch of neighbouring characters that share a face, shaped in one call so that kerning and
// ligatures work inside it. The end is exclusive.
struct Item {
  const Face *face = nullptr;
  std::size_t begin = 0;  // byte offsets in the line
  std::size_t end = 0;
};

struct ShapeParams {
  float size = 0.0f;
  double letter_spacing = 0.0;
  // Points at the start of kFeatures; feature_count says how much of it applies.
  const hb_feature_t *features = nullptr;
  unsigned int feature_count = 0;
};

// One line with its glyph y relative to the baseline; returns the pen's end.
double shape_line(FontContext &fonts, hb_buffer_t *buffer, std::string_view line,
                  const ShapeParams &params, LayoutLine &out) {
  // First the line is cut into items. A mark that opens the line has no base before it, so it gets
  // a face like any other character.
  std::vector<Item> items;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t begin = i;
    const char32_t c = next_code_point(line, i);
    const Face *face =
        !items.empty() && joins_previous(c) ? items.back().face : face_for(fonts, c);
    // Faces are compared by address, which works because a context loads each source once.
    if (!items.empty() && items.back().face == face) {
      items.back().end = i;
    } else {
      items.push_back({face, begin, i});
    }
  }

  double pen = 0.0;
  double above = 0.0;
  double below = 0.0;
  // The line gap is split evenly above and below. At size 10, an ascent of 0.9, a descent of 0.25
  // and a gap of 0.1 give 9.5 above and 3 below. The line grows to its tallest face, and one face
  // may set the top while another sets the bottom.
  const auto take_metrics = [&](const Face &face) {
    above = std::max(above, (face.ascent + face.line_gap / 2) * params.size);
    below = std::max(below, (face.descent + face.line_gap / 2) * params.size);
  };
  // An empty line has no items, so the primary face gives it a height and a blank line still takes
  // up space.
  if (items.empty()) take_metrics(*fonts.primary);
  for (const Item &item : items) {
    hb_buffer_clear_contents(buffer);
    // The whole line goes in as context for shaping across run edges.
    hb_buffer_add_utf8(buffer, line.data(), static_cast<int>(line.size()),
                       static_cast<unsigned int>(item.begin),
                       static_cast<int>(item.end - item.begin));
    // Clearing the buffer also forgot its direction and script. They are guessed from the text, so
    // this has to come after the text is added and before shaping.
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(item.face->font.get(), buffer, params.features, params.feature_count);
    unsigned int count = 0;
    const hb_glyph_info_t *infos = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t *positions = hb_buffer_get_glyph_positions(buffer, &count);
    // Font units to layout units: at size 20 with 1000 units per em, an advance of 500 moves the
    // pen by 10.
    const double scale = params.size / item.face->upem;
    // Copies the FontData, which shares the bytes, so a layout or a draw list does not depend on
    // the Face.
    LayoutRun run{item.face->data, params.size, {}};
    run.glyphs.reserve(count);
    for (unsigned int g = 0; g < count; ++g) {
      // After shaping, codepoint holds a glyph id. HarfBuzz's y points up and the layout's points
      // down, hence the minus.
      run.glyphs.push_back({infos[g].codepoint,
                            static_cast<float>(pen + positions[g].x_offset * scale),
                            static_cast<float>(-positions[g].y_offset * scale)});
      pen += positions[g].x_advance * scale;
      // Letter spacing follows every cluster, the last one included.
      if (g + 1 == count || infos[g + 1].cluster != infos[g].cluster) pen += params.letter_spacing;
    }
    take_metrics(*item.face);
    out.runs.push_back(std::move(run));
  }
  // Measured from the line's own top for now; shape_text adds the lines above it.
  out.baseline = static_cast<float>(above);
  out.height = static_cast<float>(above + below);
  return pen;
}

TextLayout shape_text(TextContext &ctx, std::string_view text, float size, float letter_spacing,
                      bool tabular) {
  // Three features leave out tnum, the last; tabular adds it.
  const ShapeParams params{size, letter_spacing, kFeatures.data(), tabular ? 4u : 3u};
  TextLayout layout;
  // Empty text has no line at all, whereas a lone line feed gives two empty ones.
  if (text.empty()) return layout;
  double top = 0.0;
  double width = 0.0;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.size();
    std::size_t next = std::string_view::npos;
    for (std::size_t i = start; i < text.size();) {
      const std::size_t at = i;
      const char32_t c = next_code_point(text, i);
      if (!is_line_break(c)) continue;
      // A carriage return with a line feed after it is one break. In "a\r\nb" the line ends at
      // byte 1 and the next starts at byte 3.
      if (c == 0x0D && i < text.size() && text[i] == '\n') ++i;
      end = at;
      next = i;
      break;
    }
    LayoutLine line;
    width = std::max(width, shape_line(*ctx.font_context, ctx.layout_context->buffer,
                                       text.substr(start, end - start), params, line));
    const double baseline = top + line.baseline;
    for (LayoutRun &run : line.runs) {
      for (Glyph &glyph : run.glyphs) glyph.y = static_cast<float>(glyph.y + baseline);
    }
    line.baseline = static_cast<float>(baseline);
    top += line.height;
    layout.lines.push_back(std::move(line));
    // A break ends its line: what follows it is a line even when empty.
    if (next == std::string_view::npos) break;
    // May equal the size of the text after a final break; substr then gives an empty line and the
    // loop ends on the next pass.
    start = next;
  }
  layout.width = static_cast<float>(width);
  return layout;
}

// ---------------------------------------------------------------------------
// Glyph outlines, shared by every rasterising thread

struct OutlineSink {
  Path path;
  double scale = 1.0;  // design units to ems

  // Outlines are kept in ems with y pointing down, so one outline serves every font size.
  Point point(float x, float y) const { return {x * scale, -y * scale}; }
};

// The void pointer in this and the next four callbacks is the OutlineSink that glyph_outline
// passes to HarfBuzz.
void sink_move_to(hb_draw_funcs_t *, void *data, hb_draw_state_t *, float x, float y, void *) {
  auto *sink = static_cast<OutlineSink *>(data);
  sink->path.push_back(MoveTo{sink->point(x, y)});
}

void sink_line_to(hb_draw_funcs_t *, void *data, hb_draw_state_t *, float x, float y, void *) {
  auto *sink = static_cast<OutlineSink *>(data);
  sink->path.push_back(LineTo{sink->point(x, y)});
}

void sink_quadratic_to(hb_draw_funcs_t *, void *data, hb_draw_state_t *, float cx, float cy,
                       float x, float y, void *) {
  auto *sink = static_cast<OutlineSink *>(data);
  sink->path.push_back(QuadTo{sink->point(cx, cy), sink->point(x, y)});
}

void sink_cubic_to(hb_draw_funcs_t *, void *data, hb_draw_state_t *, float c1x, float c1y,
                   float c2x, float c2y, float x, float y, void *) {
  auto *sink = static_cast<OutlineSink *>(data);
  sink->path.push_back(CurveTo{sink->point(c1x, c1y), sink->point(c2x, c2y), sink->point(x, y)});
}

void sink_close_path(hb_draw_funcs_t *, void *data, hb_draw_state_t *, void *) {
  static_cast<OutlineSink *>(data)->path.push_back(ClosePath{});
}

hb_draw_funcs_t *outline_funcs() {
  // Built once, on first use, and then made immutable so that every later call can share it.
  static hb_draw_funcs_t *const funcs = [] {
    hb_draw_funcs_t *f = hb_draw_funcs_create();
    hb_draw_funcs_set_move_to_func(f, sink_move_to, nullptr, nullptr);
    hb_draw_funcs_set_line_to_func(f, sink_line_to, nullptr, nullptr);
    // Without this callback HarfBuzz would turn quadratic curves into cubic ones; with it they
    // reach the path as they are.
    hb_draw_funcs_set_quadratic_to_func(f, sink_quadratic_to, nullptr, nullptr);
    hb_draw_funcs_set_cubic_to_func(f, sink_cubic_to, nullptr, nullptr);
    hb_draw_funcs_set_close_path_func(f, sink_close_path, nullptr, nullptr);
    hb_draw_funcs_make_immutable(f);
    return f;
  }();
  return funcs;
}

// The cache opens its own HarfBuzz font over the shared bytes, so drawing outlines does not touch
// the fonts a context shapes with.
struct CachedFont {
  FontData font;  // declared first: outlives the HarfBuzz font over its bytes
  HbFont hb;
  double upem = 1000.0;
  unsigned int glyph_count = 0;
  uint64_t last_use = 0;
  // By glyph id, filled as glyphs are first asked for.
  std::unordered_map<uint32_t, std::shared_ptr<const Path>> outlines;
};

struct GlyphCache {
  // Guards all the members that change; glyph_outline holds it for its whole run.
  std::mutex mutex;
  std::vector<std::unique_ptr<CachedFont>> fonts;
  // Counts requests and serves as a clock: the font with the smallest last_use has gone unused
  // longest.
  uint64_t uses = 0;
  const std::shared_ptr<const Path> empty = std::make_shared<const Path>();
};

// Never destroyed: rasterising threads may still draw during static destruction.
GlyphCache &glyph_cache() {
  static GlyphCache *const cache = new GlyphCache;
  return *cache;
}

// The caller must hold the mutex. The entry stays valid until a later call evicts it, so it must
// not be kept past the lock. Null means the bytes hold no usable face.
CachedFont *cached_font(GlyphCache &cache, const FontData &font) {
  for (const auto &entry : cache.fonts) {
    if (entry->font.blob_id == font.blob_id && entry->font.face_index == font.face_index) {
      return entry.get();
    }
  }
  // Fonts whose bytes only the cache still holds can never be asked for
  // again (their blob ids are gone with every other holder): let them go
  // before a new font joins, then keep the most recently used.
  std::erase_if(cache.fonts, [](const auto &entry) { return entry->font.bytes.use_count() == 1; });
  // One eviction makes room for the one font about to join, so the cache does not grow beyond
  // kGlyphCacheFonts.
  if (cache.fonts.size() >= kGlyphCacheFonts) {
    cache.fonts.erase(std::min_element(
        cache.fonts.begin(), cache.fonts.end(),
        [](const auto &a, const auto &b) { return a->last_use < b->last_use; }));
  }
  HbFont hb = open_hb_font(font);
  if (!hb) return nullptr;
  hb_face_t *face = hb_font_get_face(hb.get());
  auto entry = std::make_unique<CachedFont>();
  // Copies the FontData and with it a share of the bytes that hb was just opened over, so they
  // live as long as the entry.
  entry->font = font;
  entry->upem = hb_face_get_upem(face);
  entry->glyph_count = hb_face_get_glyph_count(face);
  entry->hb = std::move(hb);
  cache.fonts.push_back(std::move(entry));
  return cache.fonts.back().get();
}

}  // namespace

// Size and spacing are kept in whole hundredths. Sizes 12.341 and 12.349 both give 1234, so they
// share an entry and get the layout of whichever came first.
LayoutKey make_layout_key(std::string_view text, float size, float letter_spacing, bool tabular) {
  // The products are f32, as the arguments: a size of 42949670.4 or more
  // gives 4294967296 and saturates.
  return {std::string(text), sat::trunc<uint32_t>(size * 100.0f),
          sat::trunc<int32_t>(letter_spacing * 100.0f), static_cast<uint8_t>(tabular ? 1 : 0)};
}

std::size_t LayoutKeyHash::operator()(const LayoutKey &key) const {
  // Size fills the upper half and spacing is shifted by one to leave bit 0 to tabular. The cast
  // stops a negative spacing from spreading its sign over the size; where bits still meet, only
  // the hash suffers, since equality compares the fields.
  const uint64_t fields = (uint64_t{key.size} << 32) ^
                          (uint64_t{static_cast<uint32_t>(key.letter_spacing)} << 1) ^ key.tabular;
  const std::size_t h = std::hash<std::string_view>{}(key.text);
  return h ^ ((fields * 0x9E3779B97F4A7C15ull) + (h << 6) + (h >> 2));
}

TextContext build_font_collection() {
  std::unique_ptr<FontContext, FontContextDeleter> fonts(new FontContext);
  // A configuration of this context's own, which its destructor frees.
  fonts->config = FcInitLoadConfigAndFonts();
  if (!fonts->config) internal_error("the system font configuration cannot be read");

  // Each collection owns its copy of the built-in face under its own blob id.
  auto bytes = std::make_shared<const Bytes>(embedded_face, embedded_face + embedded_face_size);
  std::unique_ptr<Face> face = open_face(std::move(bytes), 0);
  if (!face) internal_error("the built-in face cannot be read");
  // Taken before the unique_ptr moves into registered; the face itself keeps its address.
  fonts->primary = face.get();
  // Read in a statement of its own: inside the emplace_back call the face might already have been
  // moved from.
  std::string family = family_name(*face);
  fonts->registered.emplace_back(std::move(family), std::move(face));

  // A registered face wins over an installed family of the same name. A family that is neither
  // gets no entry, so face_for spends no time on it.
  for (const char *family : kFontStack) {
    const auto registered =
        std::find_if(fonts->registered.begin(), fonts->registered.end(), [&](const auto &entry) {
          return FcStrCmpIgnoreCase(reinterpret_cast<const FcChar8 *>(entry.first.c_str()),
                                    reinterpret_cast<const FcChar8 *>(family)) == 0;
        });
    if (registered != fonts->registered.end()) {
      fonts->stack.push_back({registered->second.get(), {}});
    } else if (std::optional<Source> source = installed_family(fonts->config, family)) {
      fonts->stack.push_back({nullptr, std::move(*source)});
    }
  }

  std::unique_ptr<LayoutContext, LayoutContextDeleter> builder(new LayoutContext);
  builder->buffer = hb_buffer_create();
  return TextContext{std::move(fonts), std::move(builder), {}};
}

// The reference stays good while the map grows, but a later call for a new text may clear the
// cache and end it. Use it or copy it before then.
const TextLayout &layout_text(TextContext &ctx, std::string_view text, float size,
                              float letter_spacing, bool tabular) {
  LayoutKey key = make_layout_key(text, size, letter_spacing, tabular);
  if (auto it = ctx.layout_cache.find(key); it != ctx.layout_cache.end()) return it->second;
  // Emptying the whole cache now and then bounds it without bookkeeping per
  // entry; clear() keeps the buckets.
  if (ctx.layout_cache.size() > kLayoutCacheEntries) ctx.layout_cache.clear();
  // Shaped at the exact size given, not at the rounded one in the key.
  TextLayout layout = shape_text(ctx, text, size, letter_spacing, tabular);
  return ctx.layout_cache.emplace(std::move(key), std::move(layout)).first->second;
}

// y is the top of a line of "Ag" at this size, not of the text itself. Texts drawn at the same y
// therefore share a baseline even when one of them needs a taller fallback face.
const TextLayout &draw_text(TextContext &ctx, DrawList &list, const Transform2D &transform,
                            std::string_view text, double x, double y, float size,
                            float letter_spacing, bool tabular, Rgba colour) {
  // Read at once: the next layout_text may empty the cache.
  const TextLayout &probe = layout_text(ctx, "Ag", size, 0.0f, false);
  if (probe.lines.empty()) internal_error("the probe text \"Ag\" has no line");
  const double probe_baseline = probe.lines.front().baseline;

  const TextLayout &layout = layout_text(ctx, text, size, letter_spacing, tabular);
  if (layout.lines.empty()) return layout;
  // With a probe baseline of 9.5 and a text baseline of 11, dy is -1.5 and the text's first
  // baseline lands at y + 9.5.
  const double dy = probe_baseline - static_cast<double>(layout.lines.front().baseline);
  // The shift is applied first and the caller's transform after it, so x and y are in the caller's
  // untransformed units.
  const Transform2D run_transform = transform * translate(x, y + dy);
  for (const LayoutLine &line : layout.lines) {
    for (const LayoutRun &run : line.runs) {
      push_glyph_run(list, run.font, run_transform, colour, run.font_size, run.glyphs);
    }
  }
  // Bound by the same lifetime as the result of layout_text.
  return layout;
}

// Returns a path in ems, never null. Being shared, it stays valid for the caller after its font
// has left the cache.
std::shared_ptr<const Path> glyph_outline(const FontData &font, uint32_t glyph) {
  GlyphCache &cache = glyph_cache();
  std::lock_guard lock(cache.mutex);
  CachedFont *entry = cached_font(cache, font);
  // A font that cannot be opened and a glyph id beyond the font both draw as nothing.
  if (!entry || glyph >= entry->glyph_count) return cache.empty;
  // Stamped on hits as well as misses, so a font in steady use is not the one evicted.
  entry->last_use = ++cache.uses;
  if (auto it = entry->outlines.find(glyph); it != entry->outlines.end()) return it->second;
  OutlineSink sink{{}, 1.0 / entry->upem};
  hb_font_get_glyph_shape(entry->hb.get(), glyph, outline_funcs(), &sink);
  auto outline = std::make_shared<const Path>(std::move(sink.path));
  entry->outlines.emplace(glyph, outline);
  return outline;
}
