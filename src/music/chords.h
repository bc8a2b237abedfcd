// Chord theory: which MIDI notes a pad's chord sounds, how it is spelled and
// coloured, and the engine's chord table that MIDI-played chords read.
// Nothing here reads the model: callers pass a KeyState copy, so the video and
// other threads can voice and name chords on their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct KeyState {
  int32_t tonic = 0;  // pitch class 0..11 from C
  bool minor = false;
  int32_t knob = 0;  // -5..5
  bool bass = false;
  bool seventh = false;
  bool ninth = false;
};

struct ChordLabel {
  std::vector<int32_t> notes;
  std::string name;      // UTF-8
  uint32_t colour = 0;   // 0xRRGGBB
};

// The chord of a scale degree (0..7) in the key, ascending, placed near the
// tonic chord at that inversion count. Callers pass inversions = knob + 2.
std::vector<int32_t> voice_chord(int32_t degree, int32_t tonic, bool minor, int32_t inversions,
                                 bool seventh, bool ninth, bool bass);

// Moves the lowest note up an octave n times (the highest down for n < 0),
// keeping the notes sorted; stops where a note would leave 40..86.
std::vector<int32_t> invert_chord(std::vector<int32_t> notes, int32_t n);

// Rewrites all 28 chord table entries from the key's tonic, minor, knob and bass.
void rebuild_chords(const KeyState &key);

// The display data of pad 0..7 in the key (bass is never part of it).
ChordLabel chord_name(const KeyState &key, uint64_t pad);

// The name of the chord of notes over root_pc, such as "Am7", "F#ø" or "Csus",
// held to five characters where the shortenings allow.
std::string chord_text(int32_t root_pc, const std::vector<int32_t> &notes, bool flats);

// Whether the key is spelled with flats rather than sharps.
bool uses_flats(int32_t tonic, bool minor);

// "C", "Db"/"C#", ...: the plain ASCII name of a pitch class.
std::string_view pitch_name(int32_t pc, bool flats);
