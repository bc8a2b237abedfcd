// The takes folder, where every export of a take is first written as a file
// of its own.
#pragma once

#include <filesystem>
#include <optional>

#include "base/file_handle.h"

// The files the program puts into export folders, one a folder.
inline constexpr char kWavFileName[] = "my chords.wav";
inline constexpr char kMidiFileName[] = "my chords.mid";
inline constexpr char kVideoFileName[] = "Quaverly take.mp4";
// A video while it is written; renamed to kVideoFileName once complete.
inline constexpr char kVideoPartName[] = "Quaverly take.part";

// The private cache folder "Takes", which holds this user's exports.
std::optional<std::filesystem::path> takes_folder();

// A fresh sub-folder of the takes folder, named by 16 upper-case hexadecimal
// digits; none on failure. Any thread.
std::optional<std::filesystem::path> new_export_folder();

// This process's hold on the takes folder, to be kept for as long as it
// runs; none when the folder cannot be used. When no other running process
// holds one, what earlier runs left there goes first: every export folder
// (a real directory named as new_export_folder names them) loses the files
// the program puts there (regular files of the names above) and is removed
// once empty. Links are never followed and nothing else is touched. Main
// thread, at start-up, before any export.
std::optional<UniqueFd> claim_takes_folder();
