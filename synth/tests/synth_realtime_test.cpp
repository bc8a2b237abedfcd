// The render thread must never allocate. This executable replaces the global
// allocation functions and counts every call made while synth_render runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "synth.h"
#include "synth_fixture.h"

namespace {

// The flag is per thread, so a call counts only when the thread that raised the flag makes it; the
// counter is shared.
thread_local bool trapping = false;
std::atomic<int> trapped{0};

void note_call() {
  if (trapping) trapped.fetch_add(1);
}

void *allocate(std::size_t size) {
  note_call();
  // malloc(0) may return null, which would read as a failure here, so an empty request asks for
  // one byte.
  if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void *allocate_aligned(std::size_t size, std::align_val_t align) {
  note_call();
  const auto a = static_cast<std::size_t>(align);
  // aligned_alloc is given a whole multiple of the alignment: 100 bytes at alignment 64 become
  // 128.
  if (void *p = std::aligned_alloc(a, ((size + a - 1) / a) * a)) return p;
  throw std::bad_alloc();
}

// Frees count as well as allocations. Memory from malloc and from aligned_alloc both goes back
// through free, so one function serves every form of delete.
void release(void *p) {
  note_call();
  std::free(p);
}

}  // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms report failure by returning null, so they call malloc themselves: an exception
// from allocate would end the program at noexcept.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  note_call();
  return std::malloc(size == 0 ? 1 : size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  note_call();
  return std::malloc(size == 0 ? 1 : size);
}
void *operator new(std::size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
void *operator new[](std::size_t size, std::align_val_t a) { return allocate_aligned(size, a); }
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, std::size_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t) noexcept { release(p); }
void operator delete(void *p, std::align_val_t) noexcept { release(p); }
void operator delete[](void *p, std::align_val_t) noexcept { release(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace {

using namespace synth_test;

// The flag is up for this one call only, so the pushes, the thread start and the checks around it
// are not counted.
void render_trapped(SynthInstance *s, float *l, float *r, int32_t frames) {
  trapping = true;
  synth_render(s, l, r, frames);
  trapping = false;
}

// Shows that the replaced operators are in use: one new and one delete give 2. Without this, a
// count of 0 in the next test would prove nothing.
TEST(RealTime, TheTrapSeesAllocations) {
  trapped.store(0);
  trapping = true;
  int *volatile kept = new int(3);  // volatile: the pair may not be elided
  delete kept;
  trapping = false;
  EXPECT_EQ(trapped.load(), 2);
}

TEST(RealTime, RenderingAllocatesNothing) {
  for (uint32_t n = 0; n < 128; ++n) midi_note_map_set(n, n % 12 == 0 ? 0 : 255);
  const int32_t chord[] = {48, 52, 55, 59, 62};
  chord_table_set(0, 0, chord, 3);
  chord_table_set(0, 3, chord, 5);
  Instance s = make_instance();
  for (uint32_t n = 36; n <= 96; n += 3) install(s.get(), n, sine_slot(48000.0, 220.0, 0.5));
  synth_set_live_instance(s.get());
  synth_set_metronome(s.get(), 1);
  trapped.store(0);

  float l[8192], r[8192];
  const int32_t sizes[] = {1, 7, 128, 256, 511, 4096, 8192};
  for (int round = 0; round < 40; ++round) {
    // Every kind of command, pushed from this thread and from a MIDI thread.
    synth_release_all(s.get());
    // 70 notes are more than the 64 voices, so the trapped calls also take voices from older
    // notes.
    for (uint32_t k = 0; k < 70; ++k) synth_push_note(s.get(), 40 + k % 50, 0.2f, k * 0.001, 0.3, static_cast<int32_t>(k), 1);
    const int64_t now = synth_frames_rendered(s.get());
    // The notes fall due 100 frames apart, up to 2900 frames ahead, with the release at 1500 among
    // them.
    for (int k = 0; k < 30; ++k) synth_schedule_note(s.get(), 60 + k % 12, 0.3f, now + 100 * k, 0.2, NO_ID, 0);
    synth_schedule_release_all(s.get(), now + 1500);
    if (round % 5 == 0) synth_start_transport(s.get(), 0.01, 4);
    if (round % 5 == 3) synth_stop_transport(s.get());
    if (round % 7 == 6) synth_clear_scheduled(s.get());
    synth_set_level(s.get(), 0.2f + 0.02f * static_cast<float>(round));
    synth_set_tempo(s.get(), 60.0 + round * 5);
    chord_option_set_ninth(round % 2);
    chord_option_set_seventh(round % 2);
    std::thread midi([] { midi_note_push(60, 90); });
    midi.join();
    render_trapped(s.get(), l, r, sizes[round % 7]);
    render_trapped(s.get(), l, r, 8192);
    int32_t ids[64], values[64];
    int64_t frames[64];
    // Drained outside the trap. 40 rounds of 70 reported notes would otherwise overfill the
    // 1024-entry event queue.
    while (synth_drain_events(s.get(), ids, frames, values, 64) > 0) {
    }
  }
  synth_set_live_instance(nullptr);
  chord_option_set_ninth(0);
  chord_option_set_seventh(0);
  // Each round renders 8192 frames plus at least one, so the total must be greater, not equal.
  EXPECT_GT(synth_frames_rendered(s.get()), 40 * 8192);
  EXPECT_EQ(trapped.load(), 0);
}

}  // namespace
