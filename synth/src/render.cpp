// The render path. Everything here runs on the real-time audio thread: no
// allocation, no lock, no wait, no system call (a test checks the imports of
// this file's object).
#include <bit>
#include <cmath>
#include <limits>

#include "saturate.hpp"
#include "synth_internal.h"

using namespace synth_detail;

namespace {

constexpr float kCountInHigh = 0.13034f;
constexpr float kCountInLow = 0.1029f;
constexpr float kMetronomeHigh = 0.06174f;
constexpr float kMetronomeLow = 0.04802f;
constexpr int64_t kForever = std::numeric_limits<int64_t>::max();

// The first free voice, else the one that started longest ago (lowest index
// among equals).
Voice &take_voice(SynthInstance &s) {
  // The oldest start is kept apart from its index: reading it back through
  // the index made each voice's test wait for the one before, and a chord
  // scans all voices once per note.
  int32_t oldest = 0;
  int64_t oldest_start = s.voices[0].start_frame;
  for (int32_t i = 0; i < kVoices; ++i) {
    if (s.voices[i].slot == nullptr) return s.voices[i];
    if (s.voices[i].start_frame < oldest_start) oldest = i, oldest_start = s.voices[i].start_frame;
  }
  return s.voices[oldest];
}

void push_event(SynthInstance &s, int32_t id, int32_t value, int64_t frame) {
  EventQueue &q = s.events;
  const uint64_t w = q.write.load(std::memory_order_relaxed);
  if (w - q.read.load(std::memory_order_acquire) >= kQueueSize) return;
  const uint64_t i = w % kQueueSize;
  q.ids[i] = id;
  q.values[i] = value;
  q.frames[i] = frame;
  q.write.store(w + 1, std::memory_order_release);
}

void click_start(SynthInstance &s, const SampleSlot *click, float gain, int32_t offset) {
  Voice &v = take_voice(s);
  v = Voice{};
  v.slot = click;
  v.step = 1.0;
  v.delay = offset;
  v.start_frame = s.clock + offset;
  v.gain = gain;
  v.envelope = 1.0f;
  v.decay = 1.0f;
  v.release_frame = kForever;
  v.end_frame = kForever;
  v.bus = 1;
  v.id = NO_ID;
}

void play_table_chord(SynthInstance &s, int32_t degree, float gain, int32_t id, int32_t value) {
  if (degree < 0 || degree > 6) return;
  const int32_t variant = (option_ninth.load() != 0 ? 2 : 0) + (option_seventh.load() != 0 ? 1 : 0);
  const uint64_t entry = chord_table[degree * 4 + variant].load();
  const int32_t count = static_cast<int32_t>(entry & 0xFF);
  if (count == 0) return;
  voices_release_all(s);
  const float note_gain = table_chord_gain(count) * gain;
  for (int32_t i = 1; i <= count && i <= 7; ++i) {
    const int32_t note = static_cast<int32_t>((entry >> (8 * i)) & 0xFF);
    voice_start(s, note, note_gain, 0, 1.9, i == 1 ? id : NO_ID, value);
  }
}

void apply(SynthInstance &s, int32_t kind, int32_t note, int32_t id, int32_t value, double time,
           double duration, float gain) {
  switch (kind) {
    case kPlayNote: {
      const int32_t delay = sat::trunc(time * s.rate);
      voice_start(s, note, gain, delay > 0 ? delay : 0, duration, id, value);
      break;
    }
    case kReleaseAll:
      voices_release_all(s);
      break;
    case kStartTransport:
      s.transport_on = 1;
      s.beat_counter = 0;
      s.next_beat = static_cast<double>(s.clock) + time * s.rate;
      s.count_in_left = note;
      s.published_next_beat.store(sat::trunc<int64_t>(s.next_beat));
      s.published_beats.store(0);
      s.published_running.store(1);
      break;
    case kStopTransport:
      s.transport_on = 0;
      s.count_in_left = 0;
      s.published_running.store(0);
      break;
    case kTableChord:
      play_table_chord(s, note, gain, id, value);
      break;
    case kScheduleNote:
    case kScheduleReleaseAll:
      if (s.scheduled_count >= kScheduled) break;
      s.scheduled[s.scheduled_count++] = ScheduledEntry{sat::trunc<int64_t>(time), note, id, value,
                                                         kind == kScheduleReleaseAll ? 1 : 0, gain, duration};
      break;
    case kClearScheduled:
      s.scheduled_count = 0;
      break;
    default:
      break;
  }
}

void take_commands(SynthInstance &s, CommandQueue &q) {
  const uint64_t w = q.write.load(std::memory_order_acquire);
  for (uint64_t r = q.read.load(std::memory_order_relaxed); r < w; ++r) {
    const uint64_t i = r % kQueueSize;
    apply(s, q.kind[i], q.note[i], q.id[i], q.value[i], q.time[i], q.duration[i], q.gain[i]);
  }
  q.read.store(w, std::memory_order_release);
}

// Fires the entries that are due and returns the earliest frame still waiting.
int64_t fire_scheduled(SynthInstance &s) {
  int64_t next = kForever;
  int32_t kept = 0;
  for (int32_t i = 0; i < s.scheduled_count; ++i) {
    const ScheduledEntry e = s.scheduled[i];
    if (e.start_frame <= s.clock) {
      if (e.release_all != 0) {
        voices_release_all(s);
      } else {
        voice_start(s, e.note, e.gain, 0, e.duration, e.id, e.value);
      }
    } else {
      s.scheduled[kept++] = e;
      if (e.start_frame < next) next = e.start_frame;
    }
  }
  s.scheduled_count = kept;
  return next;
}

void run_beat_clock(SynthInstance &s, int32_t n) {
  if (s.transport_on == 0) return;
  const double tempo = s.tempo.load();
  const double end = static_cast<double>(s.clock + n);
  while (s.next_beat < end) {
    const int32_t offset = sat::trunc(s.next_beat - static_cast<double>(s.clock));
    const bool downbeat = sat::mod<int64_t>(s.beat_counter, 4) == 0;
    if (s.count_in_left > 0) {
      click_start(s, downbeat ? s.click_high : s.click_low, downbeat ? kCountInHigh : kCountInLow,
                  offset > 0 ? offset : 0);
      s.count_in_left -= 1;
    } else if (s.metronome.load() != 0) {
      click_start(s, downbeat ? s.click_high : s.click_low, downbeat ? kMetronomeHigh : kMetronomeLow,
                  offset > 0 ? offset : 0);
    }
    s.next_beat += 60.0 / tempo * s.rate;
    s.beat_counter += 1;
    // Next beat first: a reader that sees the new count then sees its frame.
    s.published_next_beat.store(sat::trunc<int64_t>(s.next_beat));
    s.published_beats.store(s.beat_counter);
  }
}

// Frames from now on during which none of a voice's stop tests and none of
// its release switch can fire, counted with a margin for rounding; 0 when the
// next frame needs the full tests.
int32_t quiet_frames(const Voice &v, int64_t k, double last, float release, int32_t limit) {
  if (k >= v.release_frame && v.decay > release) return 0;
  int64_t quiet = limit;
  // end_frame may sit near the lowest value after an absurd negative
  // duration: subtract only when it lies ahead.
  if (v.end_frame <= k) return 0;
  if (v.end_frame - k < quiet) quiet = v.end_frame - k;
  if (k < v.release_frame && v.release_frame - k < quiet) quiet = v.release_frame - k;
  // position + m x step stays below last; accumulated rounding is far below one step.
  const double to_last = (last - v.position) / v.step - 2.0;
  if (to_last < static_cast<double>(quiet)) quiet = to_last > 0.0 ? static_cast<int64_t>(to_last) : 0;
  if (v.decay < 1.0f) {
    // envelope x decay^m stays at or above the silence threshold.
    const double to_silence = std::log(0.0002 / v.envelope) / std::log(static_cast<double>(v.decay)) - 8.0;
    if (to_silence < static_cast<double>(quiet)) quiet = to_silence > 0.0 ? static_cast<int64_t>(to_silence) : 0;
  }
  return quiet > 0 ? static_cast<int32_t>(quiet) : 0;
}

// Mixes every sounding voice into its bus for n frames; returns how many
// voices are still sounding or waiting.
int32_t mix_voices(SynthInstance &s, int32_t n) {
  const float release = std::exp(-1.0f / (0.125f * static_cast<float>(s.rate)));
  const Kernels &kernels = *s.kernels;
  float amps[kSubBlock];
  // Every voice reads fresh sample lines in every sub-block, mostly from
  // outside the cache after other work had the core (and always for a new
  // note). Asking for all of them first lets their misses overlap instead of
  // each voice's reads waiting in turn.
  for (const Voice &v : s.voices) {
    const SampleSlot *slot = v.slot;
    if (slot == nullptr || v.delay >= n) continue;
    // Both ends kept at the last frame, which also keeps the conversions in range.
    const double last = static_cast<double>(slot->frames) - 1.0;
    const double start = static_cast<double>(v.played) * v.step;
    const double reach = static_cast<double>(v.played + n) * v.step + 1.0;
    const auto from = static_cast<int32_t>(start < last ? start : last);
    const auto to = static_cast<int32_t>(reach < last ? reach : last);
    for (int64_t i = from; i <= to; i += 32) {
      __builtin_prefetch(&slot->left[i]);
      __builtin_prefetch(&slot->right[i]);
    }
  }
  int32_t active = 0;
  for (Voice &v : s.voices) {
    const SampleSlot *slot = v.slot;
    if (slot == nullptr) continue;
    if (v.delay >= n) {
      v.delay -= n;
      ++active;
      continue;
    }
    float *bus_left = v.bus == 0 ? s.piano_left : s.click_left;
    float *bus_right = v.bus == 0 ? s.piano_right : s.click_right;
    const int16_t *L = slot->left.get();
    const int16_t *R = slot->right.get();
    // trunc(position) + 1 >= frames is the same test as position >= frames - 1,
    // which needs no conversion.
    const double last = static_cast<double>(slot->frames) - 1.0;
    int32_t j = v.delay > 0 ? v.delay : 0;
    v.delay = 0;
    bool sounding = true;
    // Locals, so that the stores into the buses cannot be taken to alias the
    // voice's own fields. The position is played x step, worked out afresh
    // for every frame, so frames can be mixed in any grouping.
    int64_t played = v.played;
    float envelope = v.envelope;
    const double step = v.step;
    const float gain = v.gain / 32768.0f;
    auto mix_frames = [&](int32_t from, int32_t count, float decay) {
      if (decay == 1.0f) {
        kernels.mix_voice(bus_left + from, bus_right + from, L, R, played, step, nullptr, envelope * gain, count);
      } else {
        for (int32_t m = 0; m < count; ++m) {
          amps[m] = envelope * gain;
          envelope *= decay;
        }
        kernels.mix_voice(bus_left + from, bus_right + from, L, R, played, step, amps, 0.0f, count);
      }
      played += count;
    };
    while (j < n) {
      const int64_t k = s.clock + j;
      const double position = static_cast<double>(played) * step;
      v.position = position;
      v.envelope = envelope;
      const int32_t quiet = quiet_frames(v, k, last, release, n - j);
      if (quiet > 0) {
        // The same frames as below, without tests that cannot fire.
        mix_frames(j, quiet, v.decay);
        j += quiet;
        continue;
      }
      if (k >= v.end_frame || envelope < 0.0002f || position >= last) {
        v.slot = nullptr;
        sounding = false;
        break;
      }
      if (k >= v.release_frame && v.decay > release) v.decay = release;
      mix_frames(j, 1, v.decay);
      ++j;
    }
    v.played = played;
    v.position = static_cast<double>(played) * step;
    v.envelope = envelope;
    if (sounding) ++active;
  }
  return active;
}

// One frame's step of the compressor's envelope towards target (dB).
inline void follow_envelope(SynthInstance &s, float target) {
  s.env_db += (target - s.env_db) * (target < s.env_db ? s.attack : s.release);
}

// Level ramp, pre-delay, reverb, compressor, clicks and soft clip for n frames
// written at out_left/out_right; returns the largest absolute output.
float mix_output(SynthInstance &s, int32_t n, float *out_left, float *out_right) {
  const float target = 0.9f * s.level.load();
  const float start = s.applied_level < 0.0f ? target : s.applied_level;
  const float step = (target - start) / static_cast<float>(n);
  float g = start;
  float largest = 0.0f;
  for (int32_t j = 0; j < n; ++j) {
    g += step;
    const float dry_left = s.piano_left[j] * g;
    const float dry_right = s.piano_right[j] * g;

    const float pre_left = s.predelay_left[s.predelay_index];
    const float pre_right = s.predelay_right[s.predelay_index];
    s.predelay_left[s.predelay_index] = dry_left;
    s.predelay_right[s.predelay_index] = dry_right;
    if (++s.predelay_index == s.predelay_length) s.predelay_index = 0;

    float wet_left, wet_right;
    reverb_step(s.reverb, pre_left, pre_right, wet_left, wet_right);

    const float sum_left = 0.24f * wet_left + dry_left;
    const float sum_right = 0.24f * wet_right + dry_right;
    const float abs_left = std::fabs(sum_left), abs_right = std::fabs(sum_right);
    const float x = abs_left > abs_right ? abs_left : abs_right;
    follow_envelope(s, compressor_target_db(x));
    float gain = s.makeup;
    if (s.env_db <= -0.001f) gain *= std::pow(10.0f, s.env_db / 20.0f);

    const float left = soft_clip(sum_left * gain + s.click_left[j]);
    const float right = soft_clip(sum_right * gain + s.click_right[j]);
    out_left[j] = left;
    out_right[j] = right;
    const float loudest = std::fabs(left) > std::fabs(right) ? std::fabs(left) : std::fabs(right);
    if (loudest > largest) largest = loudest;
  }
  s.applied_level = target;
  return largest;
}

// Whether the sub-block's output is exactly zero and its only effects are the
// ones rest() makes: no voice, the reverb at rest, the pre-delay holding only
// positive zeros (what silence stores into it) and no level ramp.
bool at_rest(const SynthInstance &s) {
  if (s.never_rest != 0) return false;
  for (const Voice &v : s.voices) {
    if (v.slot != nullptr) return false;
  }
  const float target = 0.9f * s.level.load();
  if (s.applied_level >= 0.0f && s.applied_level != target) return false;
  uint32_t bits = 0;
  for (int32_t i = 0; i < s.predelay_length; ++i) {
    bits |= std::bit_cast<uint32_t>(s.predelay_left[i]) | std::bit_cast<uint32_t>(s.predelay_right[i]);
  }
  return bits == 0 && reverb_at_rest(s.reverb);
}

// mix_output for a sub-block at rest: zeros out, and the state moved as the
// full work would move it.
void rest(SynthInstance &s, int32_t n, float *out_left, float *out_right) {
  for (int32_t j = 0; j < n; ++j) out_left[j] = out_right[j] = 0.0f;
  s.predelay_index = static_cast<int32_t>((static_cast<int64_t>(s.predelay_index) + n) % s.predelay_length);
  reverb_rest(s.reverb, n);
  // The envelope still relaxes towards no reduction; once a step leaves it
  // unchanged, so would every later one.
  for (int32_t j = 0; j < n; ++j) {
    const float before = s.env_db;
    follow_envelope(s, 0.0f);
    if (s.env_db == before) break;
  }
  s.applied_level = 0.9f * s.level.load();
}

}  // namespace

