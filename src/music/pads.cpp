/*
 * Turns pad presses, the chord options and the key preview into notes on the live engine instance,
 * and keeps what recording needs to know of them. A pad press goes through play_pad_chord, which
 * voices the chord, stores it in live_chords under a new note id and hands it to
 * play_voiced_chord; the preview takes that last step alone. When the engine reports that id as
 * started, recording.cpp copies the stored chord into the take, and release_pad fills in how long
 * it was held. The option flags are read at the press, so a later change affects the next chord.
 */
#include "music/pads.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "music/chords.h"
#include "music/model.h"
#include "music/model_internal.h"
#include "saturate.hpp"
#include "sound/audio_shared.h"
#include "synth.h"

namespace {

void stamp_release(Model &model, uint64_t pad, double now) {
  if (pad < model.pad_release_ms.size()) model.pad_release_ms[pad] = now;
}

void prune_live_chords(std::map<uint32_t, TakeEvent> &chords, int32_t new_id) {
  // Runs before the new chord is inserted, so the map tops out at 65 entries. With 65 stored and
  // new id 100, ids 37 to 99 stay, and 36, at distance 64, goes.
  if (chords.size() <= 64) return;
  // Unsigned distance: ids from before the counter wrapped count as far below.
  const auto id = static_cast<uint32_t>(new_id);
  std::erase_if(chords, [id](const auto &entry) { return id - entry.first > 63u; });
}

}  // namespace

void press_pad(Model &model, uint64_t pad) {
  if (pad > 6) return;
  model.held_pads.insert(pad);
  play_pad_chord(model, pad, std::nullopt);
}

void release_pad(Model &model, uint64_t pad) {
  if (model.held_pads.erase(pad) == 0) return;
  stamp_release(model, pad, millis_since_start());
  if (model.record_state == RecordState::Recording) {
    const auto frame = model.press_frames.find(pad);
    const auto id = model.press_ids.find(pad);
    if (frame != model.press_frames.end() && id != model.press_ids.end()) {
      const int64_t clock = synth_frames_rendered(live_instance(model));
      // Held time in seconds, at least 0.05: 4800 frames at 48000 give 0.1, while 960 frames give
      // 0.02 and are raised to 0.05.
      const double held = std::max(
          static_cast<double>(clock - frame->second) / output_sample_rate(model.audio_handle), 0.05);
      // The chord of this press: filed already, or still waiting for its
      // start report (a quick tap), when its copy is filed later.
      const auto live = model.live_chords.find(static_cast<uint32_t>(id->second));
      if (live != model.live_chords.end()) live->second.held = held;
      // Searched from the newest event back, because ids repeat once the counter wraps.
      const auto filed =
          std::ranges::find(model.take.rbegin(), model.take.rend(), id->second, &TakeEvent::id);
      if (filed != model.take.rend()) filed->held = held;
    }
  }
  model.dirty = true;
}

void play_pad_chord(Model &model, uint64_t pad, std::optional<int32_t> velocity) {
  const KeyState key = key_state(model);
  PlayedChord chord;
  chord.notes = voice_chord(static_cast<int32_t>(pad), key.tonic, key.minor, key.knob + 2, key.seventh,
                            key.ninth, key.bass);
  // Strummed, the last note of three or more comes an eighth note after the first.
  const size_t n = chord.notes.size();
  // At 120 bpm an eighth is 0.25 s, so four strummed notes start at about 0, 0.083, 0.167 and 0.25
  // s; the max keeps a zero tempo from dividing by zero.
  const double spread = n >= 3 ? static_cast<double>(n - 1) : 1.0;
  const double eighth = 60.0 / static_cast<double>(std::max(model.saved.bpm, 1)) * 0.5;
  for (size_t i = 0; i < n; ++i) {
    chord.onsets.push_back(model.strum ? static_cast<double>(i) * eighth / spread : 0.0);
  }
  chord.gain = velocity ? velocity_gain(*velocity) : 1.0f;
  ChordLabel label = chord_name(key, pad);

  // Wraps from 499999 to 0, which keeps pad ids clear of the playback ids that file_engine_events
  // tells apart by size.
  const int32_t id = sat::mod(model.note_id_counter + 1, kPadNoteIds);
  model.note_id_counter = id;
  prune_live_chords(model.live_chords, id);
  TakeEvent event;
  event.played = chord;
  event.label = label;
  event.pad = pad;
  event.velocity = velocity.value_or(100);
  event.seventh = model.seventh;
  event.ninth = model.ninth;
  event.id = id;
  // The event's time is left unset here; file_chord_report sets it on its copy from the reported
  // start frame.
  model.live_chords.insert_or_assign(static_cast<uint32_t>(id), std::move(event));

  play_voiced_chord(model, chord, id, velocity.value_or(100));
  model.press_frames[pad] = synth_frames_rendered(live_instance(model));
  model.press_ids[pad] = id;
  model.last_chord = std::move(label);
  model.options_shown = false;
  model.last_press_ms = millis_since_start();
  model.dirty = true;
}

