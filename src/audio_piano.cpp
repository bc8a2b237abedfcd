#include "audio_piano.h"

// Nothing is loaded yet: instances start without samples.
void prepare_piano_at_rate(AudioShared &, SynthInstance *, double) {}
