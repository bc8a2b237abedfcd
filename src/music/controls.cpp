/*
 * Applies changes to the player's settings in the model and passes them on to the sound engine.
 * Setters store the new value first, because saving and the chord rebuild both work from the
 * model. Knob, bass and key changes refill the chord table, while volume and tempo go to the
 * shared audio state and to a live synth instance if one exists.
 */
#include "music/controls.h"

#include <algorithm>

#include "music/chords.h"
#include "music/model.h"
#include "music/model_internal.h"
#include "music/pads.h"
#include "music/settings.h"
#include "sound/audio_shared.h"
#include "synth.h"

namespace {

void rebuild_model_chords(const Model &model) { rebuild_chords(key_state(model)); }

}  // namespace

void step_knob(Model &model) {
  const int32_t knob = model.saved.knob;
  // The range test precedes the addition, so even a huge stored value wraps to -5 without
  // overflowing.
  const int32_t next = knob >= -5 && knob <= 4 ? knob + 1 : -5;
  if (next == knob) return;
  model.saved.knob = next;
  model.knob_changed_ms = millis_since_start();
  save_settings(model);
  rebuild_model_chords(model);
  model.dirty = true;
}

void set_knob(Model &model, int32_t knob) {
  const int32_t value = std::clamp(knob, -5, 5);
  if (value == model.saved.knob) return;
  model.saved.knob = value;
  model.knob_changed_ms = millis_since_start();
  save_settings(model);
  rebuild_model_chords(model);
  model.dirty = true;
}

void set_volume(Model &model, double volume) {
  model.saved.volume = std::clamp(volume, 0.0, 1.0);
  // The setting stays unsquared: a volume of 0.5 is saved as 0.5 but plays at level 0.25.
  const auto level = static_cast<float>(model.saved.volume * model.saved.volume);
  model.audio_handle.shared->gain.set(level);
  if (SynthInstance *instance = live_instance(model)) synth_set_level(instance, level);
  save_settings(model);
  model.volume_changed_ms = millis_since_start();
  model.dirty = true;
}

// Changes and saves no level.
void touch_volume(Model &model) {
  model.volume_touched = true;
  model.volume_changed_ms = millis_since_start();
  model.dirty = true;
}

void toggle_bass(Model &model) {
  model.saved.bass = !model.saved.bass;
  save_settings(model);
  // Table entries contain the bass note, so MIDI-played chords would otherwise keep the old
  // choice.
  rebuild_model_chords(model);
}

void set_bpm(Model &model, int32_t bpm) {
  model.saved.bpm = std::clamp(bpm, 60, 200);
  const auto tempo = static_cast<double>(model.saved.bpm);
  model.audio_handle.shared->bpm.set(tempo);
  if (SynthInstance *instance = live_instance(model)) synth_set_tempo(instance, tempo);
  save_settings(model);
}

void set_key(Model &model, int32_t tonic, bool minor) {
  model.saved.tonic = tonic;
  model.saved.minor = minor;
  // The last chord belonged to the old key.
  model.last_chord = std::nullopt;
  save_settings(model);
  rebuild_model_chords(model);
  preview_tonic_chord(model);
}
