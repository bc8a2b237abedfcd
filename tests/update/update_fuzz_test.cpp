// Mutational fuzzing of the feed reader and the release-notes converter on a
// fixed budget: a fixed seed, a fixed number of runs, so every run of the
// suite tries the same inputs. What matters is that nothing crashes or trips
// a sanitizer, and that the invariants the callers rely on hold.
#include "base/utf8.h"
#include "update/release_notes.h"
#include "update/update_feed.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Both tests share this budget, and each creates its own Mutator, so neither changes the inputs
// the other sees.
constexpr int kRuns = 20000;
constexpr size_t kLongest = 8192;
// The build the feed checks pretend to run. It sits just below the builds 8 and 9 in the first
// seed feed, so both of its Linux items count as newer before any mutation.
constexpr uint64_t kThisBuild = 7;

// The first seed is well formed but awkward: a version written as an attribute in one item and as
// an element with blanks and a plus sign in the other, an escaped ampersand in a URL, a length
// that is no number, and an enclosure for another system. The second is broken on purpose, with an
// enclosure that never closes before the next begins, and carries the largest 64-bit number as a
// version.
const std::vector<std::string> kFeeds = {
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><rss version=\"2.0\" xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
    "<channel><title>Quaverly</title>"
    "<item><title>1.3.0</title><sparkle:releaseNotesLink>https://brelvin.com/notes/1.3</sparkle:releaseNotesLink>"
    "<enclosure url=\"https://brelvin.com/q-1.3?a=1&amp;b=2\" sparkle:os=\"linux\" sparkle:version=\"9\""
    " sparkle:shortVersionString=\"1.3.0\" length=\"1024\" sparkle:edSignature=\"5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw==\"/>"
    "</item>"
    "<item><sparkle:version> +8 </sparkle:version><description><![CDATA[ <p>Fixes</p> ]]></description>"
    "<enclosure sparkle:os=\"windows\" url=\"w\"/><enclosure sparkle:os=\"linux\" url=\"l\" length=\"x\"/></item>"
    "</channel></rss>",
    "<item><enclosure sparkle:os=\"linux\" sparkle:version=\"18446744073709551615\" url=\"m\"<enclosure url=\"n\"><item>"
    "<sparkle:shortVersionString>1.2</sparkle:shortVersionString><enclosure sparkle:os=\"linux\" sparkle:version=\"12\" url='q'>",
};

// One HTML page and one plain text. The page holds doubly escaped text: decoding &amp;lt; once
// gives &lt;, and only a second pass would turn that into a bare bracket.
const std::vector<std::string> kPages = {
    "<!DOCTYPE html><html><head><title>Notes</title><style>p{}</style><script>var a = 1 < 2;</script></head>"
    "<BODY><nav><ul><li>Home</li><li>Buy</li></ul></nav><main class=\"m\"><h1>Version 1.3</h1><!-- draft > old -->"
    "<p>It&#39;s faster &amp; smaller&nbsp;now.</p><ul><li>Faster</li><li>  Fixes\t&rsquo;n&rsquo; more </li></ul>"
    "<br/><br /><section>&amp;lt;tag&amp;gt;</section></main><footer>(c) Brelvin</footer></body></html>",
    "Plain notes\r\n\r\n  \u2022 one  \n\ttwo\u00A0words\n\u2022\n\U0001F3B9 \u00E9 &quot;quoted&quot;",
};

// Fragments that random bytes would hardly ever form. 18446744073709551616 is one more than a
// uint64_t can hold. The entries \xC3 and \xE2\x80 are UTF-8 sequences cut short, and \xFF occurs
// in no valid UTF-8.
const std::vector<std::string> kTokens = {
    "<item>", "</item>", "<enclosure ", ">", "/>", "\"", "'", "=", " ", "\t", "\r\n", "\n", "<", "</",
    "sparkle:os=\"linux\"", "sparkle:os=\"", "sparkle:version=\"", "url=\"", "length=\"", "sparkle:edSignature=\"",
    "sparkle:shortVersionString=\"", "<sparkle:version>", "</sparkle:version>", "<description>", "</description>",
    "<sparkle:releaseNotesLink>", "<![CDATA[", "]]>", "&amp;", "&lt;", "&gt;", "&nbsp;", "&#39;", "&quot;", "&rsquo;",
    "&", "+", "9", "18446744073709551616", "<main>", "<article>", "<body>", "<nav>", "</nav>", "<footer>", "</header>",
    "<li>", "</li>", "<p>", "<br/>", "<br />", "<ul>", "<!--", "-->", "/", "\u2022", "\u00A0", "\u2026", "\xC3", "\xE2\x80",
    "\xF0\x9F\x8E\xB9", "\xFF",
};

// Mutants build on earlier mutants as well as on the seeds, so the inputs
// drift far from the seeds over the runs.
struct Mutator {
  std::mt19937_64 random{20240611};
  // Must stay declared above pool: members are initialized in declaration order, and pool copies
  // its first entries through this reference. The list passed to the constructor has to outlive
  // the Mutator.
  const std::vector<std::string>& seeds;
  std::vector<std::string> pool = seeds;

  explicit Mutator(const std::vector<std::string>& s) : seeds(s) {}

