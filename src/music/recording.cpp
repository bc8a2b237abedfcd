#include "music/recording.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "music/chords.h"
#include "music/model.h"
#include "music/model_internal.h"
#include "music/take_playback.h"
#include "saturate.hpp"
#include "sound/audio_shared.h"
#include "synth.h"

namespace {

double bar_seconds(int32_t bpm) { return 4.0 * 60.0 / static_cast<double>(std::max(bpm, 1)); }

// The count-in ends as the record button would end it: a take that was there
// stays, and the metronome clicks on only where no take is.
void cancel_count_in(Model &model) {
  SynthInstance *instance = live_instance(model);
  model.record_state = model.take.empty() ? RecordState::Idle : RecordState::TakePresent;
  model.count_in_beats = 0;
  synth_stop_transport(instance);
  if (model.metronome && model.record_state == RecordState::Idle) synth_start_transport(instance, 0.08, 0);
}

void stop_recording(Model &model) {
  const EngineRef live = live_engine(model);
  SynthInstance *instance = live.instance;
  // Once the recording's instance was replaced, its last clock reading.
  if (live == model.record_instance) model.record_clock = synth_frames_rendered(instance);
  const double elapsed =
      static_cast<double>(model.record_clock - model.record_start_frame) / model.record_rate;
  model.take_seconds = model.raw_seconds = elapsed;
  model.raw_take = model.take;
  finalize_take(model);
  model.record_state = model.take.empty() ? RecordState::Idle : RecordState::TakePresent;
  if (!(model.take.empty() && model.metronome)) synth_stop_transport(instance);
}

void arm_count_in(Model &model) {
  if (model.playing) stop_playback(model, live_instance(model));
  // The undo slot is emptied only when the recording replaces the take: a
  // cancelled count-in leaves both as they were.
  model.picker_open = false;
  model.count_in_done = false;
  model.record_state = RecordState::CountIn;
  model.count_in_beats = 0;
  model.last_beat_count = 0;
  model.count_in_events.clear();
  wake_engine(model.audio_handle);
  model.record_instance = live_engine(model);
  SynthInstance *instance = model.record_instance.instance;
  model.record_rate = engine_rate(model, instance);
  model.record_clock = synth_frames_rendered(instance);
  model.arm_frame = model.record_clock + sat::trunc<int64_t>(0.03 * model.record_rate);
  synth_start_transport(instance, 0.08, 4);
}

void start_recording(Model &model, SynthInstance *instance) {
  model.record_state = RecordState::Recording;
  model.count_in_beats = 0;
  model.take = std::move(model.count_in_events);
  model.count_in_events.clear();
  model.undo_take.clear();
  model.recording_seconds = 0;
  model.take_version += 1;
  model.recording_started_ms = millis_since_start();
  if (!model.metronome) synth_stop_transport(instance);
}

// The end of a count-in or recording whose instance was replaced, beat
// tracking, and the start of the recording on the fifth beat.
void track_recording(Model &model, const EngineRef &live) {
  const bool armed =
      model.record_state == RecordState::CountIn || model.record_state == RecordState::Recording;
  if (armed && live != model.record_instance) {
    // The output reopened on another instance: its clock is not the one the
    // count-in or the take is timed by.
    if (model.record_state == RecordState::CountIn) {
      cancel_count_in(model);
    } else {
      stop_recording(model);
    }
    model.dirty = true;
    return;
  }
  SynthInstance *instance = live.instance;
  // The count before the frame: a new count then comes with its own frame.
  const int64_t beats = synth_beat_count(instance);
  const int64_t clock = synth_frames_rendered(instance);
  if (armed) model.record_clock = clock;
  if (beats != model.last_beat_count) {
    if (model.record_state != RecordState::CountIn) {
      model.last_beat_count = beats;
    } else if (clock >= model.arm_frame) {
      // Earlier counts may still be a previous transport's.
      model.last_beat_count = beats;
      model.count_in_beats = static_cast<int32_t>(std::min<int64_t>(beats, 4));
      if (beats >= 4 && !model.count_in_done) {
        model.count_in_done = true;
        model.record_start_frame = synth_next_beat_frame(instance);
      }
    }
  }
  if (model.record_state == RecordState::CountIn && model.count_in_done &&
      clock >= model.record_start_frame) {
    start_recording(model, instance);
  }
}

TakeEvent midi_take_event(const Model &model, int32_t degree, int32_t velocity, double time) {
  const KeyState key = key_state(model);
  TakeEvent event;
  event.played.notes =
      voice_chord(degree, key.tonic, key.minor, key.knob + 2, key.seventh, key.ninth, key.bass);
  event.played.onsets.assign(event.played.notes.size(), 0.0);
  event.played.gain = velocity_gain(velocity);
  event.label = chord_name(key, static_cast<uint64_t>(degree));
  event.pad = static_cast<uint64_t>(degree);
  event.time = time;
  event.velocity = velocity;
  event.seventh = key.seventh;
  event.ninth = key.ninth;
  return event;
}

// One note-started report while counting in or recording.
void file_chord_report(Model &model, int32_t id, int64_t frame, int32_t value) {
  const bool recording = model.record_state == RecordState::Recording;
  const bool filing = recording || (model.record_state == RecordState::CountIn && model.count_in_done);
  if (!filing) return;
  const double rate = model.record_rate;
  // A sixteenth note: a chord that early still counts as on the first beat.
  const int64_t tolerance =
      sat::trunc<int64_t>(60.0 / static_cast<double>(std::max(model.saved.bpm, 1)) * 0.25 * rate);
  if (frame < model.record_start_frame - tolerance) return;
  const auto live = id >= 0 ? model.live_chords.find(static_cast<uint32_t>(id)) : model.live_chords.end();
  if (!recording) {
    // Only pad chords are kept from the count-in; they start the take.
    if (live == model.live_chords.end()) return;
    TakeEvent event = live->second;
    event.time = 0.0;
    model.count_in_events.push_back(std::move(event));
    return;
  }
  const double time = std::max(0.0, static_cast<double>(frame - model.record_start_frame) / rate);
  if (id >= -7 && id <= -1) {
    model.take.push_back(midi_take_event(model, -1 - id, value, time));
  } else if (live != model.live_chords.end()) {
    TakeEvent event = live->second;
    event.time = time;
    model.take.push_back(std::move(event));
  }
}

void file_engine_events(Model &model, SynthInstance *instance) {
  constexpr int32_t kMost = 64;
  std::array<int32_t, kMost> ids{};
  std::array<int64_t, kMost> frames{};
  std::array<int32_t, kMost> values{};
  const int32_t n = synth_drain_events(instance, ids.data(), frames.data(), values.data(), kMost);
  for (int32_t i = 0; i < n; ++i) {
    if (ids[i] >= kPlaybackIds) {
      file_playback_report(model, ids[i]);
    } else {
      file_chord_report(model, ids[i], frames[i], values[i]);
    }
  }
  // The clock read when this step checked the instance: a fresh reading
  // could already come from one that replaced it.
  if (model.record_state == RecordState::Recording) {
    model.recording_seconds = sat::trunc<int32_t>(
        static_cast<double>(model.record_clock - model.record_start_frame) / model.record_rate);
  }
}

}  // namespace

