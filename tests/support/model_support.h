// Helpers for tests that drive a Model.
#pragma once

#include "music/take_event.h"
#include "synth.h"

namespace model_support {

// A one-note chord filed at time seconds into a take.
inline TakeEvent take_event(double time) {
  TakeEvent e;
  e.played.notes = {60};
  e.played.onsets = {0.0};
  e.time = time;
  return e;
}

// The engine's chord options are process-wide: every test starts from none.
inline void reset_engine_options() {
  chord_option_set_seventh(0);
  chord_option_set_ninth(0);
  chord_option_set_strum(0);
}

}  // namespace model_support
