// Lenient UTF-8: every ill-formed sequence stands for one U+FFFD, spanning the
// longest prefix that could have begun a character (at least one byte), as
// Unicode recommends. Text from outside (messages, file names, logs) goes
// through these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct DecodedChar {
  char32_t code = U'\uFFFD';
  std::size_t length = 1;  // bytes taken
  bool valid = false;
};

// The character starting at s[i] (i < s.size()).
DecodedChar decode_utf8_at(std::string_view s, std::size_t i);

bool valid_utf8(std::string_view s);

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// s without Unicode white space at either end.
std::string_view trim_white_space(std::string_view s);

// text with every occurrence of `from` (not empty) replaced by `to`, left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// s with every ill-formed sequence replaced by U+FFFD.
std::string with_replacements(std::string_view s);

// s without the controls that reorder text around them: the embeddings,
// overrides and isolates U+202A to U+202E and U+2066 to U+2069. Text from
// outside shown beside the program's own words goes through this, so it
// cannot turn them around. Everything else, ill-formed bytes too, stays.
std::string without_bidi_controls(std::string_view s);

// Lines split at LF, a CR just before the LF dropped, no empty line after a
// final LF.
std::vector<std::string_view> split_lines(std::string_view text);

// Characters (code points; an ill-formed sequence counts as one).
std::size_t char_count(std::string_view s);

// The first `count` characters of s (all of a shorter s).
std::string_view first_chars(std::string_view s, std::size_t count);
