// A take's chords as they were played: each one's voiced notes and how the
// pad was played.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "music/chords.h"
#include "synth.h"

// A voiced chord to sound.
struct PlayedChord {
  std::vector<int32_t> notes;  // MIDI notes, ascending
  std::vector<double> onsets;  // seconds after the chord's start, one per note
  std::optional<std::vector<double>> durations;  // seconds per note; none for live chords
  float gain = 1.0f;
};

// One chord of a take, or a live chord waiting for its start report.
struct TakeEvent {
  std::optional<double> release;  // seconds after `time` at which the notes end
  PlayedChord played;
  ChordLabel label;
  uint64_t pad = 0;  // scale degree 0..6
  double time = 0.0;  // seconds from the take's start
  double held = 0.2;  // seconds the pad was held: 0.2 until released, then >= 0.05
  int32_t velocity = 100;
  bool seventh = false;
  bool ninth = false;
  // The engine note id a pad chord was played under, NO_ID for other chords:
  // a release that comes before the chord's start report finds its own chord
  // by it, not the pad's previous one.
  int32_t id = NO_ID;
};
