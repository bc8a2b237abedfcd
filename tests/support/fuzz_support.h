// Mutational fuzzing on a fixed budget: a fixed seed, a fixed number of
// runs, so every run of a suite tries the same inputs. What matters is that
// nothing crashes or trips a sanitizer, and that the invariants the callers
// rely on hold.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace fuzz_support {

inline constexpr int kRuns = 20000;
inline constexpr size_t kLongest = 8192;

inline const std::vector<std::string> kTokens = {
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
  const std::vector<std::string>& seeds;
  std::vector<std::string> pool = seeds;

  explicit Mutator(const std::vector<std::string>& s) : seeds(s) {}

  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(random() % n); }

  std::string next() {
    std::string text = mutated(below(2) == 0 ? seeds[below(seeds.size())] : pool[below(pool.size())], pool);
    if (pool.size() < 64) {
      pool.push_back(text);
    } else {
      pool[below(pool.size())] = text;
    }
    return text;
  }

  std::string mutated(std::string text, const std::vector<std::string>& seeds) {
    for (size_t steps = 1 + below(4); steps > 0; --steps) {
      const size_t at = below(text.size() + 1);
      switch (below(6)) {
        case 0:
          if (!text.empty()) text[below(text.size())] = static_cast<char>(random());
          break;
        case 1:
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
    if (text.size() > kLongest) text.resize(kLongest);
    return text;
  }
};

}  // namespace fuzz_support
