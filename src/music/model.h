// The instrument's whole state on the main thread: the saved settings and
// their file, the held pads and chord options, the record and playback state,
// the stamps that drive animation and redraw, and the handle to the audio side.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "music/chords.h"
#include "music/record_state.h"
#include "music/settings.h"
#include "music/take_event.h"
#include "music/video_state.h"
#include "sound/audio_shared.h"
#include "synth.h"

// A pad lit by take playback, to be let go when due.
struct PendingRelease {
  uint64_t pad = 0;
  double due_ms = 0.0;
};

// Pad chords take note ids 0..kPadNoteIds-1; playback and MIDI chords use
// ids outside that range.
inline constexpr int32_t kPadNoteIds = 500000;
// Take playback reports event n of the take under this id + n.
inline constexpr int32_t kPlaybackIds = 900000;

// An engine instance as the model saw it live. A replaced instance may be
// freed and a new one made at its address, which the generation tells apart;
// the address tells them apart in the moment between the exchange of the
// live instance and the raise of its generation.
struct EngineRef {
  SynthInstance *instance = nullptr;  // compared only, never dereferenced
  uint64_t generation = 0;
  bool operator==(const EngineRef &) const = default;
};

struct Model {
  // Every field at its start value, the settings at their defaults;
  // `data_dir` is the folder that holds "settings.json".
  Model(AudioHandle handle, std::filesystem::path data_dir);

  Saved saved;
  std::filesystem::path data_dir;
  AudioHandle audio_handle;

  // Key preview.
  int32_t preview_pending = 0;  // 1 while a tonic preview waits
  double preview_due = kNeverMs;

  // Pads and chords.
  std::vector<PendingRelease> pending_releases;
  std::set<uint64_t> held_pads;  // 0..7
  std::map<uint32_t, TakeEvent> live_chords;  // by note id, until pruned
  std::map<uint64_t, int64_t> press_frames;   // pad -> engine frame of its last press
  std::map<uint64_t, int32_t> press_ids;      // pad -> note id of its last press
  std::optional<ChordLabel> last_chord;  // none after a key change
  int32_t note_id_counter = 0;  // the last note id handed out
  bool seventh = false;
  bool ninth = false;
  bool strum = false;
  // The held sources of the options.
  bool seventh_tab = false;
  bool seventh_digit = false;
  bool seventh_pad = false;
  bool ninth_shift = false;
  bool ninth_digit = false;
  bool strum_space = false;
  bool strum_digit = false;
  bool options_shown = false;  // an option changed since the last pad press

  // Stamps for redraw pacing and animation (millis_since_start).
  double modifier_changed_ms = kNeverMs;
  double knob_changed_ms = kNeverMs;
  double volume_changed_ms = kNeverMs;
  double last_press_ms = kNeverMs;
  std::array<double, 8> pad_release_ms{kNeverMs, kNeverMs, kNeverMs, kNeverMs,
                                       kNeverMs, kNeverMs, kNeverMs, kNeverMs};
  double volume_before_mute = 0.8;
  bool knob_dragging = false;
  bool volume_touched = false;
  bool dirty = false;

  // Recording and playback.
  RecordState record_state = RecordState::Idle;
  std::vector<TakeEvent> take;
  std::vector<TakeEvent> count_in_events;
  std::vector<TakeEvent> raw_take;
  std::vector<TakeEvent> undo_take;
  int64_t record_start_frame = 0;
  double recording_started_ms = kNeverMs;
  // The instance a count-in was armed on and its rate; a count-in or
  // recording ends when another one takes its place.
  EngineRef record_instance;
  double record_rate = 0.0;
  int64_t record_clock = 0;  // that instance's clock when last read
  int64_t arm_frame = 0;
  int64_t last_beat_count = 0;
  int32_t count_in_beats = 0;  // 0..4
  bool count_in_done = false;
  int32_t recording_seconds = 0;
  double take_seconds = 0.0;
  double raw_seconds = 0.0;
  double loop_seconds = 0.0;
  int64_t playback_start_frame = 0;
  // The playback cursor: the next event to schedule is playback_event of
  // pass loops_queued.
  int64_t loops_queued = 0;
  size_t playback_event = 0;
  EngineRef playback_instance;  // the instance playback was scheduled into
  uint64_t take_version = 0;
  bool playing = false;
  bool take_dropped = false;

  // Window, interface and export state.
  bool metronome = false;  // not saved
  bool pinned = false;
  bool window_active = false;
  bool window_visible = false;
  bool picker_open = false;
  std::optional<std::filesystem::path> video_file;
  VideoKey video_key;  // what video_file was made from
  bool video_rendering = false;
  bool video_dialog_pending = false;
  std::shared_ptr<VideoProgress> video_progress = std::make_shared<VideoProgress>(0);
};

// The key and options that chord theory needs.
KeyState key_state(const Model &model);

// The output rate: 48000 until a stream has opened.
double output_sample_rate(const AudioHandle &handle);

// Clears `dirty` once nothing has moved for over 2 s and nothing is held,
// pending or running; a take that is present but not playing keeps nothing
// running.
void apply_dirty_rule(Model &model);
