// The player's controls of the settings: knob, volume, bass, tempo and key.
// Each change is saved to the settings file at once.
#pragma once

#include <cstdint>

struct Model;

// knob + 1, from 5 (or from outside -5..4) to -5.
void step_knob(Model &model);
// Clamps to -5..5; nothing happens when that is the current knob.
void set_knob(Model &model, int32_t knob);
// Clamps to 0..1; the engine level is the volume squared.
void set_volume(Model &model, double volume);
void touch_volume(Model &model);
void toggle_bass(Model &model);
// Clamps to 60..200.
void set_bpm(Model &model, int32_t bpm);
// Stores the key, forgets the last chord and sounds the new tonic chord.
void set_key(Model &model, int32_t tonic, bool minor);
