// MIDI files: the take as a Standard MIDI File, and its export as one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "music/model.h"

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
