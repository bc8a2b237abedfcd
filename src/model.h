// The instrument's whole state on the main thread: the saved settings and
// their file, the held pads and chord options, the record and playback state,
// the stamps that drive animation and redraw, and the handle to the audio side.
// Playing a pad voices its chord, remembers it under a fresh note id and
// pushes it into the live engine instance. Recording files the engine's own
// reports of the chords it started into a take; playback keeps the next
// second of the looping take scheduled in the engine.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "audio.h"
#include "chords.h"
#include "offline_render.h"
#include "synth.h"

enum class RecordState : uint8_t {
  Idle = 0,  // no take
  CountIn = 1,
  Recording = 2,
  TakePresent = 3,
};

// The settings that "settings.json" keeps, in the file's key order. The
// member initialisers are the values every failed or missing setting takes.
struct Saved {
  int32_t tonic = 1;  // pitch class 0..11, C = 0
  bool minor = true;
  int32_t knob = -3;  // -5..5
  bool bass = true;
  bool quantize = true;
  int32_t bpm = 120;     // 60..200
  double volume = 0.8;   // 0..1
  bool wide = false;     // wide layout
  bool showInDock = true;  // kept and written back; nothing else reads it

  bool operator==(const Saved &) const = default;
};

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

// A pad lit by take playback, to be let go when due.
struct PendingRelease {
  uint64_t pad = 0;
  double due_ms = 0.0;
};

// Per-mille share of video frames written; shared with the video threads and
// only ever accessed with relaxed loads and stores.
using VideoProgress = std::atomic<uint32_t>;

// Everything a take's video is made from besides the take itself (which
// take_version stands for): a video is the current one only while all of it
// is as it was.
struct VideoKey {
  uint64_t take_version = 0;
  int32_t tonic = 0;
  bool minor = false;
  int32_t knob = 0;
  double volume = 0.0;
  double loop_seconds = 0.0;

  bool operator==(const VideoKey &) const = default;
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

// Settings file text to settings: any failure of the text gives the defaults.
Saved parse_settings(std::string_view text);
// The file text of the settings: two-space indented, no final newline.
std::string settings_text(const Saved &saved);

// Reads data_dir/settings.json into model.saved; any failure gives the
// defaults, and so does anything there but a regular file of at most 64 KiB.
void load_settings(Model &model);
// The temporary file through which this process replaces
// data_dir/settings.json: "settings-<pid>.tmp" in the same folder.
std::filesystem::path settings_temporary_path(const std::filesystem::path &data_dir);
// Replaces data_dir/settings.json through this process's temporary file,
// which is on the disk before it is renamed. A failure leaves the existing
// file as it was, removes the temporary file and logs one line.
void save_settings(const Model &model);

// knob + 1, from 5 (or from outside -5..4) to -5.
void step_knob(Model &model);
// Clamps to -5..5; nothing happens when that is the current knob.
void set_knob(Model &model, int32_t knob);
// Clamps to 0..1; the engine level is the volume squared.
void set_volume(Model &model, double volume);
void touch_volume(Model &model);
void toggle_bass(Model &model);
// Clamps to 60..200.
void set_bpm(Model &model, int32_t bpm);
// Stores the key, forgets the last chord and sounds the new tonic chord.
void set_key(Model &model, int32_t tonic, bool minor);
// The output rate: 48000 until a stream has opened.
double output_sample_rate(const AudioHandle &handle);

// Clears `dirty` once nothing has moved for over 2 s and nothing is held,
// pending or running; a take that is present but not playing keeps nothing
// running.
void apply_dirty_rule(Model &model);

// Pads 0..6 play their chord; anything else (the sevenths pad 7 included)
// does nothing.
void press_pad(Model &model, uint64_t pad);
// Nothing unless the pad is held.
void release_pad(Model &model, uint64_t pad);
// The chord of pad 0..6 in the current key and options, under a fresh note
// id; a velocity (MIDI) sets the chord's gain and the reported value.
void play_pad_chord(Model &model, uint64_t pad, std::optional<int32_t> velocity);
// Sounds the chord now on the live instance: a release-all, then its notes,
// the first carrying id.
void play_voiced_chord(Model &model, const PlayedChord &chord, int32_t id, int32_t value);
// The tonic chord, reporting nothing.
void preview_tonic_chord(Model &model);
// Lets go of every pad and every option source (focus loss, hide).
void release_all_pads(Model &model);
// The options follow their held sources, mirrored into the engine's flags;
// stamp marks the change for the screen.
void update_chord_modifiers(Model &model, bool stamp);
// The key preview and pending-release timers.
void run_pad_timers(Model &model);

// The record button: from idle or with a take it arms a four-beat count-in,
// during the count-in it cancels (a take there was stays, with its undo slot),
// and while recording it stops and builds the take.
void toggle_record(Model &model);
// Rebuilds the take from the raw recording: sorted by time, quantized toward
// eighth notes when set (the later of two chords in one slot wins), cut to
// whole bars and, when quantized, given release times.
void finalize_take(Model &model);

// The engine part of the event loop's timers; nothing without a live
// instance. Follows the count-in's beats and starts the recording on the
// fifth, tops up take playback, then drains up to 64 engine reports: chords
// sounded near or after the recording's start are filed into the take, and
// playback reports light their pads.
void run_engine_steps(Model &model);

// The play button: stops a playing take, or starts the take present 50 ms
// ahead of the engine clock, looping every loop_seconds.
void toggle_playback(Model &model);
// Schedules the take's chords that start within the next second of the
// engine clock, event by event; chords whose start the clock has passed are
// skipped. Stops playback when the live instance is no longer the one it
// was scheduled into.
void schedule_take_playback(Model &model);
// Moves the take present into the undo slot (replacing what was there).
void drop_take(Model &model);
// Brings the dropped take back while no take is present.
void undo_drop_take(Model &model);
// The event as offline rendering takes it: one duration per note, from its
// durations when they cover the note, else from its release, else 1.9 s.
RenderChord take_render_form(const TakeEvent &event);
