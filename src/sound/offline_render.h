// Rendering a take without the output device.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codecs/piano_decoder.h"
#include "sound/audio_shared.h"
#include "sound/resampler.h"

// A take's chord ready to render: every list holds one entry per note.
struct RenderChord {
  std::vector<int32_t> notes;     // MIDI notes
  std::vector<double> onsets;     // seconds after the chord's start
  std::vector<double> durations;  // seconds
  double time = 0.0;              // seconds from the take's start
  float gain = 1.0f;
};

// The chords rendered by a private engine instance at rate, over the piano's
// slots at that rate (shared into the instance, never copied):
// ceil(length * rate) frames (none for a negative or NaN length) at the given
// level, the transport never started. Every chord sounds from the first frame
// at or after its time, in time order (equal times in the given order), each
// cutting the one before. Runs on the caller's thread and touches nothing
// shared but the slots' data, which is read only.
StereoSample render_take_with_slots(std::span<const RenderChord> chords, double length,
                                    std::span<const PianoSlot> piano, float gain, double rate);

// A slot of its own over the note's frames at one rate (at most INT32_MAX of
// them), shareable into any number of instances at that rate.
PianoSlot make_piano_slot(int32_t key, const std::vector<float> &left, const std::vector<float> &right);

// The distinct notes the chords play, ascending: the only ones a render needs.
std::vector<int32_t> take_keys(std::span<const RenderChord> chords);

// render_take_with_slots over the samples, at any rate, that the chords play,
// each resampled to rate into a slot of the render's own.
StereoSample render_take_offline(std::span<const RenderChord> chords, double length,
                                 std::vector<PianoSample> samples, float gain, double rate);
