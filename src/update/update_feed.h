// The update feed: reading its items, choosing the one to install and
// accepting a downloaded installer. Pure functions over text and bytes; the
// fetching lives elsewhere. The feed's syntax is read the simple way its
// publisher writes it (double-quoted attributes, "&amp;" the only entity),
// and that narrowness is the contract.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct AppcastItem {
  uint64_t version = 0;
  std::string short_version;
  std::string url;
  uint64_t length = 0;  // 0: the feed gives no usable size
  std::string signature;  // Base64; empty when the feed gives none
  std::optional<std::string> notes_link;
  std::optional<std::string> description;
};

// Standard Base64; "=" ends the text, leftover bits are dropped unchecked.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);
// What lies between the first `start` and the first `end` after it.
std::optional<std::string_view> text_between(std::string_view text, std::string_view start, std::string_view end);
// The trimmed text of the first <name>...</name>, unwrapped from CDATA.
std::optional<std::string> xml_element_text(std::string_view text, std::string_view name);
// "+"? digits, no overflow (the feed's version and length, and Content-Length)
std::optional<uint64_t> parse_build_number(std::string_view text);
// The items of the feed (already decoded to UTF-8) for `os` ("linux" on this platform), the best above `this_build`.
std::optional<AppcastItem> choose_update(std::string_view feed, std::string_view os, uint64_t this_build);
// Whether the detached Ed25519 signature verifies over `message`; a key other
// than 32 bytes or a signature other than 64 bytes never does.
bool ed25519_verified(std::span<const uint8_t> message, std::span<const uint8_t> signature,
                      std::span<const uint8_t> public_key);
// length rule, both Base64 decodes and the Ed25519 check over the whole file
bool installer_accepted(std::span<const uint8_t> file, const AppcastItem& item, std::string_view public_key_base64);
