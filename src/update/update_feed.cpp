/*
 * Reads the update feed, chooses the item to install and judges a downloaded installer against it.
 * choose_update cuts the feed into items by plain text search, not with an XML parser, and
 * item_for turns each into an AppcastItem or drops it when it lacks something needed.
 * installer_accepted later takes the chosen item's length and signature together with the public
 * key. Malformed input gives nullopt or false; only a libsodium that cannot start is treated as an
 * internal error.
 */
#include "update/update_feed.h"

#include "base/panic.h"
#include "base/utf8.h"

#include <sodium.h>

#include <algorithm>

namespace {

// An attribute's value as the feed's publisher writes it: name="value", with
// "&amp;" the one entity. A longer name ending in `name` matches too.
std::optional<std::string> attribute(std::string_view attributes, std::string_view name) {
  const std::string start = std::string(name) + "=\"";
  const auto value = text_between(attributes, start, "\"");
  if (!value) return std::nullopt;
  return replace_all(*value, "&amp;", "&");
}

// Makes a missing text and one that is not a number the same case, so that callers can go on to
// their fallback.
std::optional<uint64_t> number_in(const std::optional<std::string>& text) {
  return text ? parse_build_number(*text) : std::nullopt;
}

// Each "<tag" in `text` starts a part that runs to the first `end` after it,
// or to the next "<tag" or the end of the text when that comes first.
std::vector<std::string_view> parts(std::string_view text, std::string_view tag, std::string_view end) {
  std::vector<std::string_view> found;
  for (size_t at = text.find(tag); at != std::string_view::npos;) {
    const size_t begin = at + tag.size();
    const size_t next = text.find(tag, begin);
    // Looking for the end only up to the next part keeps a feed that never
    // closes its parts linear to read.
    const std::string_view rest = text.substr(begin, next == std::string_view::npos ? next : next - begin);
    // Without `end` in the part, find gives npos and the whole part is kept. An item left open
    // before the next one thus yields all its text up to there.
    found.push_back(rest.substr(0, rest.find(end)));
    at = next;
  }
  return found;
}

std::optional<AppcastItem> item_for(std::string_view item, std::string_view os) {
  std::optional<std::string_view> enclosure;
  for (std::string_view e : parts(item, "<enclosure", ">")) {
    // A missing attribute compares unequal, so an enclosure that names no system is passed over.
    // The first match wins.
    if (attribute(e, "sparkle:os") == os) {
      enclosure = e;
      break;
    }
  }
  if (!enclosure) return std::nullopt;
  AppcastItem out;
  const auto version = number_in(attribute(*enclosure, "sparkle:version"));
  // The enclosure's attribute comes before the item's element, which is also tried when the
  // attribute is there but is no number. Without a usable version the item is dropped, as it could
  // not be compared.
  if (version) {
    out.version = *version;
  } else if (const auto in_element = number_in(xml_element_text(item, "sparkle:version"))) {
    out.version = *in_element;
  } else {
    return std::nullopt;
  }
  auto url = attribute(*enclosure, "url");
  if (!url) return std::nullopt;
  out.url = std::move(*url);
  if (auto shown = attribute(*enclosure, "sparkle:shortVersionString")) {
    out.short_version = std::move(*shown);
  } else if (auto in_element = xml_element_text(item, "sparkle:shortVersionString")) {
    out.short_version = std::move(*in_element);
  } else {
    // With no version text to show, build 1234 is shown as "1234".
    out.short_version = std::to_string(out.version);
  }
  out.notes_link = xml_element_text(item, "sparkle:releaseNotesLink");
  out.description = xml_element_text(item, "description");
  // Zero stands for "not stated": neither the download cap nor installer_accepted then goes by a
  // length.
  out.length = number_in(attribute(*enclosure, "length")).value_or(0);
  out.signature = attribute(*enclosure, "sparkle:edSignature").value_or("");
  return out;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  std::vector<uint8_t> bytes;
  // Holds the bits not yet written out. At most 12 are waiting at a time, so the 16 kept by the
  // mask are enough. For "TWE=", T and W (19 and 22) make 12 bits, giving byte 77 with 4 left
  // over; E (4) makes 10, giving 97, and the last 2 bits are dropped.
  uint32_t pending = 0;
  int bits = 0;
  for (const char c : trim_white_space(text)) {
    if (c == '=') break;
    const int value = base64_value(c);
    if (value < 0) return std::nullopt;
    pending = (pending << 6 | static_cast<uint32_t>(value)) & 0xFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<uint8_t>(pending >> bits));
    }
  }
  return bytes;
}

std::optional<std::string_view> text_between(std::string_view text, std::string_view start, std::string_view end) {
  const size_t begin = text.find(start);
  if (begin == std::string_view::npos) return std::nullopt;
  // The search for `end` starts behind `start`, so a quote that closes `start` is not taken for
  // the end. Nothing between the two gives an empty view, which differs from nullopt. The view
  // points into `text`.
  const size_t from = begin + start.size();
  const size_t stop = text.find(end, from);
  if (stop == std::string_view::npos) return std::nullopt;
  return text.substr(from, stop - from);
}

std::optional<std::string> xml_element_text(std::string_view text, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const auto inner = text_between(text, open, close);
  if (!inner) return std::nullopt;
  std::string_view s = trim_white_space(*inner);
  constexpr std::string_view kCdataOpen = "<![CDATA[", kCdataClose = "]]>";
  // 12 is the 9 characters of the opening mark and the 3 of the closing one, so the length
  // computed below cannot wrap; exactly 12 gives an empty text.
  if (s.size() >= 12 && s.starts_with(kCdataOpen) && s.ends_with(kCdataClose)) {
    s = trim_white_space(s.substr(kCdataOpen.size(), s.size() - kCdataOpen.size() - kCdataClose.size()));
  }
  return std::string(s);
}

std::optional<uint64_t> parse_build_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before it can happen. After 1844674407370955161 a digit 5 still fits and
    // gives the largest value, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<AppcastItem> choose_update(std::string_view feed, std::string_view os, uint64_t this_build) {
  std::optional<AppcastItem> best;
  for (std::string_view text : parts(feed, "<item>", "</item>")) {
    auto item = item_for(text, os);
    // Both comparisons are strict: the running build is never offered again, and of two items with
    // the same version the earlier stays. For build 10 and items 11, 12, 12, the first 12 is
    // chosen.
    if (item && item->version > this_build && (!best || best->version < item->version)) best = std::move(item);
  }
  return best;
}

bool ed25519_verified(std::span<const uint8_t> message, std::span<const uint8_t> signature,
                      std::span<const uint8_t> public_key) {
  // libsodium gets bare pointers and reads a fixed number of bytes from each, so the sizes must be
  // right before the call.
  if (signature.size() != crypto_sign_BYTES || public_key.size() != crypto_sign_PUBLICKEYBYTES) return false;
  // May be called each time: once started, it returns 1, and only a negative result is a failure.
  if (sodium_init() < 0) internal_error("libsodium could not start");
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

bool installer_accepted(std::span<const uint8_t> file, const AppcastItem& item, std::string_view public_key_base64) {
  // The cheap test comes first, and the file's bytes are read only after both decodes have
  // succeeded.
  if (item.length != 0 && item.length != file.size()) return false;
  const auto signature = base64_decode(item.signature);
  const auto key = base64_decode(public_key_base64);
  return signature && key && ed25519_verified(file, *signature, *key);
}
