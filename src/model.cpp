#include "model.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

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

std::optional<std::string> read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return text;
}

void rebuild_model_chords(const Model &model) { rebuild_chords(key_state(model)); }

SynthInstance *live_instance(const Model &model) { return model.audio_handle.shared->instance.load(); }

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
  const std::optional<std::string> text = read_file(model.data_dir / "settings.json");
  model.saved = text ? parse_settings(*text) : Saved{};
}

void save_settings(const Model &model) {
  const std::string text = settings_text(model.saved);
  const std::filesystem::path path = model.data_dir / "settings.json";
  std::filesystem::path temporary = path;
  temporary.replace_extension("tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    // A short write or a failed flush or close: the old file stays in place.
    if (!out) return;
  }
  std::error_code ignored;
  std::filesystem::rename(temporary, path, ignored);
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
  if (quiet && model.record_state == RecordState::Idle && !model.metronome && model.held_pads.empty() &&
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