void toggle_record(Model &model) {
  switch (model.record_state) {
    case RecordState::Idle:
    case RecordState::TakePresent:
      arm_count_in(model);
      break;
    case RecordState::CountIn:
      cancel_count_in(model);
      break;
    case RecordState::Recording:
      stop_recording(model);
      break;
  }
  model.dirty = true;
}

void finalize_take(Model &model) {
  std::vector<TakeEvent> events = model.raw_take;
  std::ranges::stable_sort(events, {}, &TakeEvent::time);
  const bool quantize = model.saved.quantize && !events.empty();
  const double bar = bar_seconds(model.saved.bpm);
  if (quantize) {
    const double grid = bar / 8.0;
    std::vector<TakeEvent> kept;
    kept.push_back(std::move(events.front()));
    kept.back().time = 0.0;
    int64_t last_slot = 0;
    for (size_t i = 1; i < events.size(); ++i) {
      TakeEvent &event = events[i];
      const int64_t slot = std::max<int64_t>(0, sat::round<int64_t>(event.time / grid));
      // 70 % of the way to its eighth note.
      event.time =
          std::max(0.0, event.time + 0.7 * (static_cast<double>(slot) * grid - event.time));
      if (slot == last_slot) {
        kept.back() = std::move(event);  // the later chord of a slot wins
      } else {
        kept.push_back(std::move(event));
      }
      last_slot = slot;
    }
    events = std::move(kept);
  }
  // bar first: a NaN length gives one bar.
  double length = std::max(bar, std::round(model.raw_seconds / bar) * bar);
  if (!events.empty()) {
    while (length <= events.back().time + 1e-9) length += bar;
  }
  for (size_t i = 0; i < events.size(); ++i) {
    const double end = i + 1 < events.size() ? events[i + 1].time : length;
    events[i].release = quantize ? std::optional<double>(end - events[i].time) : std::nullopt;
  }
  model.take = std::move(events);
  model.take_seconds = model.loop_seconds = length;
  model.take_version += 1;
}

void run_engine_steps(Model &model) {
  const EngineRef live = live_engine(model);
  if (live.instance == nullptr) return;
  track_recording(model, live);
  if (model.playing) schedule_take_playback(model);
  file_engine_events(model, live.instance);
}
