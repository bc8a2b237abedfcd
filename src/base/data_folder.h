// The program's folders on disk and the markers that let the next start tell
// whether the last run ended normally.
#pragma once

#include <cstdint>
#include <filesystem>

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

// For tests, which run many start-ups in one process: takes the published
// crash folder back, so that the next init_crash_folder publishes anew. The
// program itself never calls it.
void forget_crash_folder_for_tests();

// Whether process `pid` exists and runs the same executable file as this
// process.
bool is_running_instance(uint32_t pid);

// Deletes this process's running marker; nothing before init_crash_folder.
// Async-signal-safe and harmless to repeat.
void remove_running_marker();
