// The About window's picture: a small animated dot face above the product's
// name, its version and the maker's web address, as draw commands for a
// window 280 logical pixels wide. It keeps no state: the face's moment of its
// 14-second loop follows from the opening time and the current time alone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "display/draw.h"
#include "display/text.h"

inline constexpr double kAboutWidth = 280.0;
inline constexpr int32_t kAboutGrid = 16;  // dots a side

// One dot of the face grid, row 0 at the top, column 0 at the left.
struct AboutCell {
  int32_t row = 0;
  int32_t column = 0;

  bool operator==(const AboutCell &) const = default;
};

struct AboutDot {
  bool lit = false;
  uint32_t colour = 0;  // 0xRRGGBB
  double level = 0.0;   // 0..1

  bool operator==(const AboutDot &) const = default;
};

// Indexed by row * 16 + column.
using AboutFace = std::array<AboutDot, kAboutGrid * kAboutGrid>;

// The left eye's cells for a shape word: exactly "closed" or "open", and
// the round eye for any other word. The right eye is the same six columns
// further right.
std::vector<AboutCell> about_eye_cells(std::string_view shape);

// The face at now for a window opened at opened (both millis_since_start).
AboutFace about_face(double opened, double now);

// Appends the picture at now and returns the web address's rectangle, the
// area a click opens the maker's page from.
Rect draw_about(DrawList &list, TextContext &text, double opened, double now);

// The window's inner height: the column of texts under the face down to the
// address line's bottom, plus a bottom margin.
double about_window_height(TextContext &text);

// What the web address link opens: the address itself when it names an http
// or https page, https for a bare address; none for any other scheme, which
// the system's URL handler would hand to a program other than a browser.
std::optional<std::string> maker_page_url(std::string_view address);
