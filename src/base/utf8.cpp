/*
 * Decodes, checks, cleans, trims and cuts text held as UTF-8 bytes. The functions that work by
 * character walk the text through decode_utf8_at and move on by the length it gives, which is at
 * least 1, so they finish on ill-formed input too. Replacing and line splitting search the bytes
 * directly. Results of type string_view point into the caller's text, which must outlive them.
 */
#include "base/utf8.h"

#include <algorithm>

DecodedChar decode_utf8_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  int need = 0;
  // The range allowed for the next continuation byte. Only the second byte of a character can have
  // a narrower one, so the loop widens it again after each byte.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t code = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, code = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, code = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // A stray continuation byte, C0, C1 or F5 and above begins no character: it is taken alone as
    // one invalid byte.
    return {};
  }
  std::size_t n = 1;
  for (int k = 0; k < need; ++k, ++n) {
    if (i + n >= s.size()) return {U'\uFFFD', n, false};
    const auto c = static_cast<unsigned char>(s[i + n]);
    // The offending byte is not counted, so it is decoded afresh: E2 41 gives one invalid sequence
    // of length 1, then "A".
    if (c < lo || c > hi) return {U'\uFFFD', n, false};
    // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code = (code << 6) | (c & 0x3F);
    lo = 0x80, hi = 0xBF;
  }
  return {code, n, true};
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const DecodedChar c = decode_utf8_at(s, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

std::string with_replacements(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const DecodedChar c = decode_utf8_at(s, i);
    if (c.valid) {
      out.append(s.substr(i, c.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += c.length;
  }
  return out;
}

std::string without_bidi_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const DecodedChar c = decode_utf8_at(s, i);
    const bool bidi_control = c.valid && ((c.code >= 0x202A && c.code <= 0x202E) || (c.code >= 0x2066 && c.code <= 0x2069));
    if (!bidi_control) out.append(s.substr(i, c.length));
    i += c.length;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  // Without any character to keep, begin stays at the size and end at 0, which gives the empty
  // view. For " a b " they become 1 and 4, leaving "a b".
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedChar c = decode_utf8_at(s, i);
    if (!is_white_space(c.code)) {
      begin = std::min(begin, i);
      end = i + c.length;
    }
    i += c.length;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  // The search resumes behind the match in the old text, so replacements are not searched again:
  // "aaa" with "aa" to "a" gives "aa". An empty `from` would never advance.
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    // A CR at the end of a last line without LF stays.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

size_t char_count(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i += decode_utf8_at(s, i).length) ++count;
  return count;
}

std::string_view first_chars(std::string_view s, size_t count) {
  size_t i = 0;
  // Steps over whole characters, so the cut never splits one.
  for (; i < s.size() && count > 0; --count) i += decode_utf8_at(s, i).length;
  return s.substr(0, i);
}
