// One update check: fetching the feed over HTTPS, downloading and verifying
// the chosen installer, saving it in a private folder, fetching its release
// notes, and the restart prompt that starts it. The network and the dialogs
// are seams, so that the whole flow runs in tests against a local server and
// fake dialogs; the program's are libcurl (http.h) and Qt.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "update/http.h"
#include "update/update_feed.h"

// ---------------------------------------------------------------------------
// Configuration

// The most a body may hold. Nothing this program fetches comes near them; a
// body past its cap is refused rather than read on.
inline constexpr uint64_t kFeedCap = uint64_t{4} << 20;
inline constexpr uint64_t kNotesCap = uint64_t{1} << 20;
// The most an installer may hold, whatever length the feed states: the feed
// is not signed.
inline constexpr uint64_t kInstallerCap = uint64_t{1} << 30;

struct UpdateConfig {
  std::string host;       // the update server
  std::string feed_path;  // begins with "/"
  std::string os;         // the feed's name for this system ("linux")
  // Standard Base64 of the Ed25519 key whose private half signs the installers.
  std::string public_key;
  // A PEM file of the certificate authorities trusted for the server; empty:
  // the system's store.
  std::string ca_file;
  // The most an installer may hold; tests make it small.
  uint64_t installer_cap = kInstallerCap;
};

// The build settings.
UpdateConfig built_in_update_config();

// "https://" + host + feed path.
std::string feed_url(const UpdateConfig &config);

// ---------------------------------------------------------------------------
// Fetching

// A failed fetch: the text for the log, and whether it failed because the
// body went past its cap (the text is then "more than {cap} bytes").
struct FetchFailure {
  std::string text;
  bool over_cap = false;
};

// Takes one piece of a 200 response's body; false stops the transfer, and
// the taker knows why.
using PieceTaker = std::function<bool(const ResponseHead &, std::span<const uint8_t>)>;

// The fetch rule: the URL must begin with "https://" ("only https"), the
// status must be 200 ("HTTP 404"), and the body may hold at most `cap`
// bytes; a client failure gives the client's text. Each piece goes to
// `take` as it comes; none is kept here, so only the taker decides what
// the body costs in memory.
std::expected<void, FetchFailure> fetch_pieces(const HttpGet &get, const std::string &url,
                                               const std::string &ca_file, uint64_t cap, const PieceTaker &take);

// fetch_pieces into one byte list, for the small bodies: the feed and the
// notes.
std::expected<std::vector<uint8_t>, std::string> fetch_body(const HttpGet &get, const std::string &url,
                                                            const std::string &ca_file, uint64_t cap);

// The download's progress lines.
struct DownloadProgress {
  uint64_t length = 0;  // the feed's
  uint64_t received = 0;
  uint64_t last = 0;  // the percentage last logged
};

// Counts a piece of the download; the percentage to log when it has come
// 25 points past the last one logged. The size is the response's
// Content-Length when usable, else the feed's length; nothing without either.
std::optional<uint64_t> count_piece(DownloadProgress &progress, const ResponseHead &head, uint64_t size);

// The Content-Length header as a number: visible ASCII and tabs only, read
// like a build number; none otherwise.
std::optional<uint64_t> content_length_value(const std::optional<std::string> &header);

// ---------------------------------------------------------------------------
// Saving and starting the installer

// "{product} {short version} Setup", with every character a file name on
// any system the program runs on cannot hold made an underscore.
std::string installer_file_name(std::string_view short_version);

// The private cache folder "update"; none when it is not one. The check
// downloads each installer straight into a fresh file there (created
// exclusively, mode 0700), never into memory, and stops once the body
// passes min(the feed's length, the installer cap). Only once the length and
// the signature hold over that file is it renamed to installer_file_name,
// replacing what had that name; every other regular file of the folder (the
// installers of earlier versions, the leftovers of downloads that never
// ended) is then removed. Links are neither followed nor removed.
std::optional<std::filesystem::path> installer_folder();

// Checks the saved file again and starts it only when it still is the
// verified installer of `item`: a new session, a clean signal mask and
// default dispositions, only the standard descriptors, the arguments "/S"
// and "/relaunch". Does not wait for it. The file is mapped for the check,
// not read into memory.
std::expected<void, std::string> launch_installer(const std::filesystem::path &file, const AppcastItem &item,
                                                  std::string_view public_key);

// ---------------------------------------------------------------------------
// The check

// What the user sees. Both wait until the user has closed them.
struct UpdateDialogs {
  std::function<void(const std::string &text)> show_message;
  // True for "Restart Now"; "Later", a closed box and a failed one are false.
  std::function<bool(const std::string &text)> ask_restart;
};

struct UpdateEnv {
  UpdateConfig config;
  HttpGet get;
  UpdateDialogs dialogs;
};

// "Quaverly can’t check for updates right now." and "You’re up to date.",
// each with a no-break space before its last word.
extern const std::string kCannotCheckMessage;
extern const std::string kUpToDateMessage;

// The prompt's text: "{product} {short version} is ready to install. You
// have {this version}.", then a blank line and the notes when there are any.
// Both come from the feed and lose their bidi controls, which would reorder
// the sentence around them.
std::string restart_prompt_text(std::string_view short_version, std::string_view notes);

// The whole check on the calling thread: feed, choice, download, checks,
// saving, notes, prompt and launch. Failures are logged and, when the user
// started the check, shown.
void run_update_check(const UpdateEnv &env, const std::string &feed_url, bool user_started);
