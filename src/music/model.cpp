#include "music/model.h"

#include <algorithm>
#include <utility>

#include "music/model_internal.h"

Model::Model(AudioHandle handle, std::filesystem::path dir)
    : data_dir(std::move(dir)), audio_handle(std::move(handle)) {}

KeyState key_state(const Model &model) {
  return KeyState{model.saved.tonic, model.saved.minor, model.saved.knob,
                  model.saved.bass,  model.seventh,     model.ninth};
}

SynthInstance *live_instance(const Model &model) { return model.audio_handle.shared->instance.load(); }

// The instance is read first: audio-control raises the generation before the
// exchange, so a pair read this way may pair the outgoing instance with the
// new generation (it is being replaced, which the next read shows anyway)
// but never a new instance with an old generation.
EngineRef live_engine(const Model &model) {
  const AudioShared &shared = *model.audio_handle.shared;
  SynthInstance *instance = shared.instance.load();
  return EngineRef{instance, shared.instance_generation.load()};
}

// The instance's own rate, the output rate without one.
double engine_rate(const Model &model, const SynthInstance *instance) {
  return instance != nullptr ? synth_sample_rate(instance) : output_sample_rate(model.audio_handle);
}

double output_sample_rate(const AudioHandle &handle) { return handle.shared->sample_rate.get(); }

void apply_dirty_rule(Model &model) {
  double latest = std::max({model.last_press_ms, model.knob_changed_ms, model.volume_changed_ms,
                            model.modifier_changed_ms});
  for (double stamp : model.pad_release_ms) latest = std::max(latest, stamp);
  const bool quiet = millis_since_start() - latest > 2000.0;
  // A take that only lies there, not playing, needs no timers: nothing about
  // it changes until an event does.
  const bool still = model.record_state == RecordState::Idle ||
                     (model.record_state == RecordState::TakePresent && !model.playing);
  if (quiet && still && !model.metronome && model.held_pads.empty() &&
      !model.knob_dragging && !model.volume_touched && model.preview_pending != 1 &&
      model.pending_releases.empty()) {
    model.dirty = false;
  }
}
