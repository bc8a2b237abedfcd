// Creating and destroying instances, the command and event rings, sample
// slots and the read-outs of the engine's interface.
#include <cmath>
#include <numbers>
#include <vector>

#include "saturate.hpp"
#include "synth_internal.h"

using namespace synth_detail;

namespace synth_detail {

bool queue_push(CommandQueue &q, const Command &c) {
  const uint64_t w = q.write.load(std::memory_order_relaxed);
  const uint64_t r = q.read.load(std::memory_order_acquire);
  if (w - r >= kQueueSize) return false;
  const uint64_t i = w % kQueueSize;
  q.kind[i] = c.kind;
  q.note[i] = c.note;
  q.id[i] = c.id;
  q.value[i] = c.value;
  q.time[i] = c.time;
  q.duration[i] = c.duration;
  q.gain[i] = c.gain;
  q.write.store(w + 1, std::memory_order_release);
  return true;
}

SampleSlot *click_make(double rate, double frequency) {
  const int32_t frames = sat::trunc(0.09 * rate);
  std::vector<float> values(frames > 0 ? static_cast<size_t>(frames) : 0);
  for (int32_t i = 0; i < frames; ++i) {
    const double t = i / rate;
    const double tone = std::sin(2.0 * std::numbers::pi * frequency * t);
    values[i] = static_cast<float>(t < 0.002 ? (t / 0.002) * tone : tone * std::exp((t - 0.002) / -0.035 * 6.9));
  }
  return sample_slot_make(values.data(), nullptr, frames);
}

}  // namespace synth_detail

namespace {

void push(SynthInstance *s, const Command &c) {
  if (s != nullptr) queue_push(s->main_commands, c);
}

Command bare(int32_t kind) { return Command{kind, 0, NO_ID, 0, 0.0, 0.0, 0.0f}; }

}  // namespace

namespace synth_detail {

SynthInstance *instance_create(double rate, const Kernels &kernels) {
  // Below the first bound the reverb's block arithmetic and the clicks
  // degenerate; above the second their buffers would take gigabytes and the
  // frame arithmetic would overflow. Sound devices run far inside both.
  if (!std::isfinite(rate) || rate < 1000.0 || rate > 1e6) return nullptr;
  auto *s = new SynthInstance{};  // value-initialised: every field starts at zero
  s->rate = rate;
  for (int k = -24; k <= 24; ++k) s->ratio[k + 24] = std::pow(2.0, k / 12.0);
  s->click_high = click_make(rate, 1500.0);
  s->click_low = click_make(rate, 1100.0);
  s->level.store(0.64f);
  s->applied_level = -1.0f;
  s->tempo.store(120.0);
  const int32_t predelay = sat::round(0.018 * rate) - kReverbBlock;
  s->predelay_length = predelay < 1 ? 1 : (predelay > kPredelayCapacity - 1 ? kPredelayCapacity - 1 : predelay);
  reverb_init(s->reverb, rate, kernels);
  s->kernels = &kernels;
  const float frate = static_cast<float>(rate);
  s->attack = 1.0f - std::exp(-1.0f / (0.005f * frate));
  s->release = 1.0f - std::exp(-1.0f / (0.25f * frate));
  s->makeup = 1.6069412f;
  return s;
}

}  // namespace synth_detail

