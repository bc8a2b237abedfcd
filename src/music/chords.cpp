#include "music/chords.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "base/utf8.h"
#include "saturate.hpp"
#include "synth.h"

namespace {

using Scale = std::array<int32_t, 7>;

constexpr Scale kMajor{0, 2, 4, 5, 7, 9, 11};
constexpr Scale kMinor{0, 2, 3, 5, 7, 8, 10};

constexpr std::array<std::string_view, 12> kFlatNames{"C",  "Db", "D",  "Eb", "E",  "F",
                                                      "Gb", "G",  "Ab", "A",  "Bb", "B"};
constexpr std::array<std::string_view, 12> kSharpNames{"C",  "C#", "D",  "D#", "E",  "F",
                                                       "F#", "G",  "G#", "A",  "A#", "B"};

constexpr std::array<uint32_t, 8> kPadColours{0xFF5526, 0xF9ECCF, 0xF9ECCF, 0xFF5526,
                                              0xFF5526, 0xFF5526, 0xFFE42F, 0xF4B1C4};

// The inversion range: large knob settings saturate instead of running off
// the keyboard.
constexpr int32_t kHighest = 86;
constexpr int32_t kLowest = 40;

const Scale &scale_of(bool minor) { return minor ? kMinor : kMajor; }

// Semitones of scale step k above the tonic; steps past the seventh climb
// whole octaves.
int32_t step_semitones(const Scale &scale, int32_t k) {
  const int32_t r = sat::mod(k, 7);
  return (k - r) / 7 * 12 + scale[static_cast<size_t>(r)];
}

// The tonic's MIDI note, 45 (A2) to 56 (G#3), so every key sits in the same
// hand position.
int32_t tonic_base(int32_t tonic) { return sat::mod(tonic + 3, 12) + 45; }

double mean(const std::vector<int32_t> &notes) {
  const double sum = std::accumulate(notes.begin(), notes.end(), 0.0);
  return sum / static_cast<double>(notes.size());
}

// The inversion whose centre lies nearest the tonic chord's at the same
// inversion count, compact voicings preferred: moving between pads then
// keeps the hand still. The first of equal candidates wins.
std::vector<int32_t> nearest_inversion(const std::vector<int32_t> &notes, int32_t w, bool minor,
                                       int32_t inversions) {
  const double target = mean(invert_chord({w, w + (minor ? 3 : 4), w + 7}, inversions));
  std::vector<int32_t> best_chord = notes;
  double best = 1e9;
  for (int32_t i = -8; i <= 8; ++i) {
    std::vector<int32_t> c = invert_chord(notes, i);
    const double cost = std::abs(mean(c) - target) + 0.05 * (c.back() - c.front());
    if (cost < best - 1e-9) {
      best = cost;
      best_chord = std::move(c);
    }
  }
  return best_chord;
}

}  // namespace

std::vector<int32_t> invert_chord(std::vector<int32_t> notes, int32_t n) {
  if (notes.empty()) return notes;
  // A multiset, not a list of positions: a ninth chord spans more than an
  // octave, so the raised note does not always land on top.
  std::ranges::sort(notes);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t b = notes.front() + 12;
    if (b > kHighest) break;
    notes.erase(notes.begin());
    notes.insert(std::ranges::upper_bound(notes, b), b);
  }
  for (int32_t i = 0; i > n; --i) {
    const int32_t b = notes.back() - 12;
    if (b < kLowest) break;
    notes.pop_back();
    notes.insert(std::ranges::lower_bound(notes, b), b);
  }
  return notes;
}

