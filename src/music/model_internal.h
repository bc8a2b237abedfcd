// What the model's own files (controls, pads, recording, take playback)
// share: the live engine instance as they see it, and the steps of take
// playback that recording also takes. Not for the model's users.
#pragma once

#include <cstdint>

#include "music/model.h"
#include "synth.h"

SynthInstance *live_instance(const Model &model);
// The live instance and its generation, read together.
EngineRef live_engine(const Model &model);
double engine_rate(const Model &model, const SynthInstance *instance);

// Ends playback and clears what it scheduled on the instance.
void stop_playback(Model &model, SynthInstance *instance);
// A playback report of the engine lights the pad of its take event.
void file_playback_report(Model &model, int32_t id);
