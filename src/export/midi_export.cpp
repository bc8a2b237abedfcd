/*
 * Turns a recorded take into the bytes of a single-track MIDI file and writes them into a new
 * export folder. Each take event becomes a chord, chords are put in time order so that each can
 * end the one before, and their notes become on and off events in ticks. Those events are sorted
 * again, because delta times need ascending ticks, and the finished track is measured before its
 * length goes into the file header.
 */
#include "export/midi_export.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <vector>

#include "export/takes_folder.h"
#include "music/take_playback.h"
#include "saturate.hpp"
#include "sound/offline_render.h"

namespace fs = std::filesystem;

namespace {

// Must match the division bytes 0x01, 0xE0 (480) written in the file header.
constexpr int64_t kTicksPerBeat = 480;

// One note on or off of the track.
struct MidiFileEvent {
  int64_t tick = 0;
  uint8_t kind = 0;  // 0 note off, 1 note on: offs sort first at one tick
  uint8_t note = 0;
  uint8_t velocity = 0;
};

void put_be(std::vector<uint8_t> &out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Seven bits a byte, most significant first; every byte but the last has its
// top bit set.
void put_variable_length(std::vector<uint8_t> &out, uint64_t value) {
  // Ten groups of seven bits hold any 64-bit value. For 200 the groups are 0x48 then 0x01, written
  // as 0x81 0x48.
  uint8_t groups[10];
  int count = 0;
  do {
    groups[count++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (count > 1) out.push_back(static_cast<uint8_t>(groups[--count] | 0x80));
  out.push_back(groups[0]);
}

}  // namespace

std::vector<uint8_t> midi_file_bytes(std::span<const TakeEvent> take, int32_t bpm) {
  struct Chord {
    RenderChord render;
    uint8_t velocity;
  };
  std::vector<Chord> chords;
  chords.reserve(take.size());
  for (const TakeEvent &event : take) {
    // The lower bound is 1 because a note on with velocity 0 means note off in MIDI.
    chords.push_back(Chord{take_render_form(event), static_cast<uint8_t>(std::clamp(event.velocity, 1, 127))});
  }
  std::ranges::stable_sort(chords, {}, [](const Chord &c) { return c.render.time; });

  const double seconds_per_beat = 60.0 / bpm;
  const auto tick_at = [&](double seconds) {
    // At 120 bpm a beat lasts 0.5 s, so 0.25 s gives tick 240.
    return sat::round<int64_t>(seconds / seconds_per_beat * kTicksPerBeat);
  };
  std::vector<MidiFileEvent> events;
  for (size_t c = 0; c < chords.size(); ++c) {
    const RenderChord &chord = chords[c].render;
    // The last chord has no successor, so infinity leaves its durations uncut.
    const double next = c + 1 < chords.size() ? chords[c + 1].render.time : std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < chord.notes.size(); ++k) {
      const int32_t note = chord.notes[k];
      if (note < 0 || note > 127) continue;
      const double on = chord.time + chord.onsets[k];
      const double off = std::min(on + chord.durations[k], next);
      const int64_t tick_on = tick_at(on);
      // Every note lasts at least one tick, even when the next chord starts at the same time or
      // before this onset.
      const int64_t tick_off = std::max(tick_at(off), sat::add(tick_on, int64_t{1}));
      events.push_back(MidiFileEvent{tick_on, 1, static_cast<uint8_t>(note), chords[c].velocity});
      events.push_back(MidiFileEvent{tick_off, 0, static_cast<uint8_t>(note), 0});
    }
  }
  // With offs first, a note repeated at the tick where it ends is released and then struck again,
  // not silenced at once.
  std::ranges::stable_sort(events, [](const MidiFileEvent &a, const MidiFileEvent &b) {
    return a.tick != b.tick ? a.tick < b.tick : a.kind < b.kind;
  });

  std::vector<uint8_t> track = {0x00, 0xFF, 0x51, 0x03};
  // Tempo is stored as microseconds per beat: 120 bpm gives 500000.
  put_be(track, sat::round<uint32_t>(60'000'000.0 / bpm), 3);
  track.insert(track.end(), {0x00, 0xC0, 0x00});
  int64_t previous = 0;
  for (const MidiFileEvent &e : events) {
    put_variable_length(track, static_cast<uint64_t>(e.tick - previous));
    previous = e.tick;
    track.insert(track.end(), {static_cast<uint8_t>(e.kind == 1 ? 0x90 : 0x80), e.note, e.velocity});
  }
  track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});

  std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
  put_be(file, track.size(), 4);
  file.insert(file.end(), track.begin(), track.end());
  return file;
}

std::optional<fs::path> export_midi(const Model &model) {
  if (model.record_state != RecordState::TakePresent) return std::nullopt;
  const std::optional<fs::path> folder = new_export_folder();
  if (!folder) return std::nullopt;
  fs::path path = *folder / kMidiFileName;
  const std::vector<uint8_t> bytes = midi_file_bytes(model.take, model.saved.bpm);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so the check after it also catches a late write failure.
  out.close();
  if (!out) return std::nullopt;
  return path;
}