extern "C" {

SynthInstance *synth_create(double rate) { return instance_create(rate, kernels_for_this_cpu()); }

void synth_destroy(SynthInstance *s) {
  if (s == nullptr) return;
  SynthInstance *expected = s;
  live_instance.compare_exchange_strong(expected, nullptr);
  for (auto &slot : s->slots) sample_slot_free(slot.exchange(nullptr));
  sample_slot_free(s->click_high);
  sample_slot_free(s->click_low);
  delete s;
}

void synth_push_note(SynthInstance *s, uint32_t note, float gain, double delay_s, double duration_s,
                     int32_t id, int32_t value) {
  if (note >= 128) return;
  push(s, Command{kPlayNote, static_cast<int32_t>(note), id, value, delay_s, duration_s, gain});
}

void synth_schedule_note(SynthInstance *s, uint32_t note, float gain, int64_t frame, double duration_s,
                         int32_t id, int32_t value) {
  if (note >= 128) return;
  push(s, Command{kScheduleNote, static_cast<int32_t>(note), id, value, static_cast<double>(frame),
                  duration_s, gain});
}

void synth_release_all(SynthInstance *s) { push(s, bare(kReleaseAll)); }

void synth_schedule_release_all(SynthInstance *s, int64_t frame) {
  Command c = bare(kScheduleReleaseAll);
  c.time = static_cast<double>(frame);
  push(s, c);
}

void synth_clear_scheduled(SynthInstance *s) { push(s, bare(kClearScheduled)); }

void synth_start_transport(SynthInstance *s, double delay_s, int32_t count_in_beats) {
  Command c = bare(kStartTransport);
  c.note = count_in_beats;
  c.time = delay_s;
  push(s, c);
}

void synth_stop_transport(SynthInstance *s) { push(s, bare(kStopTransport)); }

void synth_set_tempo(SynthInstance *s, double bpm) {
  if (s == nullptr || std::isnan(bpm)) return;
  s->tempo.store(bpm < 30.0 ? 30.0 : (bpm > 300.0 ? 300.0 : bpm));
}

void synth_set_level(SynthInstance *s, float level) {
  if (s == nullptr || std::isnan(level)) return;
  s->level.store(level < 0.0f ? 0.0f : (level > 1.0f ? 1.0f : level));
}

void synth_set_metronome(SynthInstance *s, int32_t on) {
  if (s != nullptr) s->metronome.store(on);
}

void synth_set_live_instance(SynthInstance *s) { live_instance.store(s); }

int32_t synth_drain_events(SynthInstance *s, int32_t *ids, int64_t *frames, int32_t *values, int32_t max) {
  if (s == nullptr || ids == nullptr || frames == nullptr || values == nullptr) return 0;
  EventQueue &q = s->events;
  uint64_t r = q.read.load(std::memory_order_relaxed);
  const uint64_t w = q.write.load(std::memory_order_acquire);
  int32_t n = 0;
  while (r < w && n < max) {
    const uint64_t i = r % kQueueSize;
    ids[n] = q.ids[i];
    frames[n] = q.frames[i];
    values[n] = q.values[i];
    ++n;
    ++r;
  }
  q.read.store(r, std::memory_order_release);
  return n;
}

int64_t synth_frames_rendered(const SynthInstance *s) { return s ? s->published_clock.load() : 0; }

int64_t synth_beat_count(const SynthInstance *s) {
  return s ? s->published_beats.load(std::memory_order_acquire) : 0;
}

int64_t synth_next_beat_frame(const SynthInstance *s) { return s ? s->published_next_beat.load() : 0; }

int32_t synth_transport_running(const SynthInstance *s) { return s ? s->published_running.load() : 0; }

float synth_take_peak(SynthInstance *s) { return s ? s->peak.exchange(0.0f) : 0.0f; }

int32_t synth_active_voices(const SynthInstance *s) { return s ? s->active_voices.load() : 0; }

double synth_sample_rate(const SynthInstance *s) { return s ? s->rate : 0.0; }

SampleSlot *sample_slot_make(const float *left, const float *right, int32_t frames) {
  const int32_t n = frames > 0 ? frames : 0;
  const size_t entries = n > 0 ? static_cast<size_t>(n) : 1;
  auto *slot = new SampleSlot;
  auto l = std::make_shared<int16_t[]>(entries);
  auto r = std::make_shared<int16_t[]>(entries);
  slot->frames = n;
  auto convert = [](float v) -> int16_t {
    if (std::isnan(v)) return 0;
    const float c = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
    return static_cast<int16_t>(std::nearbyint(c * 32767.0f));  // ties to even
  };
  if (left != nullptr) {
    const float *from_right = right != nullptr ? right : left;
    for (int32_t i = 0; i < n; ++i) {
      l[i] = convert(left[i]);
      r[i] = convert(from_right[i]);
    }
  }
  slot->left = std::move(l);
  slot->right = std::move(r);
  return slot;
}

SampleSlot *sample_slot_share(const SampleSlot *slot) {
  return slot != nullptr ? new SampleSlot(*slot) : nullptr;
}

SampleSlot *sample_slot_swap(SynthInstance *s, uint32_t note, SampleSlot *slot) {
  if (s == nullptr || note >= 128) return slot;
  return s->slots[note].exchange(slot);
}

void sample_slot_free(SampleSlot *slot) { delete slot; }

int32_t sample_slot_frames(const SampleSlot *slot) { return slot ? slot->frames : 0; }

}  // extern "C"