  // Gives 0 to n - 1, and 0 for an empty range. Callers that index with the result must therefore
  // make sure there is something to index.
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(random() % n); }

  std::string next() {
    // Half the draws restart from an original seed, which keeps nearly intact input in the mix;
    // the other half continue from the pool. The pool is also what mutated() splices from.
    std::string text = mutated(below(2) == 0 ? seeds[below(seeds.size())] : pool[below(pool.size())], pool);
    if (pool.size() < 64) {
      pool.push_back(text);
    } else {
      // Once 64 texts are held, a new mutant overwrites a random one, so memory stays bounded and
      // the starting copies of the seeds can disappear from the pool.
      pool[below(pool.size())] = text;
    }
    return text;
  }

  // Takes text by value, so the entry it was picked from stays unchanged. The parameter seeds
  // hides the member of that name; next() passes the pool here.
  std::string mutated(std::string text, const std::vector<std::string>& seeds) {
    for (size_t steps = 1 + below(4); steps > 0; --steps) {
      // The position may equal the size, which insert, erase and substr accept: an insertion then
      // appends, and an erasure removes nothing.
      const size_t at = below(text.size() + 1);
      switch (below(6)) {
        case 0:
          if (!text.empty()) text[below(text.size())] = static_cast<char>(random());
          break;
        case 1:
        // Shares its body with the case above, so a token goes in on two of six draws.
        case 2:
          text.insert(at, kTokens[below(kTokens.size())]);
          break;
        case 3:
          text.erase(at, 1 + below(16));
          break;
        case 4:
          text.insert(at, text.substr(below(text.size() + 1), 1 + below(64)));
          break;
        default: {
          const std::string& other = seeds[below(seeds.size())];
          text.insert(at, other.substr(below(other.size() + 1), 1 + below(256)));
        }
      }
    }
    // The cut counts bytes and may split a character. That is fine for raw input, as the tests run
    // it through with_replacements before checking invariants.
    if (text.size() > kLongest) text.resize(kLongest);
    return text;
  }
};

// Counts code points, not bytes. notes_fault calls it only after valid_utf8 has passed.
size_t characters(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += decode_utf8_at(text, i).length) ++n;
  return n;
}

// Compares every field the checks care about, so two items with the same version but different
// URLs count as different.
bool same_item(const AppcastItem& a, const AppcastItem& b) {
  return a.version == b.version && a.short_version == b.short_version && a.url == b.url && a.length == b.length &&
         a.signature == b.signature && a.notes_link == b.notes_link && a.description == b.description;
}

// The checks for one feed; empty when they all hold.
std::string feed_fault(std::string_view feed) {
  const auto chosen = choose_update(feed, "linux", kThisBuild);
  if (!chosen) return {};
  // Besides being a check, this keeps the subtraction further down from wrapping, since the
  // version is at least 8 from here on.
  if (chosen->version <= kThisBuild) return "an item at or below this build";
  for (const std::string* text : {&chosen->short_version, &chosen->url, &chosen->signature}) {
    if (!valid_utf8(*text)) return "a field that is not UTF-8";
  }
  if (chosen->notes_link && !valid_utf8(*chosen->notes_link)) return "release notes link not UTF-8";
  if (chosen->description && !valid_utf8(*chosen->description)) return "description not UTF-8";
  // Asking again as if the chosen build were installed must find nothing. If 9 was chosen from
  // builds 8 and 9, asking with 9 comes back empty.
  if (choose_update(feed, "linux", chosen->version)) return "an item above the one chosen";
  // Asking from one build lower leaves only the newest build eligible, so the same item must come
  // back, even where several items share that version.
  const auto again = choose_update(feed, "linux", chosen->version - 1);
  if (!again || !same_item(*again, *chosen)) return "not the first item of the newest build";
  // Whatever the feed claims, a file nobody signed is refused (the seed's
  // signature is the one of the empty file under this key).
  const std::vector<uint8_t> file(chosen->length != 0 && chosen->length <= 64 ? chosen->length : 64, 0x5A);
  if (installer_accepted(file, *chosen, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=")) return "an unsigned file accepted";
  return {};
}

std::string notes_fault(std::string_view text) {
  if (!valid_utf8(text)) return "not UTF-8";
  const size_t n = characters(text);
  // 900 characters may end in anything; the 901st is allowed only as the ellipsis that marks a
  // cut.
  if (n > 901 || (n == 901 && !text.ends_with("\u2026"))) return "longer than 900 characters and the ellipsis";
  if (text.find_first_of("\t\r") != std::string_view::npos) return "a tab or carriage return left";
  if (text.find("  ") != std::string_view::npos) return "blanks not collapsed";
  // The condition uses <= so that a trailing newline is caught: for "a\n" the second round starts
  // at 2, the size, and sees an empty line. Entirely empty text is valid and skips the loop.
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

TEST(UpdateFuzz, FeedReader) {
  Mutator mutator(kFeeds);
  for (int run = 0; run < kRuns; ++run) {
    const std::string bytes = mutator.next();
    // The feed checks demand UTF-8 in the chosen fields, so damaged bytes are replaced first. The
    // raw bytes are kept for the calls below.
    const std::string feed = with_replacements(bytes);
    const std::string fault = feed_fault(feed);
    ASSERT_EQ(fault, "") << "run " << run << ": " << testing::PrintToString(feed);
    // The pieces see raw bytes too; they must only not misbehave.
    const auto decoded = base64_decode(bytes);
    if (decoded) {
      // Base64 packs three bytes into four characters, so 8 characters of input may give at most 6
      // bytes.
      ASSERT_LE(decoded->size(), bytes.size() * 3 / 4);
    }
    (void)xml_element_text(bytes, "sparkle:version");
  }
}

TEST(UpdateFuzz, ReleaseNotes) {
  Mutator mutator(kPages);
  for (int run = 0; run < kRuns; ++run) {
    // Only the repaired page is needed here, and both it and the converted text are printed on
    // failure, so a bad run can be replayed by hand.
    const std::string page = with_replacements(mutator.next());
    const std::string text = release_notes_text(page);
    const std::string fault = notes_fault(text);
    ASSERT_EQ(fault, "") << "run " << run << ": " << testing::PrintToString(page) << " gave " << testing::PrintToString(text);
  }
}

}  // namespace
