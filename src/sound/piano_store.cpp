/*
 * Holds the notes as one immutable shared list that setters replace whole, so a walk in progress
 * finishes on the list it started with.
 */
#include "sound/piano_store.h"

#include <utility>

void PianoStore::set(std::vector<PianoSample> samples) {
  std::vector<PianoNoteSource> notes;
  for (PianoSample &sample : samples) {
    const int32_t key = sample.key;
    // Copies of the reader share this one sample; only a read copies it.
    auto kept = std::make_shared<const PianoSample>(std::move(sample));
    notes.push_back(PianoNoteSource{key, [kept]() -> std::optional<PianoSample> { return *kept; }});
  }
  set_sources(std::move(notes));
}

void PianoStore::set_sources(std::vector<PianoNoteSource> notes) {
  notes_.set(std::make_shared<const std::vector<PianoNoteSource>>(std::move(notes)));
}

std::vector<PianoSample> PianoStore::get() const {
  std::vector<PianoSample> samples;
  each([&](PianoSample sample) { samples.push_back(std::move(sample)); });
  return samples;
}

// Read outside the lock: decoding takes a while.
void PianoStore::each(const std::function<void(PianoSample)> &visit,
                      const std::function<bool(int32_t key)> &wanted) const {
  const Notes notes = notes_.get();
  for (const PianoNoteSource &note : *notes) {
    // Tested before read(), so an unwanted note costs no decoding.
    if (wanted && !wanted(note.key)) continue;
    if (std::optional<PianoSample> sample = note.read()) visit(std::move(*sample));
  }
}

bool PianoStore::empty() const {
  // Looks at sources without reading them: get() can return nothing while this is false.
  return notes_.with([](const Notes &notes) { return notes->empty(); });
}
