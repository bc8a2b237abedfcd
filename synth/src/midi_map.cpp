// The map from MIDI note to scale degree, and the MIDI thread's way into the
// live instance.
#include <mutex>

#include "synth_internal.h"

using namespace synth_detail;

namespace {

constexpr uint8_t kNone = 255;
std::atomic<uint8_t> note_map[128];
std::atomic<bool> note_map_ready{false};
// Several open MIDI inputs call back on their own threads, but the live
// instance's MIDI queue takes one producer at a time.
std::mutex push_lock;

}  // namespace

extern "C" {

void midi_note_map_set(uint32_t note, uint32_t degree) {
  static std::once_flag filled;
  std::call_once(filled, [] {
    for (auto &entry : note_map) entry.store(kNone);
    note_map_ready.store(true);
  });
  if (note > 127) return;
  note_map[note].store(degree < 7 ? static_cast<uint8_t>(degree) : kNone);
}

int32_t midi_note_map_get(uint32_t note) {
  if (note > 127 || !note_map_ready.load()) return -1;
  const uint8_t d = note_map[note].load();
  return d == kNone ? -1 : d;
}

int32_t midi_note_push(uint32_t note, int32_t velocity) {
  const int32_t degree = midi_note_map_get(note);
  if (degree < 0) return -1;
  if (option_strum.load() != 0) return degree;
  SynthInstance *live = live_instance.load();
  if (live == nullptr) return degree;
  const Command c{kTableChord, degree, -1 - degree, velocity, 0.0, 0.0, velocity_gain(velocity)};
  std::lock_guard<std::mutex> hold(push_lock);
  queue_push(live->midi_commands, c);
  return degree;
}

}  // extern "C"
