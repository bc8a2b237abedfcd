// Small helpers shared by the engine's tests: instances with synthetic sample
// slots, and rendering into vectors.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "synth.h"
#include "synth_internal.h"

namespace synth_test {

struct InstanceDeleter {
  void operator()(SynthInstance *s) const { synth_destroy(s); }
};
using Instance = std::unique_ptr<SynthInstance, InstanceDeleter>;

inline Instance make_instance(double rate = 48000.0) { return Instance(synth_create(rate)); }

// A mono sine slot of the given length.
inline SampleSlot *sine_slot(double rate, double frequency, double seconds, float amplitude = 0.3f) {
  const auto frames = static_cast<int32_t>(seconds * rate);
  std::vector<float> v(static_cast<size_t>(frames));
  for (int32_t i = 0; i < frames; ++i) {
    v[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * i / rate));
  }
  return sample_slot_make(v.data(), nullptr, frames);
}

// A slot holding one constant value: every output frame of a voice is then
// value x gain, which makes levels easy to check.
inline SampleSlot *constant_slot(int32_t frames, float value) {
  std::vector<float> v(static_cast<size_t>(frames), value);
  return sample_slot_make(v.data(), nullptr, frames);
}

inline void install(SynthInstance *s, uint32_t note, SampleSlot *slot) {
  sample_slot_free(sample_slot_swap(s, note, slot));
}

struct Stereo {
  std::vector<float> left, right;
};

// Renders total frames in calls of chunk frames.
inline Stereo render(SynthInstance *s, int64_t total, int32_t chunk = 256) {
  Stereo out{std::vector<float>(static_cast<size_t>(total)), std::vector<float>(static_cast<size_t>(total))};
  for (int64_t done = 0; done < total;) {
    const auto n = static_cast<int32_t>(std::min<int64_t>(chunk, total - done));
    synth_render(s, out.left.data() + done, out.right.data() + done, n);
    done += n;
  }
  return out;
}

// Index of the first frame whose left or right sample is not zero, or -1.
inline int64_t first_sound(const Stereo &o, int64_t from = 0) {
  for (auto i = static_cast<size_t>(from); i < o.left.size(); ++i) {
    if (o.left[i] != 0.0f || o.right[i] != 0.0f) return static_cast<int64_t>(i);
  }
  return -1;
}

struct Event {
  int32_t id;
  int32_t value;
  int64_t frame;
  bool operator==(const Event &) const = default;
};

inline std::vector<Event> drain(SynthInstance *s, int32_t max = 1024) {
  std::vector<int32_t> ids(static_cast<size_t>(max)), values(static_cast<size_t>(max));
  std::vector<int64_t> frames(static_cast<size_t>(max));
  const int32_t n = synth_drain_events(s, ids.data(), frames.data(), values.data(), max);
  std::vector<Event> out;
  for (int32_t i = 0; i < n; ++i) out.push_back({ids[i], values[i], frames[i]});
  return out;
}

inline uint64_t pending_commands(const SynthInstance *s) {
  return s->main_commands.write.load() - s->main_commands.read.load();
}

}  // namespace synth_test
