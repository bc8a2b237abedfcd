// The log over the crash folder: one time-stamped line a call, the last 200
// kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// Appends one time-stamped line to "log.txt" in crash_dir, the message as
// single_line_text gives it, scrubbed, keeping the last 200 lines of what the
// last 64 KiB of the old log hold in whole lines; nothing before crash_dir is
// set. One call is one line, whatever the message holds. An old log that is
// not a regular file counts as empty and is replaced. Callable from any
// thread; failures are silent.
void log_line(std::string_view message);

// log_line, and the same one line on standard error, for the modules whose
// lines are also printed.
void log_and_print(std::string_view message);

// log_line over the given crash folder instead of crash_dir.
void log_line_in(const std::filesystem::path& crash_folder, std::string_view message);

// The text as one line of valid UTF-8 that drives no terminal: every
// ill-formed sequence, line break (LF, CR, VT, FF, NEL, U+2028, U+2029) and
// other control character (C0, DEL, C1) becomes U+FFFD. For a log line, and
// for the same text printed to standard error beside it.
std::string single_line_text(std::string_view text);

// The text with every occurrence of the user's home folder ($HOME) replaced
// by "~".
std::string scrub_user_profile(std::string_view text);

// "YYYY-MM-DD HH:MM:SS" (UTC) for seconds since 1970-01-01 00:00:00 UTC;
// earlier times give that instant.
std::string log_time_stamp(int64_t seconds_since_epoch);