std::vector<int32_t> voice_chord(int32_t degree, int32_t tonic, bool minor, int32_t inversions,
                                 bool seventh, bool ninth, bool bass) {
  const Scale &scale = scale_of(minor);
  const int32_t w = tonic_base(tonic);
  std::vector<int32_t> notes;
  for (int32_t k : {degree, degree + 2, degree + 4}) notes.push_back(w + step_semitones(scale, k));
  if (seventh || ninth) notes.push_back(w + step_semitones(scale, degree + 6));
  if (ninth) notes.push_back(w + step_semitones(scale, degree + 1) + 12);
  std::ranges::sort(notes);

  notes = degree == 0 ? invert_chord(std::move(notes), inversions)
                      : nearest_inversion(notes, w, minor, inversions);

  if (bass) {
    const int32_t r = sat::mod(step_semitones(scale, degree), 12);
    const int32_t b = r < 7 ? w + r - 12 : w + r - 24;
    // A bass close under the chord muddies it; leave it out then.
    if (b < notes.front() - 4) notes.insert(notes.begin(), b);
  }
  return notes;
}

void rebuild_chords(const KeyState &key) {
  for (int32_t degree = 0; degree < 7; ++degree) {
    for (uint32_t variant = 0; variant < 4; ++variant) {
      const bool seventh = (variant & 1u) != 0;
      const bool ninth = (variant & 2u) != 0;
      const std::vector<int32_t> notes =
          voice_chord(degree, key.tonic, key.minor, key.knob + 2, seventh, ninth, key.bass);
      chord_table_set(static_cast<uint32_t>(degree), variant, notes.data(),
                      static_cast<int32_t>(notes.size()));
    }
  }
}

bool uses_flats(int32_t tonic, bool minor) {
  // Bit pc set: C, D, Eb, F, G, Bb minor; Eb, F, Ab, Bb major.
  constexpr uint32_t kFlatMinor = (1u << 0) | (1u << 2) | (1u << 3) | (1u << 5) | (1u << 7) | (1u << 10);
  constexpr uint32_t kFlatMajor = (1u << 3) | (1u << 5) | (1u << 8) | (1u << 10);
  const uint32_t bit = 1u << sat::mod(tonic, 12);
  return ((minor ? kFlatMinor : kFlatMajor) & bit) != 0;
}

std::string_view pitch_name(int32_t pc, bool flats) {
  const auto i = static_cast<size_t>(sat::mod(pc, 12));
  return flats ? kFlatNames[i] : kSharpNames[i];
}

std::string chord_text(int32_t root_pc, const std::vector<int32_t> &notes, bool flats) {
  std::array<bool, 12> in{};
  for (int32_t note : notes) in[static_cast<size_t>(sat::mod(note - root_pc, 12))] = true;
  const bool has_third = in[3] || in[4];
  const bool diminished = in[3] && !in[4] && in[6] && !in[7];

  std::string_view quality;
  if (diminished) {
    quality = in[10] ? "\u00F8" : "dim";
  } else if (in[3] && !in[4]) {
    quality = "m";
  } else if (!has_third && (in[5] || in[2])) {
    quality = "sus";
  }

  std::string_view seventh;
  if (!diminished) seventh = in[10] ? "7" : in[11] ? "M7" : "";

  // Without a third the 2 is already said by "sus".
  std::string_view extension;
  if (in[2] && has_third) {
    if (seventh == "M7") {
      seventh = "M9";
    } else if (seventh == "7") {
      seventh = "9";
    } else {
      extension = "add9";
    }
  }

  if (in[9] && !in[10] && !in[11] && !diminished) seventh = "6";

  // The screen is 32 dots wide: five characters is what fits.
  const auto length = [&] {
    return char_count(pitch_name(root_pc, flats)) + char_count(quality) + char_count(seventh) +
           char_count(extension);
  };
  if (length() > 5 && extension == "add9") extension = "2";
  if (length() > 5 && seventh == "M7") seventh = "7";

  std::string name(pitch_name(root_pc, flats));
  name += quality;
  name += seventh;
  name += extension;
  return name;
}

ChordLabel chord_name(const KeyState &key, uint64_t pad) {
  const auto degree = static_cast<int32_t>(pad);
  ChordLabel label;
  label.notes = voice_chord(degree, key.tonic, key.minor, key.knob + 2, key.seventh, key.ninth, false);
  const int32_t root =
      sat::mod(tonic_base(key.tonic) + step_semitones(scale_of(key.minor), degree), 12);
  label.name = chord_text(root, label.notes, uses_flats(key.tonic, key.minor));
  label.colour = kPadColours[pad];
  return label;
}
