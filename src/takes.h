// The takes folder, where every export of a take is first written as a file
// of its own, and the WAV export of the take.
#pragma once

#include <filesystem>
#include <optional>

#include "audio_piano.h"
#include "model.h"

// The private folder of this user's exports: "Quaverly/Takes" in
// $XDG_CACHE_HOME (when absolute), else in $HOME/.cache, else (no absolute
// home) "Quaverly Takes-<uid>" in the temporary folder. Created 0700 with its
// missing parents; none unless it is a real directory (not a link) owned by
// this user with mode 0700, since a shared temporary folder lets anyone
// create it first.
std::optional<std::filesystem::path> takes_folder();

// A fresh sub-folder of the takes folder, named by 16 upper-case hexadecimal
// digits; none on failure. Nothing ever removes these folders. Any thread.
std::optional<std::filesystem::path> new_export_folder();

// Renders the take present at 44,100 Hz with its reverb tail and writes it
// as "my chords.wav" in a new export folder; the path, or none when no take
// is present, its data would not fit a WAV file's 32-bit sizes, or anything
// fails (a folder or file made before the failure stays). The default
// device's rate readies the piano cache on the way, as for every render.
// Blocks the calling (main) thread for the whole render and write.
std::optional<std::filesystem::path> export_wav(const Model &model,
                                                const DefaultRateQuery &default_rate);
