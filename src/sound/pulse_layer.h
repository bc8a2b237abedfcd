// The audio output layer over libpulse.
#pragma once

#include <memory>

#include "sound/output_layer.h"

// The layer over the PulseAudio client library (PulseAudio and PipeWire
// servers alike). Device identities are "pulse:" and the sink's name. Not
// for concurrent use: it lives on the thread that owns the streams.
std::unique_ptr<AudioLayer> make_pulse_layer();
