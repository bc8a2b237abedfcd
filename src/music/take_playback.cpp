#include "music/take_playback.h"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "music/model.h"
#include "music/model_internal.h"
#include "saturate.hpp"
#include "sound/audio_shared.h"
#include "synth.h"

namespace {

double note_duration(const TakeEvent &event, size_t i) {
  const std::optional<std::vector<double>> &durations = event.played.durations;
  if (durations && i < durations->size()) return (*durations)[i];
  if (event.release) {
    const double d = *event.release - event.played.onsets[i];
    return d > 0.05 ? d : 0.05;
  }
  return 1.9;
}

void schedule_event(SynthInstance *instance, const TakeEvent &event, size_t index, int64_t frame,
                    double rate) {
  const PlayedChord &chord = event.played;
  // Pushed before the notes: entries of one frame fire in push order, so the
  // previous chord ends and then this one starts.
  synth_schedule_release_all(instance, frame);
  const float gain = chord_gain(static_cast<int32_t>(chord.notes.size())) * chord.gain;
  for (size_t i = 0; i < chord.notes.size(); ++i) {
    synth_schedule_note(instance, static_cast<uint32_t>(chord.notes[i]), gain,
                        frame + sat::round<int64_t>(rate * chord.onsets[i]), note_duration(event, i),
                        i == 0 ? kPlaybackIds + static_cast<int32_t>(index) : NO_ID, event.velocity);
  }
}

}  // namespace

void stop_playback(Model &model, SynthInstance *instance) {
  model.playing = false;
  model.audio_handle.shared->take_playing = false;
  synth_clear_scheduled(instance);
}

void file_playback_report(Model &model, int32_t id) {
  if (!model.playing) return;
  const auto index = static_cast<size_t>(id - kPlaybackIds);
  if (index >= model.take.size()) return;
  const TakeEvent &event = model.take[index];
  model.held_pads.insert(event.pad);
  model.last_chord = event.label;
  model.pending_releases.push_back(
      PendingRelease{event.pad, millis_since_start() + event.held * 1000.0});
}

void toggle_playback(Model &model) {
  if (model.playing) {
    stop_playback(model, live_instance(model));
    return;
  }
  if (model.record_state != RecordState::TakePresent || model.take.empty()) return;
  wake_engine(model.audio_handle);
  model.playing = true;
  model.audio_handle.shared->take_playing = true;
  model.loops_queued = 0;
  model.playback_event = 0;
  model.playback_instance = live_engine(model);
  SynthInstance *instance = model.playback_instance.instance;
  model.playback_start_frame = synth_frames_rendered(instance) +
                               sat::trunc<int64_t>(0.05 * engine_rate(model, instance));
  schedule_take_playback(model);
  model.dirty = true;
}

void schedule_take_playback(Model &model) {
  if (!model.playing) return;
  const EngineRef live = live_engine(model);
  if (live.instance == nullptr) return;
  if (live != model.playback_instance) {
    // The output reopened: the schedule belonged to the replaced instance.
    stop_playback(model, live.instance);
    return;
  }
  if (model.take.empty()) return;
  const double rate = synth_sample_rate(live.instance);
  const int64_t loop = sat::round<int64_t>(model.loop_seconds * rate);
  if (loop <= 0) return;
  const int64_t clock = synth_frames_rendered(live.instance);
  const int64_t horizon = sat::add(clock, sat::trunc<int64_t>(rate));
  for (;;) {
    if (model.playback_event >= model.take.size()) {
      model.loops_queued += 1;
      model.playback_event = 0;
    }
    const TakeEvent &event = model.take[model.playback_event];
    // Passes are reached only while they start before the horizon, so the
    // product stays near the clock.
    const int64_t pass_start = sat::add(model.playback_start_frame, model.loops_queued * loop);
    const int64_t frame = sat::add(pass_start, sat::round<int64_t>(event.time * rate));
    if (frame >= horizon) break;
    // A chord the clock has passed (the main thread was held up) is left
    // out rather than sounded late together with every other one missed.
    if (frame >= clock) schedule_event(live.instance, event, model.playback_event, frame, rate);
    model.playback_event += 1;
  }
}

void drop_take(Model &model) {
  if (model.record_state != RecordState::TakePresent) return;
  SynthInstance *instance = live_instance(model);
  if (model.playing) stop_playback(model, instance);
  model.undo_take = std::move(model.take);
  model.take.clear();
  model.record_state = RecordState::Idle;
  model.take_dropped = true;
  // With no take the metronome clicks again.
  if (model.metronome && instance != nullptr) synth_start_transport(instance, 0.08, 0);
}

void undo_drop_take(Model &model) {
  if (model.record_state != RecordState::Idle || model.undo_take.empty()) return;
  model.take = std::move(model.undo_take);
  model.undo_take.clear();
  model.record_state = RecordState::TakePresent;
  model.take_dropped = false;
  // The metronome is silent while a take exists.
  synth_stop_transport(live_instance(model));
}

RenderChord take_render_form(const TakeEvent &event) {
  RenderChord chord;
  chord.notes = event.played.notes;
  chord.onsets = event.played.onsets;
  for (size_t i = 0; i < chord.notes.size(); ++i) chord.durations.push_back(note_duration(event, i));
  chord.time = event.time;
  chord.gain = event.played.gain;
  return chord;
}
