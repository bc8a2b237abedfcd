#include "update/release_notes.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "support/fuzz_support.h"

namespace {

std::string repeated(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ReleaseNotes, Text) {
  const struct {
    const char* what;
    std::string html, text;
  } cases[] = {
      {"a page's main content",
       "<html><head><title>Notes</title><style>h1{color:red}</style></head><body>"
       "<nav><a href=\"/\">Home</a> <a href=\"/buy\">Buy</a></nav>"
       "<h1>Version 1.3</h1>\n<ul>\n  <li>Faster</li>\n  <li>Fixes</li>\n</ul>"
       "<footer>(c) Brelvin</footer></body></html>",
       "Version 1.3\n\u2022 Faster\n\u2022 Fixes"},
      {"plain text keeps its lines", "  First   line \n\n\t second\tline\r\n\n  \nthird", "First line\nsecond line\nthird"},
      {"empty", "", ""},
      {"tag names in any case, attributes ignored", "a<P>b<p class=\"x\">c</P>d", "a\nb\nc\nd"},
      {"br/ is not br", "a<br/>b<br />c<BR>d", "ab\nc\nd"},
      {"a comment up to its first \">\"", "a<!-- x > y -->b", "a y -->b"},
      {"<main> first, wherever it is", "x<body>y<article>z<MAIN id=m>w", "w"},
      {"<article> before <body>", "x<body>y<article>z", "z"},
      {"<body> in any case", "x<Body class=\"b\">y", "y"},
      {"a longer tag name starting so counts too", "x<mainly>y", "y"},
      {"the whole text without them", "x<i>y</i>", "xy"},
      {"skipping is one flag", "<nav>a<header>b</header>c</nav>d<script>e</style>f", "cdf"},
      {"a closing tag of furniture that never opened", "a</footer>b", "ab"},
      {"an unclosed \"<\" drops the rest", "ab<c d", "ab"},
      {"block tags become line breaks",
       "<div>a</div><section>b</section><h2>c</h2><h3>d</h3><h4>e</h4><ol><li>f</li></ol><h5>g</h5>",
       "a\nb\nc\nd\ne\n\u2022 f\ng"},
      {"a list item's closing tag adds nothing", "<li>a</li>b<li>  c  d </li>", "\u2022 ab\n\u2022 c d"},
      {"list items without text vanish", "<ul><li></li><li> </li><li>x</li></ul>", "\u2022 x"},
      {"the name after leading slashes and blanks", "a< p>b<//p>c</ div>d<p\u00A0class=x>e", "a\nb\nc\nd\ne"},
      {"entities", "&lt;p&gt; &amp; &quot;q&quot; it&#39;s it&rsquo;s", "<p> & \"q\" it\u2019s it\u2019s"},
      {"an escaped escape ends up unescaped", "&amp;lt;", "<"},
      {"entities are decoded after the tags", "&lt;nav&gt;kept&lt;/nav&gt;", "<nav>kept</nav>"},
      {"a no-break space stays inside the line", "a&nbsp;b \u00A0 c", "a\u00A0b \u00A0 c"},
      {"other characters pass", "Caf\u00E9 \u266F \U0001F3B9", "Caf\u00E9 \u266F \U0001F3B9"},
  };
  for (const auto& c : cases) EXPECT_EQ(release_notes_text(c.html), c.text) << c.what;
}

TEST(ReleaseNotes, CutAfter900Characters) {
  const struct {
    std::string in, out;
  } cases[] = {
      {repeated("a", 900), repeated("a", 900)},
      {repeated("a", 901), repeated("a", 900) + "\u2026"},
      {repeated("\u00E9", 900), repeated("\u00E9", 900)},  // characters, not bytes
      {repeated("\u00E9", 901), repeated("\u00E9", 900) + "\u2026"},
      {repeated("\U0001F3B9", 1000), repeated("\U0001F3B9", 900) + "\u2026"},
      {repeated("<p>ab", 300), repeated("ab\n", 299) + "ab"},  // 899 with the line breaks
      {repeated("<p>ab", 301), repeated("ab\n", 300) + "\u2026"},  // the cut counts the line breaks
  };
  for (const auto& c : cases) EXPECT_EQ(release_notes_text(c.in), c.out) << c.in.size() << " bytes in";
}

TEST(ReleaseNotes, Lines) {
  const struct {
    std::string_view text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"\n\n", {}},
      {" a  b\t\tc \r", {"a b c"}},
      {"a\n\nb\n", {"a", "b"}},
      {"\u2022\n \u2022 \n\u2022 x\n\u2022\u2022", {"\u2022 x", "\u2022\u2022"}},
      {"\u00A0\na\u00A0 b\f", {"\u00A0", "a\u00A0 b\f"}},  // only spaces, tabs and carriage returns separate
  };
  for (const auto& c : cases) EXPECT_EQ(release_note_lines(c.text), c.lines) << c.text;
}

// ---------------------------------------------------------------------------
// Mutational fuzzing of the converter

using fuzz_support::kRuns;
using fuzz_support::Mutator;

const std::vector<std::string> kPages = {
    "<!DOCTYPE html><html><head><title>Notes</title><style>p{}</style><script>var a = 1 < 2;</script></head>"
    "<BODY><nav><ul><li>Home</li><li>Buy</li></ul></nav><main class=\"m\"><h1>Version 1.3</h1><!-- draft > old -->"
    "<p>It&#39;s faster &amp; smaller&nbsp;now.</p><ul><li>Faster</li><li>  Fixes\t&rsquo;n&rsquo; more </li></ul>"
    "<br/><br /><section>&amp;lt;tag&amp;gt;</section></main><footer>(c) Brelvin</footer></body></html>",
    "Plain notes\r\n\r\n  \u2022 one  \n\ttwo\u00A0words\n\u2022\n\U0001F3B9 \u00E9 &quot;quoted&quot;",
};

size_t characters(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += decode_utf8_at(text, i).length) ++n;
  return n;
}

std::string notes_fault(std::string_view text) {
  if (!valid_utf8(text)) return "not UTF-8";
  const size_t n = characters(text);
  if (n > 901 || (n == 901 && !text.ends_with("\u2026"))) return "longer than 900 characters and the ellipsis";
  if (text.find_first_of("\t\r") != std::string_view::npos) return "a tab or carriage return left";
  if (text.find("  ") != std::string_view::npos) return "blanks not collapsed";
  for (size_t start = 0; !text.empty() && start <= text.size();) {
    size_t stop = text.find('\n', start);
    if (stop == std::string_view::npos) stop = text.size();
    const std::string_view line = text.substr(start, stop - start);
    if (line.empty() || line == "\u2022") return "an empty line or a bullet without text";
    if (line.front() == ' ' || line.back() == ' ') return "a blank at a line's end";
    start = stop + 1;
  }
  return {};
}

TEST(UpdateFuzz, ReleaseNotes) {
  Mutator mutator(kPages);
  for (int run = 0; run < kRuns; ++run) {
    const std::string page = with_replacements(mutator.next());
    const std::string text = release_notes_text(page);
    const std::string fault = notes_fault(text);
    ASSERT_EQ(fault, "") << "run " << run << ": " << testing::PrintToString(page) << " gave " << testing::PrintToString(text);
  }
}

}  // namespace
