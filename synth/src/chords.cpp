// The process-wide chord table and chord option flags that MIDI-played chords
// are resolved with on the render thread.
#include <cmath>

#include "synth_internal.h"

using namespace synth_detail;

extern "C" {

// Packs the whole chord into one word, so that a single atomic exchange replaces it and a reader
// cannot see half of an old chord. The count sits in the lowest byte and the notes in the seven
// above it: 60, 64, 67 become 0x43403C03. A count of zero or less, or null notes, stores an empty
// chord.
void chord_table_set(uint32_t degree, uint32_t variant, const int32_t *notes, int32_t count) {
  if (degree > 6) return;
  uint64_t word = 0;
  if (count > 0 && notes != nullptr) {
    const int32_t n = count > 7 ? 7 : count;
    word = static_cast<uint64_t>(n);
    for (int32_t i = 0; i < n; ++i) {
      word |= static_cast<uint64_t>(static_cast<uint32_t>(notes[i]) & 0xFFu) << (8 * (i + 1));
    }
  }
  // Four variants per degree fill the 28 entries; a variant of 4 or more wraps round.
  chord_table[degree * 4 + variant % 4].exchange(word);
}

float chord_gain(int32_t count) { return table_chord_gain(count); }

// Spreads velocities 1 to 127 evenly over 30 dB: 127 gives a gain of 1, 1 gives about 0.032.
float velocity_gain(int32_t velocity) {
  const int32_t v = velocity < 1 ? 1 : (velocity > 127 ? 127 : velocity);
  const float db = static_cast<float>(127 - v) * -30.0f / 126.0f;
  return std::pow(10.0f, db / 20.0f);
}

void chord_option_set_seventh(int32_t on) { option_seventh.exchange(on); }
void chord_option_set_ninth(int32_t on) { option_ninth.exchange(on); }
void chord_option_set_strum(int32_t on) { option_strum.exchange(on); }

}  // extern "C"
