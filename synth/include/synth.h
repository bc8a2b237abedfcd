/*
 * Quaverly's sound engine: a sampled piano with metronome clicks, reverb, a
 * compressor and a soft clipper, behind a flat C interface.
 *
 * One SynthInstance renders at one sample rate. The caller makes SampleSlots
 * and installs them (an installed slot belongs to the instance), pushes
 * commands from one producer thread per queue, calls synth_render from one
 * rendering thread and drains note-started events on the consuming thread.
 * Every function accepts a NULL instance or slot and then does nothing.
 */
#ifndef QUAVERLY_SYNTH_H
#define QUAVERLY_SYNTH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SynthInstance SynthInstance;
typedef struct SampleSlot SampleSlot;

/* The id of a note that reports no note-started event. */
enum { NO_ID = -1000000 };

/* Returns NULL when rate is not finite, below 1000 Hz or above 1 MHz. */
SynthInstance *synth_create(double rate);
void synth_destroy(SynthInstance *instance);

/* Overwrites frames samples of both buffers; frames <= 0 still takes the
 * queued commands. Real-time safe: no allocation, lock, wait or I/O. */
void synth_render(SynthInstance *instance, float *left, float *right, int32_t frames);

/* Main command queue (one producer thread). A full queue drops the push. */
void synth_push_note(SynthInstance *instance, uint32_t note, float gain, double delay_s,
                     double duration_s, int32_t id, int32_t value);
void synth_schedule_note(SynthInstance *instance, uint32_t note, float gain, int64_t frame,
                         double duration_s, int32_t id, int32_t value);
void synth_release_all(SynthInstance *instance);
void synth_schedule_release_all(SynthInstance *instance, int64_t frame);
void synth_clear_scheduled(SynthInstance *instance);
void synth_start_transport(SynthInstance *instance, double delay_s, int32_t count_in_beats);
void synth_stop_transport(SynthInstance *instance);

void synth_set_tempo(SynthInstance *instance, double bpm);
void synth_set_level(SynthInstance *instance, float level);
void synth_set_metronome(SynthInstance *instance, int32_t on);
/* The instance that MIDI input plays into; NULL for none. */
void synth_set_live_instance(SynthInstance *instance);

/* Moves up to max pending note-started events, oldest first; returns the count. */
int32_t synth_drain_events(SynthInstance *instance, int32_t *ids, int64_t *frames,
                           int32_t *values, int32_t max);

int64_t synth_frames_rendered(const SynthInstance *instance);
/* Read the beat count before the next-beat frame: the pair is then consistent. */
int64_t synth_beat_count(const SynthInstance *instance);
int64_t synth_next_beat_frame(const SynthInstance *instance);
int32_t synth_transport_running(const SynthInstance *instance);
float synth_take_peak(SynthInstance *instance);
int32_t synth_active_voices(const SynthInstance *instance);
double synth_sample_rate(const SynthInstance *instance);

/* right may be NULL for mono; frames <= 0 gives an empty slot. */
SampleSlot *sample_slot_make(const float *left, const float *right, int32_t frames);
/* A new slot over slot's data, which is shared, not copied: it lasts until
 * the last slot over it is freed. NULL for NULL. */
SampleSlot *sample_slot_share(const SampleSlot *slot);
/* Installs slot for note and returns the previous one (the caller's again).
 * A note of 128 or more installs nothing and returns slot. */
SampleSlot *sample_slot_swap(SynthInstance *instance, uint32_t note, SampleSlot *slot);
void sample_slot_free(SampleSlot *slot);
int32_t sample_slot_frames(const SampleSlot *slot);

/* The process-wide chord table that MIDI-played chords are looked up in. */
void chord_table_set(uint32_t degree, uint32_t variant, const int32_t *notes, int32_t count);
float chord_gain(int32_t count);
float velocity_gain(int32_t velocity);
void chord_option_set_seventh(int32_t on);
void chord_option_set_ninth(int32_t on);
void chord_option_set_strum(int32_t on);

/* The process-wide map from MIDI note to scale degree 0..6. */
void midi_note_map_set(uint32_t note, uint32_t degree);
int32_t midi_note_map_get(uint32_t note);
/* Plays the note's chord on the live instance unless strum is on; returns
 * the degree or -1. Safe to call from several MIDI threads at once. */
int32_t midi_note_push(uint32_t note, int32_t velocity);

/* The reverb's impulse response at rate: fills up to capacity frames of both
 * buffers and returns how many it wrote. */
uint32_t synth_reverb_impulse(double rate, float *left, float *right, uint32_t capacity);
/* A unit impulse through a fresh reverb at rate, frames long: 512 frames of
 * latency, then the impulse response. */
void reverb_impulse_response(double rate, float *left, float *right, int32_t frames);

#ifdef __cplusplus
}
#endif

#endif