namespace synth_detail {

float compressor_target_db(float x) {
  if (!(x > 0.1995f)) return 0.0f;
  const float d = 20.0f * std::log10(x);
  const float u = d + 14.0f;
  if (d < -6.0f) return -(2.0f / 3.0f) * u * u * 0.0625f;
  return -(2.0f / 3.0f) * (u - 4.0f);
}

float soft_clip(float x) { return (x > 1.0f || x < -1.0f) ? std::tanh(x) : x; }

void voice_start(SynthInstance &s, int32_t note, float gain, int32_t delay, double duration, int32_t id,
                 int32_t value) {
  if (note < 0 || note > 127) return;
  const SampleSlot *slot = nullptr;
  int32_t slot_note = 0;
  for (int32_t i = 0; i < 128 && slot == nullptr; ++i) {
    if (note - i >= 0 && (slot = s.slots[note - i].load()) != nullptr) {
      slot_note = note - i;
    } else if (note + i <= 127 && (slot = s.slots[note + i].load()) != nullptr) {
      slot_note = note + i;
    }
  }
  if (slot == nullptr || slot->frames == 0) return;
  Voice &v = take_voice(s);
  const int32_t shift = note - slot_note;
  v.slot = slot;
  v.position = 0.0;
  v.played = 0;
  v.step = s.ratio[(shift < -24 ? -24 : (shift > 24 ? 24 : shift)) + 24];
  v.delay = delay;
  v.gain = gain;
  v.envelope = 1.0f;
  v.decay = 1.0f;
  v.bus = 0;
  v.start_frame = sat::add<int64_t>(s.clock, delay);
  v.release_frame = sat::add(v.start_frame, sat::trunc<int64_t>(duration * s.rate));
  v.end_frame = sat::add(v.release_frame, sat::trunc<int64_t>(s.rate));
  v.id = id;
  v.value = value;
  if (id != NO_ID) push_event(s, id, value, v.start_frame);
}

void voices_release_all(SynthInstance &s) {
  const float fast = std::exp(-1.0f / (0.03f * static_cast<float>(s.rate)));
  const int64_t end = sat::add(s.clock, sat::trunc<int64_t>(0.2 * s.rate));
  for (Voice &v : s.voices) {
    if (v.slot == nullptr || v.bus != 0) continue;
    if (v.delay < 1) {
      if (fast < v.decay) v.decay = fast;
      if (end < v.end_frame) v.end_frame = end;
    } else {
      v.slot = nullptr;
    }
  }
}

}  // namespace synth_detail

extern "C" void synth_render(SynthInstance *instance, float *left, float *right, int32_t frames) {
  if (instance == nullptr) return;
  SynthInstance &s = *instance;
  take_commands(s, s.main_commands);
  take_commands(s, s.midi_commands);
  for (int32_t written = 0; written < frames;) {
    const int64_t next = fire_scheduled(s);
    int32_t n = frames - written;
    if (n > kSubBlock) n = kSubBlock;
    if (next - s.clock < n) n = static_cast<int32_t>(next - s.clock);
    run_beat_clock(s, n);
    if (at_rest(s)) {
      s.active_voices.store(0);
      rest(s, n, left + written, right + written);
    } else {
      for (int32_t j = 0; j < n; ++j) {
        s.piano_left[j] = s.piano_right[j] = 0.0f;
        s.click_left[j] = s.click_right[j] = 0.0f;
      }
      s.active_voices.store(mix_voices(s, n));
      const float largest = mix_output(s, n, left + written, right + written);
      if (largest > s.peak.load()) s.peak.exchange(largest);
    }
    s.clock += n;
    written += n;
  }
  s.published_clock.store(s.clock);
}