void play_voiced_chord(Model &model, const PlayedChord &chord, int32_t id, int32_t value) {
  wake_engine(model.audio_handle);
  model.audio_handle.shared->last_activity_ms = millis_since_start();
  SynthInstance *instance = live_instance(model);
  if (instance == nullptr) return;
  synth_release_all(instance);
  const float gain = chord_gain(static_cast<int32_t>(chord.notes.size())) * chord.gain;
  // Live notes always last 1.9 s unless the next chord releases them.
  for (size_t i = 0; i < chord.notes.size(); ++i) {
    // One id per chord gives one start report; an id on each note would file the same chord
    // several times.
    synth_push_note(instance, static_cast<uint32_t>(chord.notes[i]), gain, chord.onsets[i], 1.9,
                    i == 0 ? id : NO_ID, value);
  }
}

void preview_tonic_chord(Model &model) {
  model.preview_pending = 0;
  PlayedChord chord;
  chord.notes = voice_chord(0, model.saved.tonic, model.saved.minor, model.saved.knob + 2, false, model.ninth,
                            model.saved.bass);
  chord.onsets.assign(chord.notes.size(), 0.0);
  play_voiced_chord(model, chord, NO_ID, 100);
}

void release_all_pads(Model &model) {
  // A copy, since release_pad erases from held_pads during the loop.
  const std::set<uint64_t> held = model.held_pads;
  for (uint64_t pad : held) release_pad(model, pad);
  // The sources go too, or the next update_chord_modifiers would switch the options back on.
  model.seventh_tab = model.seventh_digit = model.seventh_pad = false;
  model.ninth_shift = model.ninth_digit = false;
  model.strum_space = model.strum_digit = false;
  if (model.seventh) {
    model.seventh = false;
    chord_option_set_seventh(0);
  }
  if (model.ninth) {
    model.ninth = false;
    chord_option_set_ninth(0);
  }
  if (model.strum) {
    model.strum = false;
    chord_option_set_strum(0);
  }
  model.options_shown = false;
  if (model.knob_dragging) {
    model.knob_dragging = false;
    model.knob_changed_ms = millis_since_start();
    model.dirty = true;
  }
}

void update_chord_modifiers(Model &model, bool stamp) {
  // An option with several sources stays on until the last is let go.
  const bool seventh = model.seventh_pad || model.seventh_tab || model.seventh_digit;
  const bool ninth = model.ninth_shift || model.ninth_digit;
  const bool strum = model.strum_space || model.strum_digit;
  if (seventh != model.seventh) {
    model.seventh = seventh;
    chord_option_set_seventh(seventh ? 1 : 0);
  }
  if (ninth != model.ninth) {
    model.ninth = ninth;
    chord_option_set_ninth(ninth ? 1 : 0);
  }
  if (strum != model.strum) {
    model.strum = strum;
    chord_option_set_strum(strum ? 1 : 0);
  }
  if (stamp) {
    model.options_shown = true;
    model.modifier_changed_ms = millis_since_start();
    model.dirty = true;
  }
  if (!seventh && !ninth && !strum) model.options_shown = false;
}

void run_pad_timers(Model &model) {
  const double now = millis_since_start();
  if (model.preview_pending == 1 && model.preview_due <= now) preview_tonic_chord(model);
  std::erase_if(model.pending_releases, [&](const PendingRelease &release) {
    if (release.due_ms > now) return false;
    // Erased directly, not through release_pad, so a pad lit by playback never alters a held time
    // in the take. The entry is dropped even if the pad was already released.
    if (model.held_pads.erase(release.pad) != 0) stamp_release(model, release.pad, now);
    return true;
  });
}
