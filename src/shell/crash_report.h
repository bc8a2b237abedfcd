// The question asked after a run that ended abnormally, and the report it
// offers to mail: what the crash folder's files say, the end of the log and
// the system it ran on, fitted into what a mailto link can carry. The dialog,
// the desktop's link opener and the system's name are seams (the program's
// are Qt's and the system's files, in shell/qt/qt_crash_prompt).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The dialog's texts. Each title and the body keep their last word on the
// line before it with a no-break space (U+00A0).
inline constexpr std::string_view kCrashTitleFault = "Quaverly quit unexpectedly last\u00A0time";
inline constexpr std::string_view kCrashTitleEnded = "Quaverly didn\u2019t close normally last\u00A0time";
inline constexpr std::string_view kCrashBody =
    "Send a report to Brelvin so it can be fixed? It says what Quaverly was doing when it stopped, and nothing "
    "about your sounds: no audio, no\u00A0names.";
inline constexpr std::string_view kCrashSendButton = "Send report\u2026";
inline constexpr std::string_view kCrashNotNowButton = "Not now";

// The names, in byte order, of the crash folder's files that tell of an
// earlier run: those beginning with "ended-", "panic-" or "fault-". Empty
// when the folder cannot be listed. The names are the folder's own bytes.
std::vector<std::string> list_crash_files(const std::filesystem::path &folder);

// The fault title when a "panic-" or "fault-" file is among the names, else
// the title of a run that merely ended.
std::string_view crash_prompt_title(std::span<const std::string> names);

// "<PRETTY_NAME of os-release> (kernel <release>)", the name "Linux" when
// os-release has none and the release "?" when there is none.
std::string system_text_from(std::string_view os_release, std::optional<std::string_view> kernel_release);
// The same for this machine, from /etc/os-release (else /usr/lib/os-release)
// and uname.
std::string system_text();
// The machine's architecture as uname names it ("x86_64"), "?" when unknown.
std::string machine_architecture();

// The report of what the crash folder holds: a first line naming the
// program, the system and the architecture, then for each crash file in name
// order a "panic-" or "fault-" file's text (nothing of a file that is not a
// regular file of UTF-8 text within 1 MiB, which could otherwise hang or
// flood the prompt) or a line for an "ended-" marker, then the last 40 lines
// of "log.txt", with the user's home folder replaced by "~" throughout.
std::string crash_report(const std::filesystem::path &folder, std::string_view system, std::string_view architecture);

// The text cut to at most `budget` characters: two thirds of it from the
// part before the log, then the newest log lines that fit. Unchanged when it
// fits.
std::string trim_report(std::string_view text, std::size_t budget);

// Every UTF-8 byte but letters, digits and "-._~" as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// "mailto:<support address>?subject=...&body=..." with the report trimmed,
// step by step, until its encoding fits 1900 bytes (or the last step is
// reached).
std::string crash_mail_link(std::string_view report);

// Deletes the crash folder's "ended-", "panic-" and "fault-" entries, of
// whatever kind (a folder with what it holds, a link but not what it points
// to); the log and the run markers stay. Failures are ignored.
void delete_crash_files(const std::filesystem::path &folder);

// What the prompt needs from the desktop.
struct CrashPromptSeams {
  // Shows the question with its two buttons, without an owner window, and
  // waits for it to close: the label of the button pressed, none when it
  // was closed another way.
  std::function<std::optional<std::string>(std::string_view title)> ask;
  // Opens the link with the desktop's handler for its scheme, without
  // waiting for it; a failure is ignored.
  std::function<void(const std::string &link)> open_link;
  std::function<std::string()> system_text;
  std::function<std::string()> architecture;
};

// The prompt, once, on the main thread: modal is set while the question is
// open; "Send report…" mails the report of `folder` (an empty one without a
// folder); whatever the answer, the crash files are deleted then.
void crash_prompt(const std::filesystem::path *folder, bool &modal, const CrashPromptSeams &seams);
