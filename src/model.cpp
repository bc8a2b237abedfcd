#include "model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <expected>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "file_handle.h"
#include "log.h"
#include "saturate.hpp"

namespace {

// The file's keys, in the order of Saved and of the array form.
enum Field : size_t { kTonic, kMinor, kKnob, kBass, kQuantize, kBpm, kVolume, kWide, kShowInDock, kFields };
constexpr std::array<std::string_view, kFields> kKeys{"tonic", "minor",  "knob", "bass",      "quantize",
                                                      "bpm",   "volume", "wide", "showInDock"};

enum class Kind { Int, Bool, Float };

constexpr Kind kind_of(size_t field) {
  switch (field) {
    case kTonic:
    case kKnob:
    case kBpm:
      return Kind::Int;
    case kVolume:
      return Kind::Float;
    default:
      return Kind::Bool;
  }
}

// What the file holds, before the load rules: absent members (and nulls) stay
// empty.
struct Stored {
  std::array<std::optional<int32_t>, kFields> ints;
  std::array<std::optional<bool>, kFields> bools;
  std::optional<double> volume;
};

// Reads the one object (or array in key order) of the settings file. Any
// value of the wrong type, an integer beyond i32, a known key twice or any
// nesting under a known key stops the parse; members with other keys are
// skipped whatever they hold.
class SettingsReader final : public nlohmann::json::json_sax_t {
 public:
  const Stored &stored() const { return stored_; }

  bool null() override { return scalar([](size_t) { return true; }); }

  bool boolean(bool value) override {
    return scalar([&](size_t f) {
      if (kind_of(f) != Kind::Bool) return false;
      stored_.bools[f] = value;
      return true;
    });
  }

  bool number_integer(number_integer_t value) override { return integer(value); }
  bool number_unsigned(number_unsigned_t value) override { return integer(value); }

  bool number_float(number_float_t value, const string_t &) override {
    return scalar([&](size_t f) {
      if (kind_of(f) != Kind::Float) return false;
      stored_.volume = value;
      return true;
    });
  }

  bool string(string_t &) override { return scalar([](size_t) { return false; }); }
  bool binary(binary_t &) override { return scalar([](size_t) { return false; }); }

