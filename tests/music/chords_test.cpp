#include "music/chords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <set>
#include <vector>

#include "synth_internal.h"

namespace {

using Notes = std::vector<int32_t>;

constexpr std::array<int32_t, 7> kMajor{0, 2, 4, 5, 7, 9, 11};
constexpr std::array<int32_t, 7> kMinor{0, 2, 3, 5, 7, 8, 10};

int32_t pc(int32_t note) { return ((note % 12) + 12) % 12; }

struct Voicing {
  int32_t tonic;
  bool minor;
  int32_t degree;
  int32_t knob;
  bool seventh, ninth, bass;
  Notes expected;
};

TEST(VoiceChord, Table) {
  const Voicing cases[] = {
      // C major triads at knob 0: the tonic chord inverted twice, the others
      // placed nearest to it.
      {0, false, 0, 0, false, false, false, {55, 60, 64}},
      {0, false, 1, 0, false, false, false, {57, 62, 65}},
      {0, false, 2, 0, false, false, false, {55, 59, 64}},
      {0, false, 3, 0, false, false, false, {57, 60, 65}},
      {0, false, 4, 0, false, false, false, {55, 59, 62}},
      {0, false, 5, 0, false, false, false, {57, 60, 64}},
      {0, false, 6, 0, false, false, false, {53, 59, 62}},
      {0, false, 7, 0, false, false, false, {55, 60, 64}},
      // The same with bass: the root an octave or two below.
      {0, false, 0, 0, false, false, true, {36, 55, 60, 64}},
      {0, false, 1, 0, false, false, true, {38, 57, 62, 65}},
      {0, false, 2, 0, false, false, true, {40, 55, 59, 64}},
      {0, false, 3, 0, false, false, true, {41, 57, 60, 65}},
      {0, false, 4, 0, false, false, true, {31, 55, 59, 62}},
      {0, false, 5, 0, false, false, true, {33, 57, 60, 64}},
      {0, false, 6, 0, false, false, true, {35, 53, 59, 62}},
      {0, false, 7, 0, false, false, true, {36, 55, 60, 64}},
      // Bass gap: at knob -5 the chord bottoms out at 40 and the bass 36 lies
      // exactly 4 below it, so it is left out; one inversion higher it stays.
      {0, false, 0, -5, false, false, true, {40, 43, 48}},
      {0, false, 0, -3, false, false, true, {36, 43, 48, 52}},
      // Ninth chords span more than an octave: the raised root lands inside
      // the chord, not on top (read by position, 48,52,55,59,62 inverted twice
      // would give 55,59,62,60,64).
      {0, false, 0, 0, false, true, false, {55, 59, 60, 62, 64}},
      // G9 (steps 4, 6, 8, 10 and 5 + 12) voiced one inversion down: the
      // lowered top note (69 -> 57) goes between 55 and 59.
      {0, false, 4, 0, true, true, false, {55, 57, 59, 62, 65}},
      // A minor (base 45) at knob 0: the pads sit nearest the tonic chord
      // 52, 57, 60, whose third is the minor one (mean 56.33, not 56.67).
      {9, true, 0, 0, false, false, false, {52, 57, 60}},
      {9, true, 1, 0, false, false, false, {53, 59, 62}},
      {9, true, 2, 0, false, false, false, {52, 55, 60}},
      {9, true, 3, 0, false, false, false, {53, 57, 62}},
      {9, true, 4, 0, false, false, false, {52, 55, 59}},
      {9, true, 5, 0, false, false, false, {53, 57, 60}},
      // G: 50, 55, 59 costs 1.67 + 0.45, 55, 59, 62 costs 2.33 + 0.35.
      {9, true, 6, 0, false, false, false, {50, 55, 59}},
      {9, true, 6, 0, false, false, true, {31, 50, 55, 59}},
      {9, true, 4, 0, false, false, true, {28, 52, 55, 59}},  // E's root 7 up: two octaves down
      {9, true, 3, 0, true, false, false, {50, 53, 57, 60}},  // Dm7: 1.33 + 0.50 beats 1.67 + 0.45
      // Em7(b9) at knob 2 against the tonic chord 60, 64, 69 (mean 64.33).
      {9, true, 4, 2, true, true, false, {59, 62, 64, 65, 67}},
      {9, true, 2, 3, false, true, false, {62, 64, 67, 71, 72}},
      // F# minor (base 54), knob -3: E major as B, E, G# beside the tonic
      // chord 49, 54, 57.
      {6, true, 6, -3, false, false, false, {47, 52, 56}},
  };
  for (const Voicing &v : cases) {
    EXPECT_EQ(voice_chord(v.degree, v.tonic, v.minor, v.knob + 2, v.seventh, v.ninth, v.bass),
              v.expected)
        << "tonic " << v.tonic << " minor " << v.minor << " degree " << v.degree << " knob "
        << v.knob << " seventh " << v.seventh << " ninth " << v.ninth << " bass " << v.bass;
  }
}

TEST(InvertChord, StopsAtTheRangeAndKeepsNotesSorted) {
  struct Case {
    Notes notes;
    int32_t n;
    Notes expected;
  };
  const Case cases[] = {
      {{48, 52, 55}, 0, {48, 52, 55}},
      {{80, 84, 87}, 3, {80, 84, 87}},        // 92 > 86: nothing moves
      {{70, 74, 77}, 5, {77, 82, 86}},        // 86 is allowed, 89 is not
      {{41, 45, 48}, -1, {41, 45, 48}},       // 36 < 40: nothing moves
      {{52, 55, 60}, -5, {40, 43, 48}},       // 40 is allowed, 36 is not
      {{60, 64, 67}, INT_MAX, {76, 79, 84}},  // huge counts saturate
      {{60, 64, 67}, INT_MIN, {40, 43, 48}},
      {{48, 52, 55, 59, 62}, 1, {52, 55, 59, 60, 62}},
      {{48, 52, 55, 59, 62}, -1, {48, 50, 52, 55, 59}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(invert_chord(c.notes, c.n), c.expected) << "n " << c.n;
  }
}

// Every key, mode, knob, degree and option: the voicing holds the chord's own
// pitch classes, ascending, with the bass only where it leaves a gap; the
// label's notes are the bassless voicing and its name does not move with the
// knob.
TEST(VoiceChord, EveryKeyKnobDegreeAndOption) {
  for (int32_t tonic = 0; tonic < 12; ++tonic) {
    for (bool minor : {false, true}) {
      const auto &scale = minor ? kMinor : kMajor;
      const int32_t w = (tonic + 3) % 12 + 45;
      for (int32_t degree = 0; degree <= 7; ++degree) {
        for (int32_t options = 0; options < 8; ++options) {
          const bool seventh = (options & 1) != 0;
          const bool ninth = (options & 2) != 0;
          const bool bass = (options & 4) != 0;
          const int32_t root_pc = (tonic + scale[degree % 7]) % 12;
          std::set<int32_t> tones;
          for (int32_t k : {0, 2, 4}) tones.insert((tonic + scale[(degree + k) % 7]) % 12);
          if (seventh || ninth) tones.insert((tonic + scale[(degree + 6) % 7]) % 12);
          if (ninth) tones.insert((tonic + scale[(degree + 1) % 7]) % 12);
          const size_t count = ninth ? 5 : seventh ? 4 : 3;
          std::string first_name;

          for (int32_t knob = -5; knob <= 5; ++knob) {
            SCOPED_TRACE(testing::Message() << "tonic " << tonic << " minor " << minor << " degree "
                                            << degree << " options " << options << " knob " << knob);
            const Notes bare = voice_chord(degree, tonic, minor, knob + 2, seventh, ninth, false);
            const Notes notes = voice_chord(degree, tonic, minor, knob + 2, seventh, ninth, bass);
            ASSERT_FALSE(notes.empty());
            EXPECT_TRUE(std::ranges::adjacent_find(notes, std::greater_equal<>()) == notes.end());
            for (int32_t note : notes) {
              EXPECT_NE(std::ranges::find(scale, pc(note - tonic)), scale.end()) << note;
            }
            ASSERT_EQ(bare.size(), count);
            EXPECT_EQ(std::set<int32_t>(bare.begin(), bare.end()).size(), count);
            for (int32_t note : bare) EXPECT_TRUE(tones.contains(pc(note))) << note;

            // The one root note in w-17..w-6 is the bass; it sounds only more
            // than 4 semitones under the chord.
            int32_t root_below = w - 17;
            while (pc(root_below) != root_pc) ++root_below;
            if (bass && root_below < bare.front() - 4) {
              Notes with = bare;
              with.insert(with.begin(), root_below);
              EXPECT_EQ(notes, with);
            } else {
              EXPECT_EQ(notes, bare);
            }

            if (!bass) {
              const KeyState key{tonic, minor, knob, bass, seventh, ninth};
              const ChordLabel label = chord_name(key, static_cast<uint64_t>(degree));
              EXPECT_EQ(label.notes, bare);
              if (knob == -5) first_name = label.name;
              EXPECT_EQ(label.name, first_name);
            }
          }
        }
      }
    }
  }
}

struct Named {
  KeyState key;
  uint64_t pad;
  const char *name;
};

KeyState key(int32_t tonic, bool minor, bool seventh = false, bool ninth = false) {
  KeyState k;
  k.tonic = tonic;
  k.minor = minor;
  k.seventh = seventh;
  k.ninth = ninth;
  return k;
}

TEST(ChordName, PadNamesSpelledForTheKey) {
  const Named cases[] = {
      {key(0, false), 0, "C"},
      {key(0, false, true), 0, "CM7"},
      {key(0, false, false, true), 0, "CM9"},  // the ninth brings the seventh
      {key(0, false, true, true), 0, "CM9"},
      {key(0, false), 1, "Dm"},
      {key(0, false, true), 1, "Dm7"},
      {key(0, false, false, true), 1, "Dm9"},
      {key(0, false, true), 4, "G7"},
      {key(0, false, true, true), 4, "G9"},
      {key(0, false), 6, "Bdim"},
      {key(0, false, true), 6, "B\u00F8"},
      {key(0, false, false, true), 6, "B\u00F8"},  // minor ninth names nothing
      {key(0, false), 7, "C"},
      {key(0, false, true), 7, "CM7"},
      {key(9, true), 0, "Am"},  // A minor: sharps
      {key(9, true), 5, "F"},
      {key(9, true), 6, "G"},
      {key(9, true, true), 6, "G7"},
      {key(4, true), 1, "F#dim"},
      {key(2, true), 5, "Bb"},  // D minor: flats
      {key(2, true, true), 1, "E\u00F8"},
      {key(0, true), 2, "Eb"},  // C minor: flats
      {key(0, true), 6, "Bb"},
      {key(7, true), 2, "Bb"},  // G minor: flats
      {key(5, false), 3, "Bb"},  // F major: flats
      {key(3, false, true), 3, "AbM7"},
      {key(3, false), 6, "Ddim"},
      {key(2, false), 2, "F#m"},  // D major: sharps
      {key(2, false, true), 6, "C#\u00F8"},
      {key(6, false), 0, "F#"},  // F# major: sharps
      {key(1, false, true, true), 0, "C#M9"},
      {key(8, true, true), 0, "G#m7"},
  };
  for (const Named &c : cases) {
    EXPECT_EQ(chord_name(c.key, c.pad).name, c.name)
        << "tonic " << c.key.tonic << " minor " << c.key.minor << " pad " << c.pad << " seventh "
        << c.key.seventh << " ninth " << c.key.ninth;
  }
}

// Chords that no pad plays: suspended, sixth, added ninth and the shortening
// to five characters.
TEST(ChordText, RulesBeyondThePads) {
  struct Case {
    int32_t root;
    Notes notes;
    bool flats;
    const char *name;
  };
  const Case cases[] = {
      {0, {60, 65, 67}, false, "Csus"},
      {0, {60, 62, 67}, false, "Csus"},
      {0, {60, 67}, false, "C"},
      {0, {60, 62, 67, 70}, false, "Csus7"},  // no "9" without a third
      {1, {61, 66, 68, 72}, false, "C#sus7"},  // C#susM7 is too long
      {0, {60, 64, 67, 71}, false, "CM7"},
      {1, {61, 64, 68, 72}, false, "C#mM7"},  // five characters stay
      {1, {61, 64, 68, 72, 75}, false, "C#mM9"},
      {0, {60, 64, 67, 70, 74}, false, "C9"},
      {0, {60, 64, 67, 69}, false, "C6"},
      {9, {57, 60, 64, 66}, false, "Am6"},
      {0, {60, 63, 66, 69}, false, "Cdim"},  // no sixth on a diminished chord
      {0, {48, 52, 55, 62}, false, "Cadd9"},  // five characters stay
      {0, {60, 63, 67, 74}, false, "Cm2"},
      {1, {61, 64, 68, 75}, false, "C#m2"},
      {0, {60, 64, 67, 69, 74}, false, "C62"},
      {10, {58, 61, 64, 72}, true, "Bbdim2"},
      {10, {58, 61, 64, 72}, false, "A#dim2"},
      {10, {58, 61, 64, 68, 72}, true, "Bb\u00F82"},
      {0, {60, 63, 64, 67}, false, "C"},  // both thirds read as major
      {11, {35, 50, 53, 57, 59}, false, "B\u00F8"},  // octaves do not matter
  };
  for (const Case &c : cases) {
    EXPECT_EQ(chord_text(c.root, c.notes, c.flats), c.name) << c.name;
  }
}

TEST(ChordName, ColourFollowsThePadOnly) {
  constexpr std::array<uint32_t, 8> colours{0xFF5526, 0xF9ECCF, 0xF9ECCF, 0xFF5526,
                                            0xFF5526, 0xFF5526, 0xFFE42F, 0xF4B1C4};
  for (int32_t tonic = 0; tonic < 12; ++tonic) {
    for (bool minor : {false, true}) {
      for (uint64_t pad = 0; pad < 8; ++pad) {
        EXPECT_EQ(chord_name(key(tonic, minor, true), pad).colour, colours[pad])
            << "tonic " << tonic << " minor " << minor << " pad " << pad;
      }
    }
  }
}

Notes table_entry(int32_t degree, int32_t variant) {
  const uint64_t word = synth_detail::chord_table[degree * 4 + variant].load();
  Notes notes;
  for (uint64_t i = 0; i < (word & 0xFF); ++i) {
    notes.push_back(static_cast<int32_t>((word >> (8 * (i + 1))) & 0xFF));
  }
  return notes;
}

// The table is the engine's process-wide storage, so each rebuild must
// replace every entry, whatever was there.
TEST(RebuildChords, TableHoldsEveryDegreeAndVariant) {
  KeyState first;
  first.tonic = 7;
  first.knob = -2;
  first.bass = true;
  first.seventh = true;  // the options choose a variant; they do not change the table
  KeyState second;
  second.tonic = 3;
  second.minor = true;
  second.knob = 5;
  second.ninth = true;
  for (const KeyState &k : {first, second}) {
    rebuild_chords(k);
    for (int32_t degree = 0; degree < 7; ++degree) {
      for (int32_t variant = 0; variant < 4; ++variant) {
        const bool seventh = (variant & 1) != 0;
        const bool ninth = (variant & 2) != 0;
        EXPECT_EQ(table_entry(degree, variant),
                  voice_chord(degree, k.tonic, k.minor, k.knob + 2, seventh, ninth, k.bass))
            << "tonic " << k.tonic << " degree " << degree << " variant " << variant;
      }
    }
  }
  EXPECT_EQ(table_entry(0, 2).size(), 5u);
}

}  // namespace
