/*
 * Tests the update feed code from its smallest pieces up: build numbers, base64 and tag text
 * first, then the choice of an item from a whole feed, then the check of a downloaded file against
 * the item's signature and length. Most tests walk a table of inputs and expected results, in
 * which an empty optional means refusal and differs from a zero or an empty value. The helpers
 * item() and feed() assemble the XML, while to_base64() and KeyPair make keys and signatures in
 * the text form a feed carries. A fuzz loop closes the file, damaging sample feeds and checking
 * rules that hold for whatever comes out. The tests share constants only, so they can run in any
 * order.
 */
#include "update/update_feed.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "support/fuzz_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Takes two digits at a time, so "d75a" gives 0xD7, 0x5A. Writing the bound as i + 1 < size keeps
// an empty string from wrapping around and drops an odd last digit.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string to_base64(const Bytes& bytes) {
  // The length macro counts the terminating zero that sodium_bin2base64 writes: one byte needs 4
  // characters plus the zero, so 5. The resize below takes that zero off again, or it would become
  // part of the text.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

// RFC 8032, section 7.1, TEST 1: the empty message.
const Bytes kRfcKey = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
// 128 hex digits make the 64 bytes of a signature, as the 64 digits of the key make 32.
const Bytes kRfcSignature = from_hex(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");

// A key pair of our own from a fixed seed, for signing files of any content.
struct KeyPair {
  // Both buffers get their full size here because libsodium writes through bare pointers and never
  // grows them.
  Bytes public_key = Bytes(crypto_sign_PUBLICKEYBYTES), secret_key = Bytes(crypto_sign_SECRETKEYBYTES);
  // The seed is one byte repeated, so the same seed_byte gives the same pair on each run, and a
  // different one gives an unrelated key.
  explicit KeyPair(uint8_t seed_byte) {
    // sodium_init returns 1 when the library is already running, so only a negative result is a
    // failure and several pairs can be made in one process. ADD_FAILURE is used since the ASSERT
    // macros return from the function, which a constructor does not allow.
    if (sodium_init() < 0) ADD_FAILURE() << "libsodium did not start";
    const std::array<uint8_t, crypto_sign_SEEDBYTES> seed = [&] {
      std::array<uint8_t, crypto_sign_SEEDBYTES> s{};
      s.fill(seed_byte);
      return s;
    }();
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  }
  // Returns the signature alone, without the message. The null argument declines the length, which
  // for Ed25519 is the fixed crypto_sign_BYTES.
  Bytes sign(const Bytes& message) const {
    Bytes signature(crypto_sign_BYTES);
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key.data());
    return signature;
  }
};