  bool start_object(std::size_t) override { return open(Shape::Object); }
  bool start_array(std::size_t) override { return open(Shape::Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t &name) override {
    if (depth_ != 1) return true;
    const auto it = std::ranges::find(kKeys, name);
    if (it == kKeys.end()) {
      member_ = Target{Target::Skip};
      return true;
    }
    const auto f = static_cast<size_t>(it - kKeys.begin());
    if (seen_[f]) return false;
    seen_[f] = true;
    member_ = Target{Target::Field, f};
    return true;
  }

  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override {
    return false;
  }

 private:
  enum class Shape { None, Object, Array };

  // Where a value at depth 1 goes.
  struct Target {
    enum { Fail, Skip, Field } what = Fail;
    size_t field = 0;
  };

  Target target() {
    if (shape_ == Shape::Object) return member_;
    if (next_element_ >= kFields) return Target{Target::Fail};  // more than the nine values
    return Target{Target::Field, next_element_++};
  }

  template <class Store>
  bool scalar(Store store) {
    if (depth_ == 0) return false;  // the file is a bare value
    if (depth_ > 1) return true;    // inside a skipped member
    const Target t = target();
    if (t.what == Target::Skip) return true;
    return t.what == Target::Field && store(t.field);
  }

  template <class I>
  bool integer(I value) {
    return scalar([&](size_t f) {
      switch (kind_of(f)) {
        case Kind::Int:
          if (!std::in_range<int32_t>(value)) return false;
          stored_.ints[f] = static_cast<int32_t>(value);
          return true;
        case Kind::Float:
          stored_.volume = static_cast<double>(value);
          return true;
        case Kind::Bool:
          return false;
      }
      return false;
    });
  }

  bool open(Shape shape) {
    if (depth_ == 0) {
      shape_ = shape;
      depth_ = 1;
      return true;
    }
    // A known field never holds a container; a skipped member may.
    if (depth_ == 1 && target().what != Target::Skip) return false;
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  Stored stored_;
  Shape shape_ = Shape::None;
  int depth_ = 0;
  std::array<bool, kFields> seen_{};
  Target member_;  // the member whose value comes next
  size_t next_element_ = 0;
};

Saved apply_load_rules(const Stored &s) {
  Saved out;
  const std::optional<int32_t> tonic = s.ints[kTonic];
  if (tonic && *tonic >= 0 && *tonic <= 11) {
    out.tonic = *tonic;
    out.minor = s.bools[kMinor].value_or(true);
  }  // otherwise the default tonic and minor, whatever minor says
  out.knob = std::clamp(s.ints[kKnob].value_or(out.knob), -5, 5);
  out.bpm = std::clamp(s.ints[kBpm].value_or(out.bpm), 60, 200);
  out.volume = std::clamp(s.volume.value_or(out.volume), 0.0, 1.0);
  out.bass = s.bools[kBass].value_or(out.bass);
  out.quantize = s.bools[kQuantize].value_or(out.quantize);
  out.wide = s.bools[kWide].value_or(out.wide);
  out.showInDock = s.bools[kShowInDock].value_or(out.showInDock);
  return out;
}

// Settings are a few hundred bytes; more than this is no file of ours.
constexpr size_t kSettingsCap = 64 * 1024;

// Only a regular file counts: a FIFO under the name would hold start-up until
// a writer came, a link to a device could be endless. The open does not wait
// for anything, and the read stops past the cap even if the file grows.
std::optional<std::string> read_settings_file(const std::filesystem::path &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kSettingsCap) {
    text.emplace();
    char buffer[4096];
    while (text && text->size() <= kSettingsCap) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno != EINTR) text.reset();
        continue;
      }
      text->append(buffer, static_cast<size_t>(n));
    }
    if (text && text->size() > kSettingsCap) text.reset();
  }
  ::close(fd);
  return text;
}

// The text reaches the disk under the temporary name before it takes the
// file's name, so a crash or a power cut at any moment leaves the old file
// or the new one, never a part. A failed attempt takes its temporary file
// with it; the errno of the first failure.
std::expected<void, int> write_then_rename(const std::filesystem::path &path, const std::filesystem::path &temporary,
                                           std::string_view text) {
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  std::expected<void, int> done =
      write_all(fd, std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
  if (done && ::fsync(fd) != 0) done = std::unexpected(errno);
  if (::close(fd) != 0 && done) done = std::unexpected(errno);
  if (done && ::rename(temporary.c_str(), path.c_str()) != 0) done = std::unexpected(errno);
  if (!done) ::unlink(temporary.c_str());
  return done;
}

void rebuild_model_chords(const Model &model) { rebuild_chords(key_state(model)); }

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

double bar_seconds(int32_t bpm) { return 4.0 * 60.0 / static_cast<double>(std::max(bpm, 1)); }

void stop_playback(Model &model, SynthInstance *instance) {
  model.playing = false;
  model.audio_handle.shared->take_playing = false;
  synth_clear_scheduled(instance);
}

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

void stamp_release(Model &model, uint64_t pad, double now) {
  if (pad < model.pad_release_ms.size()) model.pad_release_ms[pad] = now;
}

void prune_live_chords(std::map<uint32_t, TakeEvent> &chords, int32_t new_id) {
  if (chords.size() <= 64) return;
  // Unsigned distance: ids from before the counter wrapped count as far below.
  const auto id = static_cast<uint32_t>(new_id);
  std::erase_if(chords, [id](const auto &entry) { return id - entry.first > 63u; });
}

}  // namespace

