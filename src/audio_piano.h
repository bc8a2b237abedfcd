// The piano sample store: decoding the piano folder once, the copy resampled
// to the output rate, and installing samples into engine instances.
#pragma once

#include "audio.h"
#include "synth.h"

// Makes sure the cache is at rate and installs every cached sample into the
// instance. Called for every new instance before it sounds.
void prepare_piano_at_rate(AudioShared &shared, SynthInstance *instance, double rate);
