// The piano store: the piano's notes, each read when it is needed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/guarded.h"
#include "codecs/piano_decoder.h"

// One note of the store, read when it is needed: decoded from its file again,
// or copied from a note kept whole. None when its file no longer decodes.
struct PianoNoteSource {
  int32_t key = 0;
  std::function<std::optional<PianoSample>()> read;
};

// The piano's notes in ascending key order. Decoded notes are not kept: the
// engine holds the piano once, as its own slots at the output rate, and
// whoever needs the notes at another rate or as floats reads them again.
class PianoStore {
 public:
  // Notes kept whole, each read a copy (a piano that no file holds).
  void set(std::vector<PianoSample> samples);
  void set_sources(std::vector<PianoNoteSource> notes);
  // Every note that reads, in order.
  std::vector<PianoSample> get() const;
  // Each note that reads, in order, one at a time: only one is held at once.
  // With wanted given, only the notes of the keys it takes are read.
  void each(const std::function<void(PianoSample)> &visit,
            const std::function<bool(int32_t key)> &wanted = {}) const;
  bool empty() const;

 private:
  using Notes = std::shared_ptr<const std::vector<PianoNoteSource>>;
  Guarded<Notes> notes_{std::make_shared<const std::vector<PianoNoteSource>>()};
};