// The rule is one optional plus sign, then decimal digits up to the end of the text, with a value
// that fits 64 bits. Nothing is trimmed here; callers that allow blanks must trim first. "0" gives
// a real zero, which the optional keeps apart from a refusal.
TEST(UpdateFeed, BuildNumbers) {
  const struct {
    std::string_view text;
    std::optional<uint64_t> number;
  } cases[] = {
      {"8", 8},
      {"+8", 8},
      {"007", 7},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one above the largest
      {"99999999999999999999", std::nullopt},
      {" 8", std::nullopt},
      {"8 ", std::nullopt},
      {"8.0", std::nullopt},
      {"-1", std::nullopt},
      {"++8", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_build_number(c.text), c.number) << '"' << c.text << '"';
}

// Padding is optional and leftover bits are dropped: "QQ" is 010000 010000, whose first eight bits
// are 0x41 and whose last four vanish. Empty bytes are a successful result, so "Q" and "" differ
// from "Q Q", which is refused. A caller must therefore check the size of what it gets, not just
// that decoding worked.
TEST(UpdateFeed, Base64) {
  const struct {
    std::string_view text;
    std::optional<Bytes> bytes;
  } cases[] = {
      {"QQ", Bytes{0x41}},
      {"QQ==", Bytes{0x41}},
      {"Q", Bytes{}},                 // six bits, no byte, no complaint
      {"QQ==*not base64 at all", Bytes{0x41}},  // "=" ends the text
      {"Q Q", std::nullopt},          // white space inside
      {" \tQQ\r\n", Bytes{0x41}},     // white space around
      {"\u00A0QQ\u2003", Bytes{0x41}},  // Unicode white space around too
      {"", Bytes{}},
      {"QUJD", bytes_of("ABC")},
      {"+/+/", Bytes{0xFB, 0xFF, 0xBF}},
      {"QQ-_", std::nullopt},         // the URL-safe alphabet is not this one
      {"Q\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << '"' << c.text << '"';
  const Bytes all = [] {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<uint8_t>(i));
    return b;
  }();
  // Steps of 37 give the lengths 0, 37, 74 and so on up to 222. As 37 leaves 1 when divided by 3,
  // the lengths run through the remainders 0, 1 and 2 in turn, which covers no padding, two "="
  // and one "=".
  for (size_t n = 0; n <= all.size(); n += 37) {
    const Bytes part(all.begin(), all.begin() + static_cast<long>(n));
    EXPECT_EQ(base64_decode(to_base64(part)), part) << n << " bytes";
  }
}

// In "abb" the start "ab" uses up the first two characters, so the end "b" is the third one and
// the text between is empty. A missing start or end gives no value, which is not the same as an
// empty text.
TEST(UpdateFeed, TextBetween) {
  const struct {
    std::string_view text, start, end;
    std::optional<std::string_view> between;
  } cases[] = {
      {"a[b]c", "[", "]", "b"},
      {"a[]c", "[", "]", ""},
      {"]a[b]c]", "[", "]", "b"},   // the end is looked for after the start
      {"abb", "ab", "b", ""},       // ...from the end of the start's match
      {"a[b[c]", "[", "]", "b[c"},  // the first start counts
      {"abc", "[", "]", std::nullopt},
      {"a[bc", "[", "]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(text_between(c.text, c.start, c.end), c.between) << c.text;
}

// White space goes first, then a CDATA wrapper if it spans all that is left, then the white space
// inside it. The first trim matters: in the row with a blank before the section and a line break
// after it, the wrapper would otherwise not be seen as spanning the whole. A section that is
// unclosed or followed by more text stays as it was written.
TEST(UpdateFeed, ElementText) {
  const struct {
    std::string_view text;
    std::optional<std::string_view> value;
  } cases[] = {
      {"<x>hi</x>", "hi"},
      {"<x>\n  hi there \t</x>", "hi there"},
      {"<x></x>", ""},
      {"<x a=\"1\">hi</x>", std::nullopt},  // the opening tag is written exactly
      {"<x >hi</x>", std::nullopt},
      {"<X>hi</X>", std::nullopt},
      {"<x>hi", std::nullopt},
      {"<x><![CDATA[ <p>Fixes</p> ]]></x>", "<p>Fixes</p>"},
      {"<x> <![CDATA[a]]>\n</x>", "a"},
      {"<x><![CDATA[]]></x>", ""},
      {"<x><![CDATA[a]]> b</x>", "<![CDATA[a]]> b"},  // not wholly a section
      {"<x><![CDATA[a</x>", "<![CDATA[a"},
      {"<y>1</y><x>2</x><x>3</x>", "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_element_text(c.text, "x"), c.value) << c.text;
}

// The attributes go in as raw text, so a row can pass malformed ones. Child elements come before
// the enclosure.
std::string item(std::string_view enclosure, std::string_view inside = "") {
  return "<item>" + std::string(inside) + "<enclosure " + std::string(enclosure) + " /></item>";
}

std::string feed(std::initializer_list<std::string> items) {
  std::string out = "<?xml version=\"1.0\"?><rss><channel><title>Quaverly</title>";
  for (const std::string& i : items) out += i;
  return out + "</channel></rss>";
}

// Every row asks for "linux" from build 7. An item counts only with an enclosure for that system,
// a readable version above 7 and a url. The malformed rows place the missing part just beyond a
// boundary: in the unclosed item, version 9 belongs to the next item, and a reader that ran on
// would wrongly offer "a". Likewise the enclosure without ">" would pick up "b" from its
// neighbour.
TEST(UpdateFeed, Choice) {
  // Has no url, so that each row can add its own and show which of two equal versions was taken.
  const std::string linux8 = "sparkle:os=\"linux\" sparkle:version=\"8\"";
  const struct {
    const char* what;
    std::string feed;
    std::optional<std::string_view> url;  // of the item chosen
    // Compared only when an item is chosen, so rows that expect none leave it at zero.
    uint64_t version = 0;
  } cases[] = {
      {"the newest above this build", feed({item(linux8 + " url=\"a\""), item("sparkle:os=\"linux\" sparkle:version=\"10\" url=\"b\""),
                                            item("sparkle:os=\"linux\" sparkle:version=\"9\" url=\"c\"")}),
       "b", 10},
      {"up to date at 7", feed({item("sparkle:os=\"linux\" sparkle:version=\"7\" url=\"a\""),
                                item("sparkle:os=\"linux\" sparkle:version=\"3\" url=\"b\"")}),
       std::nullopt},
      {"the same version: the first wins", feed({item(linux8 + " url=\"first\""), item(linux8 + " url=\"second\"")}), "first", 8},
      {"another system's build is not ours", feed({item("sparkle:os=\"windows\" sparkle:version=\"9\" url=\"w\"")}), std::nullopt},
      {"the system's name is compared exactly", feed({item("sparkle:os=\"Linux\" sparkle:version=\"9\" url=\"a\"")}), std::nullopt},
      {"the first enclosure for this system",
       feed({"<item><enclosure sparkle:os=\"windows\" sparkle:version=\"9\" url=\"w\"/>"
             "<enclosure sparkle:os=\"linux\" sparkle:version=\"9\" url=\"l\"/>"
             "<enclosure sparkle:os=\"linux\" sparkle:version=\"9\" url=\"later\"/></item>"}),
       "l", 9},
      {"a plus sign before the version", feed({item("sparkle:os=\"linux\" sparkle:version=\"+8\" url=\"a\"")}), "a", 8},
      {"a blank before the version", feed({item("sparkle:os=\"linux\" sparkle:version=\" 8\" url=\"a\"")}), std::nullopt},
      {"...where the element, trimmed, gives it",
       feed({item("sparkle:os=\"linux\" sparkle:version=\" 8\" url=\"a\"", "<sparkle:version> 8 </sparkle:version>")}), "a", 8},
      {"8.0 is no build number",
       feed({item("sparkle:os=\"linux\" sparkle:version=\"8.0\" url=\"a\"", "<sparkle:version>8.0</sparkle:version>")}),
       std::nullopt},
      {"the attribute before the element",
       feed({item("sparkle:os=\"linux\" sparkle:version=\"9\" url=\"a\"", "<sparkle:version>12</sparkle:version>")}), "a", 9},
      {"an item without a version", feed({item("sparkle:os=\"linux\" url=\"a\"")}), std::nullopt},
      {"single quotes are not seen", feed({item("sparkle:os=\"linux\" sparkle:version=\"9\" url='a'"), item(linux8 + " url=\"b\"")}),
       "b", 8},
      {"no blanks around the equals sign", feed({item("sparkle:os=\"linux\" sparkle:version=\"9\" url = \"a\"")}), std::nullopt},
      {"a longer name ending in the one looked for", feed({item("sparkle:os=\"linux\" sparkle:version=\"9\" downloadurl=\"d\"")}),
       "d", 9},
      {"&amp; is the one entity", feed({item(linux8 + " url=\"https://x/?a=1&amp;b=&lt;2\"")}), "https://x/?a=1&b=&lt;2", 8},
      {"an unclosed item ends at the next",
       "<item><enclosure sparkle:os=\"linux\" url=\"a\"/><item><sparkle:version>9</sparkle:version>"
       "<enclosure sparkle:os=\"windows\" url=\"w\"/>",
       std::nullopt},
      {"an item's text ends at its closing tag",
       "<item><enclosure sparkle:os=\"windows\" url=\"w\"/></item>"
       "<enclosure sparkle:os=\"linux\" sparkle:version=\"9\" url=\"outside\"/>",
       std::nullopt},
      {"an enclosure without \">\" ends at the next one",
       "<item><enclosure sparkle:os=\"linux\" sparkle:version=\"9\" <enclosure url=\"b\"></item>", std::nullopt},
      {"no items", "<rss><channel></channel></rss>", std::nullopt},
      {"the largest build number",
       feed({item("sparkle:os=\"linux\" sparkle:version=\"18446744073709551615\" url=\"max\""),
             item("sparkle:os=\"linux\" sparkle:version=\"18446744073709551616\" url=\"over\"")}),
       "max", UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto chosen = choose_update(c.feed, "linux", 7);
    // Has to be fatal: the lines below read through both optionals, which is valid only once they
    // agree on holding a value.
    ASSERT_EQ(chosen.has_value(), c.url.has_value());
    if (!chosen) continue;
    EXPECT_EQ(chosen->url, *c.url);
    EXPECT_EQ(chosen->version, c.version);
  }
  // The system's name is the caller's.
  const auto for_windows = choose_update(feed({item("sparkle:os=\"windows\" sparkle:version=\"9\" url=\"w\"")}), "windows", 7);
  ASSERT_TRUE(for_windows);
  EXPECT_EQ(for_windows->url, "w");
}

// The first feed fills every field that is checked; the table after it covers what each falls back
// to when it is missing or unreadable.
TEST(UpdateFeed, ItemFields) {
  const std::string text = feed({
      "<item><title>1.3</title><sparkle:releaseNotesLink>\n https://brelvin.com/notes/1.3 \n</sparkle:releaseNotesLink>"
      "<description><![CDATA[ <p>Fixes</p> ]]></description>"
      "<enclosure url=\"https://brelvin.com/q-1.3\" sparkle:os=\"linux\" sparkle:version=\"9\""
      " sparkle:shortVersionString=\"1.3.0\" length=\"12345\" sparkle:edSignature=\"c2ln\" type=\"application/octet-stream\"/>"
      "</item>",
  });
  const auto full = choose_update(text, "linux", 7);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->version, 9u);
  EXPECT_EQ(full->short_version, "1.3.0");
  EXPECT_EQ(full->url, "https://brelvin.com/q-1.3");
  EXPECT_EQ(full->length, 12345u);
  EXPECT_EQ(full->signature, "c2ln");
  EXPECT_EQ(full->notes_link, "https://brelvin.com/notes/1.3");
  EXPECT_EQ(full->description, "<p>Fixes</p>");

  // The shown version falls back to the element and then to the build number, printed from the
  // parsed value: "+09" is shown as "9". A length follows the build number rule, so "+5" is 5,
  // while "5 " and a number over 64 bits become 0, the same as no length at all.
  const struct {
    const char* what;
    std::string item;
    std::string_view short_version;
    uint64_t length;
  } cases[] = {
      {"the shown version from the element",
       item("sparkle:os=\"linux\" sparkle:version=\"9\" url=\"a\" length=\"+5\"",
            "<sparkle:shortVersionString> 1.3 beta </sparkle:shortVersionString>"),
       "1.3 beta", 5},
      {"else the build number", item("sparkle:os=\"linux\" sparkle:version=\"+09\" url=\"a\" length=\"5 \""), "9", 0},
      {"no length", item("sparkle:os=\"linux\" sparkle:version=\"9\" url=\"a\""), "9", 0},
      {"a length too large", item("sparkle:os=\"linux\" sparkle:version=\"9\" url=\"a\" length=\"18446744073709551616\""), "9", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto chosen = choose_update(feed({c.item}), "linux", 7);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->short_version, c.short_version);
    EXPECT_EQ(chosen->length, c.length);
    // A missing signature is an empty string, whereas missing notes and description are optionals
    // without a value.
    EXPECT_EQ(chosen->signature, "");
    EXPECT_FALSE(chosen->notes_link);
    EXPECT_FALSE(chosen->description);
  }
}

// Runs the vector through both layers: raw bytes into ed25519_verified, then the base64 text of a
// feed into installer_accepted.
TEST(UpdateSignature, TheRfcVectorVerifies) {
  EXPECT_TRUE(ed25519_verified({}, kRfcSignature, kRfcKey));
  AppcastItem item;
  item.signature = to_base64(kRfcSignature);
  EXPECT_TRUE(installer_accepted({}, item, to_base64(kRfcKey)));
}

TEST(UpdateSignature, AnythingElseIsRefused) {
  // Takes its bytes by value, so the shared constants stay intact for the other rows.
  const auto flipped = [](Bytes b, size_t at) {
    b[at] ^= 0x01;
    return b;
  };
  // A valid signature of the same empty message, so the key is the only thing wrong in its row.
  const Bytes other_signature = KeyPair(0x42).sign({});
  // Each row departs from the good vector in one place. The length rows matter because libsodium's
  // detached verify call is told no size for signature or key: given 65 bytes, it would read the
  // first 64 and find them good.
  const struct {
    const char* what;
    Bytes message, signature, key;
  } cases[] = {
      {"a flipped byte at the signature's start", {}, flipped(kRfcSignature, 0), kRfcKey},
      {"a flipped byte at the signature's end", {}, flipped(kRfcSignature, 63), kRfcKey},
      {"a flipped byte in the key", {}, kRfcSignature, flipped(kRfcKey, 17)},
      {"another message", {0x00}, kRfcSignature, kRfcKey},
      {"another key's signature", {}, other_signature, kRfcKey},
      {"a signature one byte short", {}, Bytes(kRfcSignature.begin(), kRfcSignature.end() - 1), kRfcKey},
      {"a signature one byte long", {}, [&] { Bytes b = kRfcSignature; b.push_back(0); return b; }(), kRfcKey},
      {"a key one byte short", {}, kRfcSignature, Bytes(kRfcKey.begin(), kRfcKey.end() - 1)},
      {"a key one byte long", {}, kRfcSignature, [&] { Bytes b = kRfcKey; b.push_back(0); return b; }()},
      {"no signature", {}, {}, kRfcKey},
      {"no key", {}, kRfcSignature, {}},
  };
  for (const auto& c : cases) EXPECT_FALSE(ed25519_verified(c.message, c.signature, c.key)) << c.what;
}

// Length and signature are separate conditions, and each is broken here while the other still
// holds.
TEST(UpdateSignature, TheInstallerIsTheSignedFileOfTheStatedLength) {
  const KeyPair keys(0x17);
  Bytes file(70000);
  // The bytes start 7, 138, 13 (269 less 256). As 131 is odd, each run of 256 bytes holds every
  // value once.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 131 + 7);
  const std::string key = to_base64(keys.public_key);
  AppcastItem item;
  item.signature = to_base64(keys.sign(file));
  // Captures item by reference, so the signatures assigned at the end of the test take effect in
  // later calls. The length is set on a copy and does not carry over from one call to the next.
  const auto accepted = [&](uint64_t length, const Bytes& f, std::string_view with_key) {
    AppcastItem i = item;
    i.length = length;
    return installer_accepted(f, i, with_key);
  };
  EXPECT_TRUE(accepted(file.size(), file, key));
  EXPECT_TRUE(accepted(0, file, key)) << "no length in the feed takes any length";
  // The signature is good in these two, so the stated length alone must refuse the file, whether
  // it is too high or too low.
  EXPECT_FALSE(accepted(file.size() + 1, file, key));
  EXPECT_FALSE(accepted(file.size() - 1, file, key));
  const Bytes cut(file.begin(), file.end() - 1);
  EXPECT_FALSE(accepted(0, cut, key)) << "the signature covers the whole file";
  // Keeps the size of the original, so only the signature can tell the two apart.
  Bytes changed = file;
  changed[file.size() / 2] ^= 0x80;
  EXPECT_FALSE(accepted(file.size(), changed, key));
  EXPECT_FALSE(accepted(file.size(), file, to_base64(KeyPair(0x18).public_key)));
  // Forty characters are still well-formed base64 but decode to 30 bytes instead of 32, so the
  // refusal has to come from the key's size. The text in the next check fails earlier, in the
  // decoding.
  EXPECT_FALSE(accepted(file.size(), file, key.substr(0, 40))) << "a key cut short";
  EXPECT_FALSE(accepted(file.size(), file, "not a key!"));
  // An empty text decodes without complaint to zero bytes, so the size check must catch it; "*" is
  // outside the alphabet and does not decode.
  item.signature = "";
  EXPECT_FALSE(accepted(0, file, key)) << "a missing signature never verifies";
  item.signature = "*";
  EXPECT_FALSE(accepted(0, file, key));
}

// ---------------------------------------------------------------------------
// Mutational fuzzing of the feed reader

using fuzz_support::kRuns;
using fuzz_support::Mutator;

constexpr uint64_t kThisBuild = 7;

// Undamaged, the first feed offers build 9, with an 8 behind it that is read from a padded
// element. The second is broken from the start, with a missing ">", unclosed items and a
// single-quoted url, and offers the largest build number. Starting close to these edges lets small
// mutations cross them.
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

// Compares field by field, so a field added to AppcastItem must be added here too, or feed_fault
// will not notice a difference in it.
bool same_item(const AppcastItem& a, const AppcastItem& b) {
  return a.version == b.version && a.short_version == b.short_version && a.url == b.url && a.length == b.length &&
         a.signature == b.signature && a.notes_link == b.notes_link && a.description == b.description;
}

// The checks for one feed; empty when they all hold.
std::string feed_fault(std::string_view feed) {
  // Finding no item is a fair answer for a damaged feed, so it counts as no fault.
  const auto chosen = choose_update(feed, "linux", kThisBuild);
  if (!chosen) return {};
  // Besides being a rule of its own, this guarantees that the version is at least 8, so the
  // subtraction further down cannot wrap around.
  if (chosen->version <= kThisBuild) return "an item at or below this build";
  for (const std::string* text : {&chosen->short_version, &chosen->url, &chosen->signature}) {
    if (!valid_utf8(*text)) return "a field that is not UTF-8";
  }
  if (chosen->notes_link && !valid_utf8(*chosen->notes_link)) return "release notes link not UTF-8";
  if (chosen->description && !valid_utf8(*chosen->description)) return "description not UTF-8";
  // Two more calls pin the choice down without a second parser. If 9 was chosen, asking from build
  // 9 must find nothing, so no item is newer. Asking from build 8 then leaves only the items at 9,
  // and the first of them must come back unchanged.
  if (choose_update(feed, "linux", chosen->version)) return "an item above the one chosen";
  const auto again = choose_update(feed, "linux", chosen->version - 1);
  if (!again || !same_item(*again, *chosen)) return "not the first item of the newest build";
  // Whatever the feed claims, a file nobody signed is refused (the seed's
  // signature is the one of the empty file under this key).
  const std::vector<uint8_t> file(chosen->length != 0 && chosen->length <= 64 ? chosen->length : 64, 0x5A);
  if (installer_accepted(file, *chosen, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=")) return "an unsigned file accepted";
  return {};
}

TEST(UpdateFuzz, FeedReader) {
  Mutator mutator(kFeeds);
  for (int run = 0; run < kRuns; ++run) {
    const std::string bytes = mutator.next();
    // feed_fault demands UTF-8 in the fields it checks, so the mutated bytes pass through
    // with_replacements before the feed reader gets them.
    const std::string feed = with_replacements(bytes);
    const std::string fault = feed_fault(feed);
    // Stops at the first fault and prints the feed with unprintable bytes escaped, so that the
    // input can be copied into a test of its own.
    ASSERT_EQ(fault, "") << "run " << run << ": " << testing::PrintToString(feed);
    // The pieces see raw bytes too; they must only not misbehave.
    const auto decoded = base64_decode(bytes);
    if (decoded) {
      // Each character carries six bits, so n characters hold at most 3n/4 whole bytes, rounded
      // down: two give 1, three give 2. Multiplying before dividing keeps short inputs from
      // rounding to zero.
      ASSERT_LE(decoded->size(), bytes.size() * 3 / 4);
    }
    (void)xml_element_text(bytes, "sparkle:version");
  }
}

}  // namespace
