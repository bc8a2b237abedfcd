#include "base/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, EachBrokenSequenceIsOneReplacement) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"B\xC3\xB8", "B\xC3\xB8"},                    // well formed
      {"a\x80" "b", "a" + r + "b"},                  // lone continuation
      {"\xC0\xAF", r + r},                           // overlong lead, then a continuation
      {"\xE0\x80\x80", r + r + r},                   // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},                   // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},           // above U+10FFFF
      {"\xE2\x99", r},                               // cut short at the end: one replacement
      {"\xE2\x99x", r + "x"},                        // cut short before an ASCII byte
      {"\xF0\x9F\x8E\xB9", "\xF0\x9F\x8E\xB9"},      // four bytes
  };
  for (const Case &c : cases) {
    EXPECT_EQ(with_replacements(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(valid_utf8(c.in), c.in == c.out);
  }
  EXPECT_EQ(decode_utf8_at("\xE2\x99\xAF", 0).code, U'\u266F');
  EXPECT_EQ(decode_utf8_at("\xE2\x99\xAF", 0).length, 3u);
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {" a b ", "a b"},
      {"\u00A0\u3000a\u2028", "a"},
      {"\u200Ba\u200B", "\u200Ba\u200B"},  // a zero-width space is no white space
      {"\xC2 a \xC2", "\xC2 a \xC2"},      // a broken sequence is not white space either
  };
  for (const auto &c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << testing::PrintToString(std::string(c.in));
}

// The nine controls are written out as their bytes, so that the table does
// not rest on the decoder it tests.
TEST(Utf8, DropsTheBidiControlsOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"exe.txt", "exe.txt"},
      {"\xE2\x80\xAEtxt.exe", "txt.exe"},  // U+202E
      {"a\xE2\x80\xAA" "b\xE2\x80\xAB" "c\xE2\x80\xAC" "d\xE2\x80\xAD" "e", "abcde"},  // U+202A to U+202D
      {"\xE2\x81\xA6" "a\xE2\x81\xA7" "b\xE2\x81\xA8" "c\xE2\x81\xA9", "abc"},  // U+2066 to U+2069
      // Their neighbours and the marks stay: U+2029, U+202F, U+2065, U+206A, U+200E, U+200F.
      {"\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\x8E\xE2\x80\x8F",
       "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\x8E\xE2\x80\x8F"},
      // Broken sequences stay as they are, even one cut short from a control.
      {"\xE2\x80\xAE\xFF\xE2\x80", "\xFF\xE2\x80"},
  };
  for (const auto &c : cases) EXPECT_EQ(without_bidi_controls(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