Model::Model(AudioHandle handle, std::filesystem::path dir)
    : data_dir(std::move(dir)), audio_handle(std::move(handle)) {}

KeyState key_state(const Model &model) {
  return KeyState{model.saved.tonic, model.saved.minor, model.saved.knob,
                  model.saved.bass,  model.seventh,     model.ninth};
}

Saved parse_settings(std::string_view text) {
  // The parser would skip a byte-order mark; the file format has none.
  if (text.starts_with("\xEF\xBB\xBF")) return Saved{};
  SettingsReader reader;
  if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true, false)) {
    return Saved{};
  }
  return apply_load_rules(reader.stored());
}

std::string settings_text(const Saved &saved) {
  nlohmann::ordered_json j;
  j["tonic"] = saved.tonic;
  j["minor"] = saved.minor;
  j["knob"] = saved.knob;
  j["bass"] = saved.bass;
  j["quantize"] = saved.quantize;
  j["bpm"] = saved.bpm;
  j["volume"] = std::isfinite(saved.volume) ? nlohmann::ordered_json(saved.volume) : nlohmann::ordered_json();
  j["wide"] = saved.wide;
  j["showInDock"] = saved.showInDock;
  return j.dump(2);
}

void load_settings(Model &model) {
  const std::optional<std::string> text = read_settings_file(model.data_dir / "settings.json");
  model.saved = text ? parse_settings(*text) : Saved{};
}

std::filesystem::path settings_temporary_path(const std::filesystem::path &data_dir) {
  // Of this process alone: an instance running beside this one must not
  // write into the same file, or one's text would end in the other's tail.
  return data_dir / ("settings-" + std::to_string(::getpid()) + ".tmp");
}

void save_settings(const Model &model) {
  const std::expected<void, int> saved = write_then_rename(
      model.data_dir / "settings.json", settings_temporary_path(model.data_dir), settings_text(model.saved));
  if (!saved) log_line("[settings] not saved: " + std::generic_category().message(saved.error()));
}

void step_knob(Model &model) {
  const int32_t knob = model.saved.knob;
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
  const auto level = static_cast<float>(model.saved.volume * model.saved.volume);
  model.audio_handle.shared->gain.set(level);
  if (SynthInstance *instance = live_instance(model)) synth_set_level(instance, level);
  save_settings(model);
  model.volume_changed_ms = millis_since_start();
  model.dirty = true;
}

void touch_volume(Model &model) {
  model.volume_touched = true;
  model.volume_changed_ms = millis_since_start();
  model.dirty = true;
}

void toggle_bass(Model &model) {
  model.saved.bass = !model.saved.bass;
  save_settings(model);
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
  model.last_chord = std::nullopt;
  save_settings(model);
  rebuild_model_chords(model);
  preview_tonic_chord(model);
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
      const double held = std::max(
          static_cast<double>(clock - frame->second) / output_sample_rate(model.audio_handle), 0.05);
      // The chord of this press: filed already, or still waiting for its
      // start report (a quick tap), when its copy is filed later.
      const auto live = model.live_chords.find(static_cast<uint32_t>(id->second));
      if (live != model.live_chords.end()) live->second.held = held;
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
  const double spread = n >= 3 ? static_cast<double>(n - 1) : 1.0;
  const double eighth = 60.0 / static_cast<double>(std::max(model.saved.bpm, 1)) * 0.5;
  for (size_t i = 0; i < n; ++i) {
    chord.onsets.push_back(model.strum ? static_cast<double>(i) * eighth / spread : 0.0);
  }
  chord.gain = velocity ? velocity_gain(*velocity) : 1.0f;
  ChordLabel label = chord_name(key, pad);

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
  const std::set<uint64_t> held = model.held_pads;
  for (uint64_t pad : held) release_pad(model, pad);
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
    if (model.held_pads.erase(release.pad) != 0) stamp_release(model, release.pad, now);
    return true;
  });
}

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
