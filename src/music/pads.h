// Playing the pads and the chord options. Playing a pad voices its chord,
// remembers it under a fresh note id and pushes it into the live engine
// instance.
#pragma once

#include <cstdint>
#include <optional>

#include "music/take_event.h"

struct Model;

// Pads 0..6 play their chord; anything else (the sevenths pad 7 included)
// does nothing.
void press_pad(Model &model, uint64_t pad);
// Nothing unless the pad is held.
void release_pad(Model &model, uint64_t pad);
// The chord of pad 0..6 in the current key and options, under a fresh note
// id; a velocity (MIDI) sets the chord's gain and the reported value.
void play_pad_chord(Model &model, uint64_t pad, std::optional<int32_t> velocity);
// Sounds the chord now on the live instance: a release-all, then its notes,
// the first carrying id.
void play_voiced_chord(Model &model, const PlayedChord &chord, int32_t id, int32_t value);
// The tonic chord, reporting nothing.
void preview_tonic_chord(Model &model);
// Lets go of every pad and every option source (focus loss, hide).
void release_all_pads(Model &model);
// The options follow their held sources, mirrored into the engine's flags;
// stamp marks the change for the screen.
void update_chord_modifiers(Model &model, bool stamp);
// The key preview and pending-release timers.
void run_pad_timers(Model &model);
