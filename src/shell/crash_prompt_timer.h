// The crash prompt's start: whether an earlier run left crash reports, and
// the timer that brings the question up once the start has settled.
#pragma once

#include <chrono>
#include <filesystem>

class EventProxy;

// Whether the crash folder holds a report of an earlier run ("ended-",
// "panic-" or "fault-" files).
bool crash_folder_has_reports(const std::filesystem::path &folder);

// How long after the first resume the question comes: long enough for the
// start to have settled.
inline constexpr std::chrono::seconds kCrashPromptDelay{6};

// Starts an unnamed thread that sleeps kCrashPromptDelay and then posts the
// prompt over the crash folder, through the App's crash prompt seams, as a
// Run event (dropped when the loop has ended, and the crash files then stay
// for the next start). Ends the process when the thread cannot be started.
void start_crash_prompt_timer(const EventProxy &proxy);
