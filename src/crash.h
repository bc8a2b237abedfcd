// The program's folders on disk, the shared rolling log and the markers that
// let the next start tell whether the last run ended normally.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// The data folder: $XDG_DATA_HOME/Quaverly, else $HOME/.local/share/Quaverly,
// else the relative folder "Quaverly". Every call creates it with its missing
// parents (a failure is ignored) and returns the path either way.
std::filesystem::path app_data_dir();

// The crash folder once init_crash_folder has published it, null before.
// Set once per process and never changed or freed afterwards, so any thread
// may read it without a lock.
const std::filesystem::path* crash_dir();

// Start-up: creates <data_dir>/Crash, publishes it as crash_dir (a later call
// does not replace it), renames the "running-N" markers that other runs left
// behind to "ended-N" (but not those of a run still going, as
// is_running_instance tells) and writes this process's own "running-N"
// marker. Failures are ignored.
void init_crash_folder(const std::filesystem::path& data_dir);

// Whether process `pid` exists and runs the same executable file as this
// process.
bool is_running_instance(uint32_t pid);

// Deletes this process's running marker; nothing before init_crash_folder.
// Async-signal-safe and harmless to repeat.
void remove_running_marker();

// Appends one time-stamped, scrubbed line to "log.txt" in crash_dir, keeping
// the last 200 lines of what the last 64 KiB of the old log hold in whole
// lines; nothing before crash_dir is set. An old log that is not a regular
// file counts as empty and is replaced. Callable from any thread; failures
// are silent.
void log_line(std::string_view message);

// log_line over the given crash folder instead of crash_dir.
void log_line_in(const std::filesystem::path& crash_folder, std::string_view message);

// The text with every occurrence of the user's home folder ($HOME) replaced
// by "~".
std::string scrub_user_profile(std::string_view text);

// "YYYY-MM-DD HH:MM:SS" (UTC) for seconds since 1970-01-01 00:00:00 UTC;
// earlier times give that instant.
std::string log_time_stamp(int64_t seconds_since_epoch);

// A broken invariant: ends the whole process at once with the message.
[[noreturn]] void internal_error(std::string_view message);
