/*
 * Reduces HTML to short plain text. The page is first cut to its main part and then copied without
 * its tags; the end of a tag may add a line break or a bullet, or switch the skipping of page
 * furniture through a flag that the copying loop reads. Entities are decoded only after that, so
 * that a decoded "<" is never taken for the start of a tag. The result is then split into tidy
 * lines, joined again and cut to length.
 */
#include "update/release_notes.h"

#include "base/utf8.h"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace {

constexpr size_t kMostCharacters = 900;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

size_t find_ignoring_case(std::string_view text, std::string_view pattern) {
  const auto hit = std::search(text.begin(), text.end(), pattern.begin(), pattern.end(),
                               [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
  return hit == text.end() ? std::string_view::npos : static_cast<size_t>(hit - text.begin());
}

// The page's main content starts at <main>, else <article>, else <body>.
std::string_view content(std::string_view html) {
  // The order is one of preference, not of position: in a page where `body` opens before `main`,
  // the text from `main` on is taken. The cut keeps the "<", so the tag itself is later dropped as
  // markup.
  for (const std::string_view tag : {"<main", "<article", "<body"}) {
    const size_t at = find_ignoring_case(html, tag);
    if (at != std::string_view::npos) return html.substr(at);
  }
  return html;
}

// After any leading slashes, the first run of characters that are not white
// space, lower-cased. Only ASCII letters are folded: no other character folds
// into a letter of the names looked for.
std::string tag_name(std::string_view tag) {
  while (tag.starts_with('/')) tag.remove_prefix(1);
  std::string name;
  // Steps by whole characters, so that white space beyond ASCII ends the name too: "/H2 id" has
  // become "H2 id" here and gives "h2".
  for (size_t i = 0; i < tag.size();) {
    const DecodedChar c = decode_utf8_at(tag, i);
    if (is_white_space(c.code)) {
      if (!name.empty()) break;
    } else {
      for (size_t k = i; k < i + c.length; ++k) name += ascii_lower(tag[k]);
    }
    i += c.length;
  }
  return name;
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void end_tag(std::string_view tag, std::string& out, bool& skipping) {
  const bool closing = tag.starts_with('/');
  const std::string name = tag_name(tag);
  if (name == "li") {
    if (!closing) out += "\n\u2022 ";
  } else if (one_of(name, {"h1", "h2", "h3", "h4", "ul", "ol", "br", "div", "section", "p"})) {
    // Opening and closing tags both break the line; the empty lines this makes are dropped by
    // release_note_lines.
    out += '\n';
  } else if (one_of(name, {"nav", "head", "style", "script", "footer", "header"})) {
    skipping = !closing;
  }
}

std::string without_markup(std::string_view html) {
  std::string out, tag;
  bool inside = false, skipping = false;
  for (const char c : html) {
    if (!inside) {
      if (c == '<') {
        tag.clear();
        inside = true;
      } else if (!skipping) {
        out += c;
      }
    } else if (c == '>') {
      end_tag(tag, out, skipping);
      inside = false;
    } else {
      // Collected even while skipping, since only a closing tag can end the skipping. A tag that
      // never gets its ">" is dropped.
      tag += c;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> release_note_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start <= text.size();) {
    size_t stop = text.find('\n', start);
    if (stop == std::string_view::npos) stop = text.size();
    std::string line;
    const std::string_view source = text.substr(start, stop - start);
    for (size_t i = 0; i < source.size();) {
      const size_t word = source.find_first_not_of(" \t\r", i);
      if (word == std::string_view::npos) break;
      // For the last word find_first_of gives npos, which min turns into the end of the line.
      const size_t end = std::min(source.find_first_of(" \t\r", word), source.size());
      if (!line.empty()) line += ' ';
      line.append(source.substr(word, end - word));
      i = end;
    }
    if (!line.empty() && line != "\u2022") lines.push_back(std::move(line));
    start = stop + 1;
  }
  return lines;
}

std::string release_notes_text(std::string_view html) {
  std::string text = without_markup(content(html));
  constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kEntities{{
      {"&nbsp;", "\u00A0"},
      {"&amp;", "&"},
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&#39;", "\u2019"},
      {"&quot;", "\""},
      {"&rsquo;", "\u2019"},
  }};
  for (const auto& [entity, character] : kEntities) text = replace_all(text, entity, character);
  std::string joined;
  for (const std::string& line : release_note_lines(text)) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  // The ellipsis comes on top of the limit, so a cut text has 901 characters.
  if (char_count(joined) <= kMostCharacters) return joined;
  return std::string(first_chars(joined, kMostCharacters)) + "\u2026";
}
