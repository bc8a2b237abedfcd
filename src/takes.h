// The takes folder, where every export of a take is first written as a file
// of its own, and the WAV and MIDI exports of the take.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "audio_piano.h"
#include "model.h"
#include "take_event.h"
#include "platform.h"

// The files the program puts into export folders, one a folder.
inline constexpr char kWavFileName[] = "my chords.wav";
inline constexpr char kMidiFileName[] = "my chords.mid";
inline constexpr char kVideoFileName[] = "Quaverly take.mp4";
// A video while it is written; renamed to kVideoFileName once complete.
inline constexpr char kVideoPartName[] = "Quaverly take.part";

// A private folder of this user's cache: "Quaverly/<name>" in
// $XDG_CACHE_HOME (when absolute), else in $HOME/.cache, else (no absolute
// home) "Quaverly <name>-<uid>" in the temporary folder. Created 0700 with
// its missing parents; none unless it is a real directory (not a link) owned
// by this user with mode 0700, since a shared temporary folder lets anyone
// create it first.
std::optional<std::filesystem::path> private_cache_folder(std::string_view name);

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

// Renders the take present at 44,100 Hz with its reverb tail and writes it
// as kWavFileName in a new export folder; the path, or none when no take
// is present, its data would not fit a WAV file's 32-bit sizes, or anything
// fails (a folder or file made before the failure stays). The default
// device's rate readies the piano cache on the way, as for every render.
// Blocks the calling (main) thread for the whole render and write.
std::optional<std::filesystem::path> export_wav(const Model &model,
                                                const DefaultRateQuery &default_rate);

// The take as a Standard MIDI File: format 0, one track at 480 ticks per
// quarter note with the tempo and a program change to program 0, then a note
// on and a note off for every note of every event, timed as the offline
// render times them and ended where the next chord starts (at least one tick
// after its start). At one tick the note offs go first. Notes outside
// 0..127 have no place in the file and are left out.
std::vector<uint8_t> midi_file_bytes(std::span<const TakeEvent> take, int32_t bpm);

// The take present written as kMidiFileName in a new export folder; the
// path, or none when no take is present or anything fails (a folder or file
// made before the failure stays). Main thread.
std::optional<std::filesystem::path> export_midi(const Model &model);
