#include "sound/offline_render.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "saturate.hpp"
#include "synth.h"

namespace {

struct SynthFree {
  void operator()(SynthInstance *instance) const { synth_destroy(instance); }
};

// Frames per render call at most.
constexpr uint64_t kOfflineBlock = 512;

}  // namespace

StereoSample render_take_with_slots(std::span<const RenderChord> chords, double length,
                                    std::span<const PianoSlot> piano, float gain, double rate) {
  const std::unique_ptr<SynthInstance, SynthFree> engine(synth_create(rate));
  for (const PianoSlot &s : piano) {
    // Nothing else reads this instance, so a replaced slot goes at once; a
    // key the engine has no place for (a negative one wraps far above 127)
    // comes straight back.
    sample_slot_free(sample_slot_swap(engine.get(), static_cast<uint32_t>(s.key), sample_slot_share(s.slot.get())));
  }
  synth_set_level(engine.get(), gain);

  const auto frames = sat::ceil<uint64_t>(length * rate);
  StereoSample out{std::vector<float>(frames, 0.0f), std::vector<float>(frames, 0.0f), rate};

  std::vector<const RenderChord *> order;
  order.reserve(chords.size());
  for (const RenderChord &c : chords) order.push_back(&c);
  std::ranges::stable_sort(order, {}, &RenderChord::time);

  // Blocks end at every chord's start frame: the engine takes queued commands
  // at the start of a render call, so a chord's onsets count from its frame.
  size_t next = 0;
  for (uint64_t pos = 0; pos < frames;) {
    uint64_t bound = frames;
    for (; next < order.size(); ++next) {
      const RenderChord &c = *order[next];
      const auto start = sat::trunc<uint64_t>(c.time * rate);
      if (pos < start) {
        bound = std::min(frames, start);
        break;
      }
      const size_t notes = std::min({c.notes.size(), c.onsets.size(), c.durations.size()});
      const float g = chord_gain(static_cast<int32_t>(c.notes.size())) * c.gain;
      synth_release_all(engine.get());
      for (size_t j = 0; j < notes; ++j) {
        // A negative note wraps above 127, which the engine ignores.
        synth_push_note(engine.get(), static_cast<uint32_t>(c.notes[j]), g, c.onsets[j],
                        c.durations[j], NO_ID, 100);
      }
    }
    const uint64_t block = std::min({std::max<uint64_t>(bound - pos, 1), frames - pos, kOfflineBlock});
    synth_render(engine.get(), out.left.data() + pos, out.right.data() + pos,
                 static_cast<int32_t>(block));
    pos += block;
  }
  return out;
}

PianoSlot make_piano_slot(int32_t key, const std::vector<float> &left, const std::vector<float> &right) {
  const auto frames = static_cast<int32_t>(std::min<size_t>(left.size(), std::numeric_limits<int32_t>::max()));
  return PianoSlot{key, std::shared_ptr<const SampleSlot>(sample_slot_make(left.data(), right.data(), frames),
                                                          sample_slot_free)};
}

std::vector<int32_t> take_keys(std::span<const RenderChord> chords) {
  std::vector<int32_t> keys;
  for (const RenderChord &c : chords) keys.insert(keys.end(), c.notes.begin(), c.notes.end());
  std::ranges::sort(keys);
  const auto repeated = std::ranges::unique(keys);
  keys.erase(repeated.begin(), repeated.end());
  return keys;
}

StereoSample render_take_offline(std::span<const RenderChord> chords, double length,
                                 std::vector<PianoSample> samples, float gain, double rate) {
  const std::vector<int32_t> keys = take_keys(chords);
  std::vector<PianoSlot> piano;
  for (PianoSample &s : samples) {
    // Resampling is most of an export's time, and a take plays few notes.
    if (!std::ranges::binary_search(keys, s.key)) continue;
    const StereoSample at_rate =
        resample_to_rate(StereoSample{std::move(s.left), std::move(s.right), s.rate}, rate);
    piano.push_back(make_piano_slot(s.key, at_rate.left, at_rate.right));
  }
  return render_take_with_slots(chords, length, piano, gain, rate);
}
