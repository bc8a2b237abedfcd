/*
 * Drives the engine through its public calls and then looks inside the instance at its voices,
 * queues and stored settings. The usual path is to make an instance, install a slot, push or
 * schedule notes, render, and compare the samples, the voices' fields or the drained events.
 * Notes, releases and transport commands wait in a queue until synth_render takes them, so a test
 * renders, at times zero or one frame, before it looks. The note map, chord table, chord options
 * and live instance belong to the process, so a test that needs them fills them itself. The last
 * tests compare whole renders byte by byte and run the queues across threads.
 */
#include "synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "saturate.hpp"
#include "synth_fixture.h"
#include "synth_internal.h"

using namespace synth_test;
using synth_detail::kQueueSize;
using synth_detail::kReverbBlock;

namespace {

constexpr double kRate = 48000.0;

// The note map is process-wide and other tests fill it, so it is read in a
// fresh process, where nothing has set it yet.
TEST(MidiNoteMapDeathTest, ReadsNoneBeforeTheFirstSet) {
  // This style runs the test program again for the child, so its statics start out untouched. A
  // plain fork would inherit whatever map earlier tests had filled in.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The verdict travels in the exit code, because a failed EXPECT in the child would not be
  // recorded in the parent.
  EXPECT_EXIT(
      {
        const bool none = midi_note_map_get(60) == -1 && midi_note_map_get(0) == -1 &&
                          midi_note_push(60, 100) == -1;
        std::exit(none ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(SynthCreate, RefusesRatesThatCannotWork) {
  // The list sits close to both limits: 999.9 is refused while 1000 is accepted below, and 1e6 + 1
  // is refused while the next test creates an instance at 1e6.
  for (double rate : {std::nan(""), std::numeric_limits<double>::infinity(), -48000.0, 0.0, 0.5, 999.9, 1e6 + 1, 1e19}) {
    EXPECT_EQ(synth_create(rate), nullptr) << rate;
  }
  Instance s = make_instance(1000.0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(synth_sample_rate(s.get()), 1000.0);
}

TEST(SynthCreate, StartsWithTheDocumentedState) {
  struct Case {
    double rate;
    int32_t predelay;
  };
  // With the reverb's 512-frame block added, 352 and 282 come to 864 and 794 frames, 18 ms at
  // their rates. At 8000 Hz 18 ms is 144 frames, less than the block, and the result is 1; at 1e6
  // Hz it is 18000 frames, and the result is 4095.
  for (Case c : {Case{48000.0, 352}, Case{44100.0, 282}, Case{8000.0, 1}, Case{1e6, 4095}}) {
    Instance s = make_instance(c.rate);
    EXPECT_EQ(s->predelay_length, c.predelay) << c.rate;
    EXPECT_EQ(s->level.load(), 0.64f);
    EXPECT_EQ(s->tempo.load(), 120.0);
    // Levels are clamped to 0..1, so -1 cannot be a level that was really applied. It marks an
    // instance that has not rendered with any level yet.
    EXPECT_EQ(s->applied_level, -1.0f);
    EXPECT_EQ(sample_slot_frames(s->click_high), sat::trunc(0.09 * c.rate));
    // Index 24 is the untransposed step, and the ends of the table lie two octaves below and above
    // it.
    EXPECT_DOUBLE_EQ(s->ratio[0], 0.25);
    EXPECT_DOUBLE_EQ(s->ratio[24], 1.0);
    EXPECT_DOUBLE_EQ(s->ratio[48], 4.0);
  }
}

TEST(SynthInterface, AcceptsNullEverywhere) {
  float l[8] = {}, r[8] = {};
  int32_t ids[4], values[4];
  int64_t frames[4];
  synth_destroy(nullptr);
  synth_render(nullptr, l, r, 8);
  synth_push_note(nullptr, 60, 1.0f, 0.0, 1.0, 1, 1);
  synth_schedule_note(nullptr, 60, 1.0f, 10, 1.0, 1, 1);
  synth_release_all(nullptr);
  synth_schedule_release_all(nullptr, 10);
  synth_clear_scheduled(nullptr);
  synth_start_transport(nullptr, 0.0, 4);
  synth_stop_transport(nullptr);
  synth_set_tempo(nullptr, 100.0);
  synth_set_level(nullptr, 0.5f);
  synth_set_metronome(nullptr, 1);
  EXPECT_EQ(synth_drain_events(nullptr, ids, frames, values, 4), 0);
  EXPECT_EQ(synth_frames_rendered(nullptr), 0);
  EXPECT_EQ(synth_beat_count(nullptr), 0);
  EXPECT_EQ(synth_next_beat_frame(nullptr), 0);
  EXPECT_EQ(synth_transport_running(nullptr), 0);
  EXPECT_EQ(synth_take_peak(nullptr), 0.0f);
  EXPECT_EQ(synth_active_voices(nullptr), 0);
  EXPECT_EQ(synth_sample_rate(nullptr), 0.0);
  EXPECT_EQ(sample_slot_frames(nullptr), 0);
  sample_slot_free(nullptr);
  SampleSlot *slot = constant_slot(4, 0.5f);
  // With no instance to take it, the slot comes straight back, so the caller still owns it and has
  // to free it.
  EXPECT_EQ(sample_slot_swap(nullptr, 60, slot), slot);
  sample_slot_free(slot);
}

TEST(SampleSlot, ConvertsSamplesAndLengths) {
  const float in[] = {1.5f, -2.0f, 0.5f, -0.25f, std::nanf(""), 0.99999f};
  SampleSlot *slot = sample_slot_make(in, nullptr, 6);
  ASSERT_EQ(sample_slot_frames(slot), 6);
  // Input past full scale is held at 32767 or -32767, so the two sides are symmetric and -32768
  // does not appear. NaN becomes 0, and the rest is rounded: 0.5 gives 16384.
  const int16_t want[] = {32767, -32767, 16384, -8192, 0, 32767};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(slot->left[i], want[i]) << i;
    EXPECT_EQ(slot->right[i], want[i]) << "mono input copies the left channel";
  }
  sample_slot_free(slot);

  // in + 2 starts at 0.5 and -0.25, so the left and right inputs differ in sign and a mix-up of
  // the channels would show.
  const float right[] = {-0.5f, 0.25f};
  slot = sample_slot_make(in + 2, right, 2);
  EXPECT_EQ(slot->left[0], 16384);
  EXPECT_EQ(slot->right[0], -16384);
  EXPECT_EQ(slot->right[1], 8192);
  sample_slot_free(slot);

  for (int32_t frames : {0, -5}) {
    slot = sample_slot_make(in, nullptr, frames);
    EXPECT_EQ(sample_slot_frames(slot), 0);
    EXPECT_EQ(slot->left[0], 0) << "an empty slot still holds one zero sample";
    EXPECT_EQ(slot->right[0], 0);
    sample_slot_free(slot);
  }
}

// A swap passes ownership both ways: the instance keeps the new slot, and the caller must free the
// one it gets back. When the note is above 127 the argument itself comes back, so it is still the
// caller's. Here a is returned by the second swap and by both refused ones, and is freed once.
TEST(SampleSlot, SwapReturnsThePreviousSlot) {
  Instance s = make_instance();
  SampleSlot *a = constant_slot(10, 0.1f), *b = constant_slot(10, 0.2f);
  EXPECT_EQ(sample_slot_swap(s.get(), 60, a), nullptr);
  EXPECT_EQ(sample_slot_swap(s.get(), 60, b), a);
  EXPECT_EQ(sample_slot_swap(s.get(), 200, a), a) << "out-of-range note installs nothing";
  EXPECT_EQ(sample_slot_swap(s.get(), 128, a), a);
  sample_slot_free(a);  // b stays installed and is freed with the instance
}

TEST(SampleSlotShare, SharesTheDataWhichLastsUntilTheLastSlotIsFreed) {
  const std::vector<float> left(64, 0.5f), right(64, -0.5f);
  SampleSlot *made = sample_slot_make(left.data(), right.data(), 64);
  SampleSlot *shared = sample_slot_share(made);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->left.get(), made->left.get());
  EXPECT_EQ(sample_slot_frames(shared), 64);
  // The original is freed first on purpose. The last frame can be read through the second slot
  // only if both own the data together.
  sample_slot_free(made);
  EXPECT_EQ(shared->left[63], 16384);
  EXPECT_EQ(shared->right[63], -16384);
  sample_slot_free(shared);
  EXPECT_EQ(sample_slot_share(nullptr), nullptr);
}

TEST(SynthSettings, ClampsAndIgnoresNaN) {
  Instance s = make_instance();
  struct Tempo {
    double in, stored;
  };
  for (Tempo t : {Tempo{10, 30}, Tempo{30, 30}, Tempo{97.5, 97.5}, Tempo{301, 300}, Tempo{-1, 30}}) {
    synth_set_tempo(s.get(), t.in);
    EXPECT_EQ(s->tempo.load(), t.stored) << t.in;
  }
  // The last case stored 30, and NaN must leave that in place. A clamp built on comparisons alone
  // could let NaN through or turn it into a limit.
  synth_set_tempo(s.get(), std::nan(""));
  EXPECT_EQ(s->tempo.load(), 30.0);
  struct Level {
    float in, stored;
  };
  for (Level l : {Level{1.5f, 1.0f}, Level{-0.2f, 0.0f}, Level{0.3f, 0.3f}}) {
    synth_set_level(s.get(), l.in);
    EXPECT_EQ(s->level.load(), l.stored) << l.in;
  }
  synth_set_level(s.get(), std::nanf(""));
  EXPECT_EQ(s->level.load(), 0.3f);
}

TEST(CommandQueue, KeepsOrderAndDropsPastCapacity) {
  Instance s = make_instance();
  install(s.get(), 60, constant_slot(48000, 0.01f));
  // The loop runs to kQueueSize inclusive, so it pushes 1025 commands, one more than fit. The
  // value is twice the id, which ties the two fields of each event together.
  for (int32_t i = 0; i <= kQueueSize; ++i) synth_push_note(s.get(), 60, 0.1f, 0.0, 0.01, i, i * 2);
  EXPECT_EQ(pending_commands(s.get()), static_cast<uint64_t>(kQueueSize));
  synth_push_note(s.get(), 128, 0.1f, 0.0, 0.01, 5000, 0);
  EXPECT_EQ(pending_commands(s.get()), static_cast<uint64_t>(kQueueSize));

  // One call empties the whole queue. The 1024 notes far outnumber the 64 voices, yet each start
  // is reported, even when a later note takes its voice at once.
  render(s.get(), 64);
  EXPECT_EQ(pending_commands(s.get()), 0u);
  // Every kept command reported its note in push order; the 1025th never came.
  std::vector<Event> all;
  for (;;) {
    auto part = drain(s.get(), 64);
    ASSERT_LE(part.size(), 64u);
    if (part.empty()) break;
    all.insert(all.end(), part.begin(), part.end());
  }
  ASSERT_EQ(all.size(), static_cast<size_t>(kQueueSize));
  for (int32_t i = 0; i < kQueueSize; ++i) {
    EXPECT_EQ(all[i], (Event{i, i * 2, 0})) << i;
  }

  // The read and write counters differ by the number of waiting commands, so room comes back when
  // the renderer has read, not when the index wraps.
  for (int32_t i = 0; i < kQueueSize + 5; ++i) synth_release_all(s.get());
  EXPECT_EQ(pending_commands(s.get()), static_cast<uint64_t>(kQueueSize)) << "after a render it takes 1024 again";
}

// Entry 0 first holds a note whose fields are all nonzero. After it is taken, 1023 stops fill
// entries 1 to 1023 and the release comes round to entry 0. A push that wrote only the kind would
// leave 61, 7, 9 and the other old values there for the renderer to read.
TEST(CommandQueue, EveryFieldOfAnEntryIsWritten) {
  Instance s = make_instance();
  synth_push_note(s.get(), 61, 0.5f, 1.25, 2.5, 7, 9);
  synth_render(s.get(), nullptr, nullptr, 0);  // takes it without rendering
  for (int i = 1; i < kQueueSize; ++i) synth_stop_transport(s.get());
  synth_release_all(s.get());  // lands on entry 0 again
  auto &q = s->main_commands;
  EXPECT_EQ(q.kind[0], synth_detail::kReleaseAll);
  EXPECT_EQ(q.note[0], 0);
  EXPECT_EQ(q.id[0], NO_ID);
  EXPECT_EQ(q.value[0], 0);
  EXPECT_EQ(q.time[0], 0.0);
  EXPECT_EQ(q.duration[0], 0.0);
  EXPECT_EQ(q.gain[0], 0.0f);
}

TEST(EventQueue, DrainsInPiecesOfAtMostTheAskedCount) {
  Instance s = make_instance();
  install(s.get(), 60, constant_slot(100, 0.01f));
  for (int32_t i = 0; i < 100; ++i) synth_push_note(s.get(), 60, 0.1f, 0.0, 0.0, i, 0);
  render(s.get(), 1);
  EXPECT_EQ(drain(s.get(), 64).size(), 64u);
  // 100 events split into 64 and 36, and the second piece begins with id 64, so nothing is lost or
  // repeated between calls.
  auto rest = drain(s.get(), 64);
  ASSERT_EQ(rest.size(), 36u);
  EXPECT_EQ(rest.front().id, 64);
  EXPECT_EQ(drain(s.get(), 64).size(), 0u);
  EXPECT_EQ(drain(s.get(), 0).size(), 0u);
}

TEST(EventQueue, DropsEventsWhenFull) {
  Instance s = make_instance();
  install(s.get(), 60, constant_slot(100, 0.01f));
  // Two rounds of 1000 stay below the command queue's 1024, so no note is lost on the way in. The
  // 2000 events are not drained in between: the first round leaves room for 24, and ids 1000 to
  // 1023 take it.
  for (int round = 0; round < 2; ++round) {
    for (int32_t i = 0; i < 1000; ++i) synth_push_note(s.get(), 60, 0.1f, 0.0, 0.0, round * 1000 + i, 0);
    render(s.get(), 1);
  }
  auto events = drain(s.get(), 4096);
  ASSERT_EQ(events.size(), static_cast<size_t>(kQueueSize));
  EXPECT_EQ(events.back().id, 1023) << "the newest events are the ones dropped";
}

TEST(Scheduling, NotesStartOnTheirExactFrame) {
  Instance s = make_instance();
  install(s.get(), 60, constant_slot(48000, 0.05f));
  synth_schedule_note(s.get(), 60, 0.5f, 1000, 1.0, 42, 7);
  // The whole stretch is one call, so the start lies inside it. The engine must split its work at
  // frame 1000 instead of waiting for the next call.
  Stereo out = render(s.get(), 4096, 4096);
  EXPECT_EQ(first_sound(out), 1000);
  EXPECT_EQ(drain(s.get()), (std::vector<Event>{{42, 7, 1000}}));
}

TEST(Scheduling, PushedNotesStartAfterTheirDelay) {
  Instance s = make_instance();
  install(s.get(), 60, constant_slot(48000, 0.05f));
  render(s.get(), 300, 300);
  synth_push_note(s.get(), 60, 0.5f, 0.0125, 1.0, 3, 80);  // 600 frames after the next block starts
  synth_push_note(s.get(), 60, 0.5f, -1.0, 1.0, 4, 81);    // a negative delay means now
  Stereo out = render(s.get(), 2000, 2000);
  EXPECT_EQ(first_sound(out), 0);
  // Events come in push order, not in order of their frames: they are reported when the command is
  // taken, with the frame the note will start on. The first note is due at 300 + 600 = 900, the
  // second at 300.
  EXPECT_EQ(drain(s.get()), (std::vector<Event>{{3, 80, 900}, {4, 81, 300}}));
}

TEST(Scheduling, PastFramesStartAtTheNextCallAndOrderIsKept) {
  Instance s = make_instance();
  install(s.get(), 60, constant_slot(48000, 0.05f));
  render(s.get(), 5000, 5000);
  synth_schedule_note(s.get(), 60, 0.5f, 10, 1.0, 1, 0);  // already passed
  render(s.get(), 100, 100);
  // The event gives frame 5000, where the note really starts, not the frame 10 that was asked for.
  EXPECT_EQ(drain(s.get()), (std::vector<Event>{{1, 0, 5000}}));

  // Same frame: a release-all pushed before the notes releases the old chord
  // first, so the new notes keep sounding.
  synth_schedule_release_all(s.get(), 6000);
  synth_schedule_note(s.get(), 60, 0.5f, 6000, 1.0, 2, 0);
  synth_schedule_note(s.get(), 60, 0.5f, 6000, 1.0, NO_ID, 0);
  render(s.get(), 1000, 1000);
  EXPECT_EQ(drain(s.get()), (std::vector<Event>{{2, 0, 6000}}));
  int held = 0;
  // A decay of exactly 1 means the voice has not been released. The note from frame 5000 would
  // last until 53000, so only the release-all at 6000 can keep it out of this count. The note with
  // NO_ID is counted although it sends no event.
  for (const auto &v : s->voices) held += (v.slot != nullptr && v.decay == 1.0f);
  EXPECT_EQ(held, 2);
}

TEST(Scheduling, ClearForgetsEverythingAndTheTableIsBounded) {
  Instance s = make_instance();
  install(s.get(), 60, constant_slot(100, 0.05f));
  for (int i = 0; i < 1000; ++i) synth_schedule_note(s.get(), 60, 0.5f, 100000 + i, 0.1, i, 0);
  render(s.get(), 1);
  // Each batch of 1000 fits in the command queue, and the one-frame render moves it into the
  // table. 5000 notes are offered in all, and those beyond kScheduled are dropped.
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 1000; ++i) synth_schedule_note(s.get(), 60, 0.5f, 100000 + i, 0.1, i, 0);
    render(s.get(), 1);
  }
  EXPECT_EQ(s->scheduled_count, synth_detail::kScheduled);
  synth_clear_scheduled(s.get());
  // Goes well past frame 100999, where the last of the notes was due, so a forgotten entry would
  // have sounded and sent an event.
  render(s.get(), 200000, 8192);
  EXPECT_EQ(s->scheduled_count, 0);
  EXPECT_TRUE(drain(s.get()).empty());
}

TEST(Voices, SlotSearchAndTransposition) {
  struct Case {
    std::vector<uint32_t> installed;
    int32_t note;
    int32_t slot_note;  // -1: no voice
    double step;
  };
  // The step is 2 to the power (note - slot note) / 12, held between 0.25 and 4. Note 90 on slot
  // 60 is 30 semitones up and gets 4, not 5.66. With slots 57 and 62, note 60 takes 62, which is 2
  // away against 3.
  const Case cases[] = {
      {{}, 60, -1, 0},
      {{60}, 60, 60, 1.0},
      {{60}, 61, 60, std::pow(2.0, 1.0 / 12.0)},
      {{60}, 90, 60, 4.0},   // capped at two octaves
      {{60}, 0, 60, 0.25},
      {{58, 62}, 60, 58, std::pow(2.0, 2.0 / 12.0)},  // the lower neighbour wins a tie
      {{57, 62}, 60, 62, std::pow(2.0, -2.0 / 12.0)},
      {{127}, 0, 127, 0.25},
  };
  for (const Case &c : cases) {
    Instance s = make_instance();
    for (uint32_t n : c.installed) install(s.get(), n, constant_slot(1000, 0.1f));
    synth_push_note(s.get(), static_cast<uint32_t>(c.note), 0.5f, 0.0, 1.0, 9, 0);
    render(s.get(), 16);
    const auto &v = s->voices[0];
    if (c.slot_note < 0) {
      EXPECT_EQ(v.slot, nullptr);
      EXPECT_TRUE(drain(s.get()).empty()) << "no slot: no sound and no event";
      continue;
    }
    EXPECT_EQ(v.slot, s->slots[c.slot_note].load()) << c.note;
    EXPECT_DOUBLE_EQ(v.step, c.step) << c.note;
    EXPECT_EQ(drain(s.get()).size(), 1u);
  }
}

TEST(Voices, EmptySlotStartsNothing) {
  Instance s = make_instance();
  install(s.get(), 60, sample_slot_make(nullptr, nullptr, 0));
  // This slot could play the note from two semitones away, which is what gives the silence its
  // meaning.
  install(s.get(), 62, constant_slot(1000, 0.1f));
  synth_push_note(s.get(), 60, 0.5f, 0.0, 1.0, 1, 0);
  render(s.get(), 16);
  EXPECT_EQ(synth_active_voices(s.get()), 0) << "the nearest slot is empty; the search does not go on";
  EXPECT_TRUE(drain(s.get()).empty());
}

TEST(Voices, TheSixtyFifthNoteTakesTheOldestVoice) {
  // At 32768 Hz a delay of k / 32768 s is exactly k frames.
  constexpr double rate = 32768.0;
  Instance s = make_instance(rate);
  install(s.get(), 60, constant_slot(48000, 0.01f));
  // Voices 0..63 start at frames 64..1, except voices 10 and 20, which both start at frame 0.
  for (int i = 0; i < 64; ++i) {
    // Voice 0 starts last, at frame 64, and voice 63 at frame 1, so age does not follow the index.
    // Only the start frames can lead the search to voices 10 and 20.
    const int frame = (i == 10 || i == 20) ? 0 : 64 - i;
    synth_push_note(s.get(), 60, 0.1f, frame / rate, 10.0, i, 0);
  }
  render(s.get(), 128);
  ASSERT_EQ(synth_active_voices(s.get()), 64);
  // Voices 10 and 20 tie at frame 0 and the lower index gives way. Voice 10 then has start frame
  // 128, which leaves 20 as the oldest for the next note.
  synth_push_note(s.get(), 60, 0.1f, 0.0, 10.0, 100, 0);
  render(s.get(), 1);
  EXPECT_EQ(s->voices[10].id, 100) << "earliest start, lowest index among equals";
  EXPECT_EQ(s->voices[20].id, 20);
  synth_push_note(s.get(), 60, 0.1f, 0.0, 10.0, 101, 0);
  render(s.get(), 1);
  EXPECT_EQ(s->voices[20].id, 101);
  EXPECT_EQ(synth_active_voices(s.get()), 64);
}

TEST(Voices, ReleaseAllDropsWaitingNotesAndEndsSoundingOnes) {
  Instance s = make_instance();
  // Five seconds of sound, so that no voice in this test ends because its slot runs out.
  install(s.get(), 60, constant_slot(5 * 48000, 0.05f));
  synth_push_note(s.get(), 60, 0.5f, 0.0, 10.0, 1, 0);
  synth_push_note(s.get(), 60, 0.5f, 1.0, 10.0, 2, 0);  // still waiting at the release
  render(s.get(), 4800);
  ASSERT_EQ(synth_active_voices(s.get()), 2);
  // Pushed before the release, so the transport is already starting when the release is taken. The
  // click must still come through it.
  synth_start_transport(s.get(), 0.0, 2);  // clicks are not released
  synth_release_all(s.get());
  render(s.get(), 1);
  EXPECT_EQ(synth_active_voices(s.get()), 2) << "the started note and the click";
  EXPECT_EQ(s->voices[1].bus, 1) << "the click took the dropped note's voice";
  synth_release_all(s.get());
  render(s.get(), 1);
  EXPECT_EQ(s->voices[1].decay, 1.0f) << "clicks are never released";
  // With the two single frames above, this makes 0.2 x 48000 = 9600 frames since the first
  // release. The voice is still there, and the next frame ends it.
  render(s.get(), sat::trunc(0.2 * kRate) - 2, 1);
  EXPECT_NE(s->voices[0].slot, nullptr) << "still fading just before 0.2 s";
  render(s.get(), 1);
  EXPECT_EQ(s->voices[0].slot, nullptr) << "gone 0.2 s after the release";
}

TEST(Voices, NotesReleaseAfterTheirDurationAndEndWithinASecond) {
  Instance s = make_instance();
  install(s.get(), 60, constant_slot(10 * 48000, 0.05f));
  synth_push_note(s.get(), 60, 0.5f, 0.0, 0.5, 1, 0);
  // 0.5 s is 24000 frames, numbered 0 to 23999, and all of them play at full level. The release
  // falls on frame 24000, which the one-frame render below reaches.
  render(s.get(), 24000);
  // The per-frame factor of a decay with a time constant of 0.125 s, that is exp(-1/6000). It is
  // worked out in float because the test below compares it exactly.
  const float r = std::exp(-1.0f / (0.125f * 48000.0f));
  EXPECT_EQ(s->voices[0].decay, 1.0f);
  render(s.get(), 1);
  EXPECT_EQ(s->voices[0].decay, r);
  render(s.get(), 48000);
  EXPECT_EQ(s->voices[0].slot, nullptr);
}

// The click bus bypasses level, reverb and compressor, so with no piano
// sounding the output is the click voice itself.
std::vector<float> expected_click(const SampleSlot *click, float gain) {
  // A voice sounds for one frame less than its slot holds.
  std::vector<float> v(static_cast<size_t>(click->frames) - 1);
  // The gain is divided by 32768 first and the sample multiplied by the result. click_at compares
  // with no tolerance, and another order could round differently.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(click->left[i]) * (1.0f * gain / 32768.0f);
  return v;
}

// Both channels must carry the whole click from this frame on. The caller sees to it that the
// render reaches frame + want.size(), since nothing here checks the length.
bool click_at(const Stereo &out, int64_t frame, const std::vector<float> &want) {
  for (size_t i = 0; i < want.size(); ++i) {
    if (out.left[frame + i] != want[i] || out.right[frame + i] != want[i]) return false;
  }
  return true;
}

TEST(BeatClock, CountInClicksThenSilenceWithoutTheMetronome) {
  Instance s = make_instance();
  synth_start_transport(s.get(), 0.01, 4);  // first beat at frame 480, 24000 frames apart at 120 bpm
  // 146000 frames hold the beats at 480 + k x 24000 for k = 0 to 6, hence the count of 7 below.
  // The last three make no sound: the clock goes on counting when the clicks stop.
  Stereo out = render(s.get(), 6 * 24000 + 2000, 128);
  const auto high = expected_click(s->click_high, 0.13034f);
  const auto low = expected_click(s->click_low, 0.1029f);
  EXPECT_EQ(first_sound(out), 480 + 1) << "the click's first sample is 0";
  EXPECT_TRUE(click_at(out, 480, high));
  for (int beat = 1; beat < 4; ++beat) EXPECT_TRUE(click_at(out, 480 + beat * 24000, low)) << beat;
  // The search starts behind the fourth click, at its frame plus its length plus one, so that
  // click cannot be found again.
  EXPECT_EQ(first_sound(out, 480 + 3 * 24000 + static_cast<int64_t>(low.size()) + 1), -1)
      << "no clicks after the count-in without the metronome";
  EXPECT_EQ(synth_beat_count(s.get()), 7);
  EXPECT_EQ(synth_next_beat_frame(s.get()), 480 + 7 * 24000);
  EXPECT_EQ(synth_transport_running(s.get()), 1);
}

TEST(BeatClock, MetronomeAfterTheCountInAndStop) {
  Instance s = make_instance();
  synth_set_metronome(s.get(), 1);
  synth_set_tempo(s.get(), 240.0);  // 12000 frames a beat
  synth_start_transport(s.get(), 0.0, 4);
  // Calls of 7 frames do not divide a beat of 12000, so most clicks begin inside a call.
  Stereo out = render(s.get(), 9 * 12000, 7);
  // The first four are the count-in, the rest the quieter metronome. The high click falls on beats
  // 0, 4 and 8, so the bar of four runs on from the count-in.
  const std::vector<float> gains[] = {
      expected_click(s->click_high, 0.13034f), expected_click(s->click_low, 0.1029f),
      expected_click(s->click_low, 0.1029f),   expected_click(s->click_low, 0.1029f),
      expected_click(s->click_high, 0.06174f), expected_click(s->click_low, 0.04802f),
      expected_click(s->click_low, 0.04802f),  expected_click(s->click_low, 0.04802f),
      expected_click(s->click_high, 0.06174f)};
  for (int beat = 0; beat < 9; ++beat) EXPECT_TRUE(click_at(out, beat * 12000, gains[beat])) << beat;

  synth_stop_transport(s.get());
  // The next beat is due on frame 108000, the very frame rendered here. The stop is taken before
  // it, so the counter stays at 9 and no click starts.
  render(s.get(), 1);
  EXPECT_EQ(synth_transport_running(s.get()), 0);
  Stereo after = render(s.get(), 48000);
  EXPECT_EQ(first_sound(after), -1);
  EXPECT_EQ(synth_beat_count(s.get()), 9) << "stopping keeps the beat counter";
}

TEST(BeatClock, ClickFrequencies) {
  Instance s = make_instance();
  // Count sign changes over the click: 2 per period.
  // Sign changes over the first 40 ms, before the tail rounds to zero: two a period.
  auto crossings = [](const SampleSlot *slot) {
    int n = 0;
    // Zero counts as positive, so a sample that lands on 0 does not add a crossing of its own.
    for (int i = 1; i < 1920; ++i) n += (slot->left[i - 1] < 0) != (slot->left[i] < 0);
    return n;
  };
  // 1500 Hz over 40 ms is 60 periods, or 120 sign changes, and 1100 Hz gives 88. The margin of 3
  // covers the ends of the window.
  EXPECT_NEAR(crossings(s->click_high), 2 * 1500 * 0.04, 3);
  EXPECT_NEAR(crossings(s->click_low), 2 * 1100 * 0.04, 3);
  EXPECT_EQ(s->click_high->left[0], 0);
}

TEST(Level, FirstBlockHasNoRampLaterChangesRampOverOneSubBlock) {
  Instance s = make_instance();
  // 0.1 x 0.5 keeps the signal below the compressor's threshold: out = bus x level x makeup.
  install(s.get(), 60, constant_slot(10 * 48000, 0.1f));
  synth_set_level(s.get(), 0.5f);
  synth_push_note(s.get(), 60, 1.0f, 0.0, 10.0, NO_ID, 0);
  Stereo out = render(s.get(), 512);
  // The slot stores 0.1 as the integer 3277, so the expected level starts from the rounded sample
  // and not from 0.1.
  const float bus = 3277.0f * (1.0f / 32768.0f);
  const float makeup = s->makeup;
  // The factor applied is 0.9 times the level that was set: 0.5 gives 0.45, and 0.25 below gives
  // 0.225.
  EXPECT_FLOAT_EQ(out.left[0], bus * 0.45f * makeup);
  EXPECT_FLOAT_EQ(out.left[511], bus * 0.45f * makeup);

  synth_set_level(s.get(), 0.25f);
  out = render(s.get(), 512);
  for (int j : {0, 63, 127, 255}) {
    // Frame j uses step j + 1 of 256, so frame 127 is exactly halfway, at 0.3375, and frame 255
    // has already reached the new level.
    const float g = 0.45f + (j + 1) * (0.225f - 0.45f) / 256.0f;
    EXPECT_NEAR(out.left[j], bus * g * makeup, 1e-6) << j;
  }
  // This is frame 812 of the run. The reverb is first heard at 352 + 512 = 864, so the output
  // checked here is still the dry signal alone.
  EXPECT_FLOAT_EQ(out.left[300], bus * 0.225f * makeup);
}

TEST(Compressor, TargetCurve) {
  struct Case {
    float x, db;
  };
  // The knee reaches from -14 to -6 dB, and u is the distance above its lower end. The factor
  // 0.0625 is 1/16, one over twice the width of 8 dB, and 2/3 is what a 3:1 ratio takes away.
  const auto soft = [](float x) {
    const float u = 20.0f * std::log10(x) + 14.0f;
    return -(2.0f / 3.0f) * u * u * 0.0625f;
  };
  // 0.1995 is just below -14 dB and gets no reduction, 0.2 is just inside the knee, and 0.5, at
  // -6.02 dB, is just short of its upper end. At 1.0 the level is 10 dB above the line's start at
  // -10 dB, which gives -20/3.
  const Case cases[] = {
      {0.0f, 0.0f},   {0.1995f, 0.0f}, {0.2f, soft(0.2f)},  {0.5f, soft(0.5f)},
      {1.0f, -20.0f / 3.0f}, {2.0f, -(2.0f / 3.0f) * (20.0f * std::log10(2.0f) + 10.0f)},
  };
  for (Case c : cases) EXPECT_FLOAT_EQ(synth_detail::compressor_target_db(c.x), c.db) << c.x;
  // The knee meets the line at -6 dB.
  const float knee = std::pow(10.0f, -6.0f / 20.0f);
  EXPECT_NEAR(synth_detail::compressor_target_db(knee * 0.9999f), synth_detail::compressor_target_db(knee * 1.0001f),
              3e-3);
  // At -6 dB both formulas agree: the knee gives -(2/3) x 64 / 16 and the line -(2/3) x 4, each
  // -8/3.
  EXPECT_NEAR(synth_detail::compressor_target_db(knee), -8.0f / 3.0f, 1e-4);
}

TEST(Compressor, LoudSignalIsPulledDownAndSoftClipped) {
  EXPECT_EQ(synth_detail::soft_clip(1.2f), std::tanh(1.2f));
  EXPECT_EQ(synth_detail::soft_clip(-3.0f), std::tanh(-3.0f));
  // Values up to and including magnitude 1 pass through unchanged; tanh is used only beyond that.
  EXPECT_EQ(synth_detail::soft_clip(0.99f), 0.99f);
  EXPECT_EQ(synth_detail::soft_clip(1.0f), 1.0f);
  EXPECT_EQ(synth_detail::soft_clip(-1.0f), -1.0f);

  Instance s = make_instance();
  synth_set_level(s.get(), 1.0f);
  install(s.get(), 60, constant_slot(48000, 1.0f));
  // Eight notes at full gain times the level factor 0.9 make 7.2, or about 17 dB. The curve then
  // asks for roughly -18 dB, and the check at -10 leaves room for the envelope to be on its way.
  for (int i = 0; i < 8; ++i) synth_push_note(s.get(), 60, 1.0f, 0.0, 10.0, NO_ID, 0);
  Stereo out = render(s.get(), 24000);
  EXPECT_LT(s->env_db, -10.0f) << "a sum of 7.2 is reduced by the 3:1 curve";
  for (float v : out.left) ASSERT_LE(std::fabs(v), 1.0f);
  EXPECT_GT(synth_take_peak(s.get()), 0.5f);
  EXPECT_EQ(synth_take_peak(s.get()), 0.0f) << "taking the peak resets it";
}

TEST(Clock, PublishedAfterEveryCallEvenWithoutFrames) {
  Instance s = make_instance();
  float l[1], r[1];
  // The buffers hold a single frame and the counts are zero and negative, so these calls must
  // neither write samples nor move the clock.
  synth_render(s.get(), l, r, 0);
  synth_render(s.get(), l, r, -3);
  EXPECT_EQ(synth_frames_rendered(s.get()), 0);
  install(s.get(), 60, constant_slot(100, 0.1f));
  synth_push_note(s.get(), 60, 0.1f, 0.0, 1.0, 5, 0);
  synth_render(s.get(), l, r, 0);
  EXPECT_EQ(drain(s.get()).size(), 1u) << "commands are taken even for zero frames";
  render(s.get(), 1000, 300);
  EXPECT_EQ(synth_frames_rendered(s.get()), 1000);
}

TEST(ChordTable, PacksEntries) {
  const int32_t notes[] = {48, 52, 55, 59, 62, 65, 69, 72, 300};
  struct Case {
    uint32_t degree, variant;
    int32_t count;
    uint32_t entry;  // where it lands, or 99 for nowhere
    uint64_t word;
  };
  // The low byte holds the count, and note i sits in the byte at bit 8 x (i + 1). Eight bytes
  // leave room for seven notes, so a count of 9 is stored as 7. The entry is degree x 4 + variant
  // modulo 4: degree 2 with variant 5 goes to 9.
  const Case cases[] = {
      {0, 0, 3, 0, 3 | 48ull << 8 | 52ull << 16 | 55ull << 24},
      {6, 3, 1, 27, 1 | 48ull << 8},
      {2, 5, 2, 9, 2 | 48ull << 8 | 52ull << 16},  // variant taken modulo 4
      {1, 0, 0, 4, 0},
      {1, 1, -2, 5, 0},
      {3, 2, 9, 14, 7 | 48ull << 8 | 52ull << 16 | 55ull << 24 | 59ull << 32 | 62ull << 40 | 65ull << 48 | 69ull << 56},
      {7, 0, 3, 99, 0},
  };
  // Filled with a value that none of the cases produce, so an entry that was not written can be
  // told from one that was set to 0.
  for (auto &e : synth_detail::chord_table) e.store(0xDEAD);
  for (const Case &c : cases) {
    chord_table_set(c.degree, c.variant, notes, c.count);
    if (c.entry != 99) {
      EXPECT_EQ(synth_detail::chord_table[c.entry].load(), c.word) << c.entry;
    }
  }
  for (uint32_t e : {28u - 4, 28u - 3, 28u - 2}) {
    EXPECT_EQ(synth_detail::chord_table[e].load(), 0xDEADu) << "degree 7 wrote nothing";
  }
  const int32_t high[] = {300, -1};
  chord_table_set(0, 1, high, 2);
  // 300 keeps only its low byte, 44, and -1 becomes 255, so neither spills into the byte of its
  // neighbour.
  EXPECT_EQ(synth_detail::chord_table[1].load(), 2 | (300ull & 0xFF) << 8 | 0xFFull << 16) << "low 8 bits of each note";
  for (auto &e : synth_detail::chord_table) e.store(0);
}

TEST(ChordGains, MatchTheirCurves) {
  EXPECT_FLOAT_EQ(chord_gain(3), 0.7f);
  // The gain falls with the square root of the note count from three notes up: 0.7 x sqrt(3 / 4) =
  // 0.6062. Smaller chords keep 0.7.
  EXPECT_NEAR(chord_gain(4), 0.6062f, 1e-4);
  EXPECT_NEAR(chord_gain(5), 0.5422f, 1e-4);
  EXPECT_FLOAT_EQ(chord_gain(1), 0.7f);
  EXPECT_FLOAT_EQ(chord_gain(0), 0.7f);
  EXPECT_EQ(velocity_gain(127), 1.0f);
  EXPECT_EQ(velocity_gain(200), 1.0f);
  EXPECT_EQ(velocity_gain(0), velocity_gain(1));
  // Velocity runs evenly in decibels from -30 dB at 1 to 0 dB at 127, so 64 lies halfway at -15
  // dB. 0 counts as 1 and 200 as 127.
  EXPECT_NEAR(velocity_gain(1), 0.031623f, 1e-5);
  EXPECT_NEAR(velocity_gain(64), std::pow(10.0f, (63 * -30.0f / 126.0f) / 20.0f), 1e-6);
}

// Gives each test a full note map, a chord table for degree 0 and an instance that is not live
// yet. A test that wants MIDI notes to sound has to make it live itself.
class MidiChord : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint32_t n = 0; n < 128; ++n) {
      // One octave starting at C; 255 stands for no degree, which midi_note_map_get reports as -1.
      static const uint32_t degree_of[12] = {0, 255, 1, 255, 2, 3, 255, 4, 255, 5, 255, 6};
      midi_note_map_set(n, degree_of[n % 12]);
    }
    s = make_instance();
    install(s.get(), 60, constant_slot(48000, 0.05f));
    const int32_t triad[] = {60, 64, 67}, seventh[] = {60, 64, 67, 71}, ninth[] = {60, 64, 67, 71, 74};
    chord_table_set(0, 0, triad, 3);
    // The seventh and ninth options choose among the four variants. Entries 2 and 3 hold the same
    // chord, so the ninth gives five notes with or without the seventh.
    chord_table_set(0, 1, seventh, 4);
    chord_table_set(0, 2, ninth, 5);
    chord_table_set(0, 3, ninth, 5);
    chord_table_set(1, 0, triad, 0);
  }
  // Runs while s still exists, so the live pointer is cleared before its target goes. The options
  // and the table are process-wide and would otherwise carry over into later tests.
  void TearDown() override {
    chord_option_set_seventh(0);
    chord_option_set_ninth(0);
    chord_option_set_strum(0);
    synth_set_live_instance(nullptr);
    for (auto &e : synth_detail::chord_table) e.store(0);
  }
  int sounding() {
    int n = 0;
    // A released voice keeps its slot while it fades, but its decay drops below 1, so the chord
    // that is dying away is left out.
    for (const auto &v : s->voices) n += v.slot != nullptr && v.decay == 1.0f;
    return n;
  }
  Instance s;
};

TEST_F(MidiChord, NoteMapFollowsTheWhiteKeys) {
  EXPECT_EQ(midi_note_map_get(60), 0);
  EXPECT_EQ(midi_note_map_get(61), -1);
  EXPECT_EQ(midi_note_map_get(71), 6);
  EXPECT_EQ(midi_note_map_get(128), -1);
  midi_note_map_set(61, 9);  // above 6 means none
  EXPECT_EQ(midi_note_map_get(61), -1);
  midi_note_map_set(300, 1);
  EXPECT_EQ(midi_note_map_get(300), -1);
  // 300 & 127 is 44, a black key with no degree. Had the note been wrapped instead of refused, it
  // would now read 1.
  EXPECT_EQ(midi_note_map_get(300 & 127), -1) << "an out-of-range note changes nothing";
}

TEST_F(MidiChord, PlaysTheTableChordOnTheLiveInstance) {
  EXPECT_EQ(midi_note_push(60, 100), 0) << "no live instance: nothing pushed, degree reported";
  render(s.get(), 16);
  EXPECT_TRUE(drain(s.get()).empty());

  synth_set_live_instance(s.get());
  EXPECT_EQ(midi_note_push(61, 100), -1);
  EXPECT_EQ(midi_note_push(200, 100), -1);
  EXPECT_EQ(midi_note_push(60, 100), 0);
  // The command lies in entry 0, so neither the notes that were refused nor the push without a
  // live instance used one up.
  EXPECT_EQ(s->midi_commands.gain[0], velocity_gain(100));
  render(s.get(), 16);
  // The id -1 marks a report from MIDI, the value is the velocity, and the frame is 16 because
  // that many were rendered before the chord.
  EXPECT_EQ(drain(s.get()), (std::vector<Event>{{-1, 100, 16}})) << "one report, on the first note";
  EXPECT_EQ(sounding(), 3);
  EXPECT_FLOAT_EQ(s->voices[0].gain, chord_gain(3) * velocity_gain(100));

  chord_option_set_seventh(1);
  midi_note_push(72, 300);  // the value travels unclamped
  render(s.get(), 16);
  EXPECT_EQ(drain(s.get()), (std::vector<Event>{{-1, 300, 32}}));
  EXPECT_EQ(sounding(), 4) << "the new chord released the old one";

  chord_option_set_ninth(1);
  midi_note_push(48, 64);
  render(s.get(), 16);
  EXPECT_EQ(sounding(), 5);
  drain(s.get());

  midi_note_push(62, 64);  // degree 1 holds an empty entry: nothing happens
  render(s.get(), 16);
  EXPECT_EQ(sounding(), 5);
  EXPECT_TRUE(drain(s.get()).empty());

  chord_option_set_strum(1);
  EXPECT_EQ(midi_note_push(60, 100), 0);
  // The four commands are the notes 60, 72, 48 and 62, the last one counted although its chord is
  // empty. The strummed chord adds none, yet its degree is still returned.
  EXPECT_EQ(s->midi_commands.write.load(), 4u) << "strummed chords are left to the main thread";
}

TEST_F(MidiChord, LiveInstancePointerRules) {
  Instance other = make_instance();
  synth_set_live_instance(s.get());
  other.reset();  // destroying another instance leaves the live one alone
  EXPECT_EQ(synth_detail::live_instance.load(), s.get());
  midi_note_push(60, 100);
  render(s.get(), 16);
  EXPECT_EQ(drain(s.get()).size(), 1u);

  // Taken out of the smart pointer so that the instance is destroyed here, once, and the pointer
  // can be examined afterwards.
  SynthInstance *raw = s.release();
  synth_destroy(raw);
  EXPECT_EQ(synth_detail::live_instance.load(), nullptr) << "destroying the live instance clears it";
  EXPECT_EQ(midi_note_push(60, 100), 0);
  s = make_instance();
}

// One script whose commands all arrive on frames that every chunk size below
// divides, so that any difference comes from how the engine cuts its work.
Stereo render_script(int32_t chunk) {
  constexpr int64_t kStep = 7 * 8192;
  Instance s = make_instance();
  install(s.get(), 48, sine_slot(kRate, 130.81, 3.0));
  install(s.get(), 60, sine_slot(kRate, 261.63, 3.0));
  install(s.get(), 72, sine_slot(kRate, 523.25, 3.0));
  Stereo out{std::vector<float>(4 * kStep), std::vector<float>(4 * kStep)};
  int64_t done = 0;
  auto render_to = [&](int64_t end) {
    while (done < end) {
      // The last call is cut off at the end of the stretch. 172 calls of 333 frames leave 68 of
      // the 57344, so this size too hands the next commands over on exactly the same frame.
      const auto n = static_cast<int32_t>(std::min<int64_t>(chunk, end - done));
      synth_render(s.get(), out.left.data() + done, out.right.data() + done, n);
      done += n;
    }
  };
  synth_set_metronome(s.get(), 1);
  synth_set_tempo(s.get(), 100.0);
  synth_start_transport(s.get(), 0.05, 4);
  const uint32_t strum[] = {60, 64, 67, 71};
  for (int i = 0; i < 4; ++i) synth_push_note(s.get(), strum[i], 0.4f, i * 0.0371, 0.6, i == 0 ? 1 : NO_ID, 90);
  synth_schedule_note(s.get(), 55, 0.5f, 30001, 0.3, 2, 0);
  synth_schedule_note(s.get(), 74, 0.5f, 30001, 0.3, NO_ID, 0);
  synth_schedule_release_all(s.get(), 45007);
  synth_schedule_note(s.get(), 50, 0.6f, 45007, 0.25, 3, 0);
  synth_schedule_note(s.get(), 79, 0.3f, 52111, 2.0, 4, 0);
  render_to(kStep);
  synth_release_all(s.get());
  render_to(2 * kStep);
  // The level moves while only the clicks and the reverb tail sound.
  synth_set_level(s.get(), 0.3f);
  synth_schedule_note(s.get(), 62, 0.8f, 2 * kStep + 4099, 0.1, 5, 0);
  render_to(3 * kStep);
  // A level change ramps over the sub-block it meets, whose length follows
  // the call size: nothing of the piano may sound in those 256 frames.
  synth_set_level(s.get(), 0.9f);
  synth_stop_transport(s.get());
  // The delay of 0.01 s is 480 frames, which puts the note clear of the 256 in which the level may
  // move.
  synth_push_note(s.get(), 65, 0.7f, 0.01, 0.4, 6, 0);
  render_to(4 * kStep);
  // The ids 1 to 6 each send one event. The notes with NO_ID and the clicks send none.
  EXPECT_EQ(drain(s.get()).size(), 6u);
  return out;
}

TEST(Render, OutputDoesNotDependOnTheCallSize) {
  const Stereo reference = render_script(256);
  // Makes sure that the comparison is not between silences. The first note's sine starts at 0, so
  // the first sound comes after frame 0.
  ASSERT_GT(first_sound(reference), 0);
  for (int32_t chunk : {1, 7, 128, 333, 512, 4096, 8192}) {
    const Stereo other = render_script(chunk);
    const size_t bytes = reference.left.size() * sizeof(float);
    EXPECT_EQ(std::memcmp(reference.left.data(), other.left.data(), bytes), 0) << chunk;
    EXPECT_EQ(std::memcmp(reference.right.data(), other.right.data(), bytes), 0) << chunk;
  }
}

// The state that a quiet stretch moves on and that later sound depends on.
struct RestState {
  int64_t clock, reverb_blocks;
  int32_t reverb_position, silent_blocks, predelay_index;
  float env_db, applied_level;
  bool operator==(const RestState &) const = default;
};

struct QuietRun {
  Stereo out;
  std::vector<int64_t> sound_from;  // where each stretch after a quiet one begins
  RestState end;
  bool rested;  // a sub-block skipped the work: only that leaves the buses alone
};

// Loud notes (the compressor pulls down, so its envelope is still relaxing
// when the reverb comes to rest), then quiet stretches long enough for the
// reverb to come to rest, broken by: a note right after the quiet, a level
// change, a delayed and a scheduled note starting inside calls of odd sizes,
// count-in clicks, and a blip shorter than the pre-delay that reaches the
// resting reverb after its voice has ended and before the block's edge.
QuietRun quiet_script(bool never_rest) {
  Instance s = make_instance();
  s->never_rest = never_rest ? 1 : 0;
  install(s.get(), 60, sine_slot(kRate, 261.63, 0.5, 1.0f));
  install(s.get(), 90, constant_slot(40, 0.5f));
  QuietRun run;
  auto play = [&](double seconds, int32_t chunk) {
    const Stereo part = render(s.get(), static_cast<int64_t>(seconds * kRate), chunk);
    run.out.left.insert(run.out.left.end(), part.left.begin(), part.left.end());
    run.out.right.insert(run.out.right.end(), part.right.begin(), part.right.end());
  };
  // Must be called before the commands of a stretch are pushed: it notes the index of the next
  // frame to be rendered.
  auto sound = [&] { run.sound_from.push_back(static_cast<int64_t>(run.out.left.size())); };
  synth_push_note(s.get(), 60, 1.0f, 0.0, 0.05, NO_ID, 0);
  // The slot lasts 0.5 s at most and the reverb's response 1.7 s, so the reverb has come to rest
  // well before 3.5 s are over.
  play(3.5, 128);
  // A marker in the click bus. A sub-block that does its work overwrites it, so if it is still
  // there half a second later, the work was skipped throughout. With never_rest set it must be
  // gone.
  s->click_left[0] = 1.0f;
  play(0.5, 128);
  run.rested = s->click_left[0] == 1.0f;
  sound();
  synth_push_note(s.get(), 60, 1.0f, 0.0, 0.05, NO_ID, 0);
  play(4.0, 333);
  synth_set_level(s.get(), 0.3f);
  play(0.2, 333);
  sound();
  synth_push_note(s.get(), 60, 1.0f, 0.0017, 0.05, NO_ID, 0);
  play(4.0, 256);
  sound();
  synth_schedule_note(s.get(), 60, 1.0f, s->clock + 1000, 0.05, NO_ID, 0);
  play(4.0, 4096);
  sound();
  synth_start_transport(s.get(), 0.0123, 2);
  play(4.0, 129);
  sound();
  // The blip starts 8 frames into the next reverb block. Its 39 sounding frames leave the
  // 352-frame pre-delay at frames 360 to 398 of that block, before the edge at 512 and after the
  // voice has ended.
  synth_schedule_note(s.get(), 90, 1.0f, (s->clock / kReverbBlock + 1) * kReverbBlock + 8, 0.05, NO_ID, 0);
  play(4.0, 32);
  run.end = {s->clock, s->reverb.blocks, s->reverb.position, s->reverb.silent_blocks, s->predelay_index, s->env_db,
             s->applied_level};
  return run;
}

TEST(Render, QuietSubBlocksSkipTheWorkAndChangeNothing) {
  const QuietRun quick = quiet_script(false), full = quiet_script(true);
  EXPECT_TRUE(quick.rested) << "the quiet stretch skipped the work";
  EXPECT_FALSE(full.rested);
  EXPECT_NE(full.end.env_db, 0.0f) << "the envelope was still relaxing";
  // Equal samples are not enough. A skipped sub-block must also move the clock, the reverb's
  // counters and the envelope on exactly as the full work does, or later sound would differ.
  EXPECT_TRUE(quick.end == full.end);
  ASSERT_EQ(quick.out.left.size(), full.out.left.size());
  const size_t bytes = full.out.left.size() * sizeof(float);
  EXPECT_EQ(std::memcmp(quick.out.left.data(), full.out.left.data(), bytes), 0);
  EXPECT_EQ(std::memcmp(quick.out.right.data(), full.out.right.data(), bytes), 0);
  // Each stretch of sound comes after silence and is in the compared output.
  for (const int64_t from : full.sound_from) {
    // The last frame before a stretch must be exactly 0, which shows that the sound breaks a real
    // silence. It then has to begin within 0.1 s, or 4800 frames.
    EXPECT_EQ(full.out.left[static_cast<size_t>(from) - 1], 0.0f) << from;
    EXPECT_GT(first_sound(full.out, from), from) << from;
    EXPECT_LT(first_sound(full.out, from), from + static_cast<int64_t>(0.1 * kRate)) << from;
  }
}

// One producer per command ring, the renderer and the event consumer all on
// their own threads: reports arrive whole and in order.
TEST(Rings, ProducersRendererAndConsumerRunConcurrently) {
  for (uint32_t n = 0; n < 128; ++n) midi_note_map_set(n, n % 12 == 0 ? 0 : 255);
  const int32_t triad[] = {60, 64, 67};
  chord_table_set(0, 0, triad, 3);
  Instance s = make_instance();
  install(s.get(), 60, constant_slot(4800, 0.01f));
  synth_set_live_instance(s.get());

  // Every thread runs freely, but in-flight work is bounded so that nothing
  // is ever dropped whatever the scheduler does: each command ring holds at
  // most kInFlight (+1 per racing producer) commands, and the renderer only
  // renders while the event ring has room for everything both rings can hand
  // it in one call. So every command must come out as exactly one event.
  constexpr int32_t kNotes = 20000;
  constexpr int kMidiPerProducer = 5000;
  constexpr uint64_t kInFlight = 256;
  const auto occupancy = [](const auto &q) { return q.write.load() - q.read.load(); };
  std::atomic<int> producers_left{3};
  std::atomic<bool> rendered_all{false};
  std::thread main_producer([&] {
    for (int32_t i = 0; i < kNotes; ++i) {
      while (occupancy(s->main_commands) >= kInFlight) std::this_thread::yield();
      // The value is worked out from the id, so an event that joined the id of one note to the
      // value of another would be caught.
      synth_push_note(s.get(), 60, 0.1f, 0.0, 0.01, i, i ^ 0x5A5A);
    }
    producers_left.fetch_sub(1);
  });
  std::thread midi_producers[2];
  for (auto &t : midi_producers) {
    // Both producers may see 255 waiting commands and push at the same moment, which is how the
    // ring can go one above the bound.
    t = std::thread([&] {
      for (int i = 0; i < kMidiPerProducer; ++i) {
        while (occupancy(s->midi_commands) >= kInFlight) std::this_thread::yield();
        midi_note_push(60, 1 + i % 127);
      }
      producers_left.fetch_sub(1);
    });
  }
  std::thread renderer([&] {
    float l[128], r[128];
    // Rendering waits until at most 1024 - 2 x 258 = 508 events are in the ring. Each of the two
    // command rings is counted as 258 events, which then fill it to 1024 at most.
    const auto render_when_room = [&] {
      while (occupancy(s->events) > kQueueSize - 2 * (kInFlight + 2)) std::this_thread::yield();
      synth_render(s.get(), l, r, 128);
    };
    while (producers_left.load() > 0) render_when_room();
    while (occupancy(s->main_commands) + occupancy(s->midi_commands) > 0) render_when_room();
    // Set only after both command rings are empty and the last render has returned, so no event
    // can be added once it reads true.
    rendered_all.store(true);
  });

  int32_t next_main = 0;
  int64_t last_frame = 0;
  int midi_events = 0;
  for (;;) {
    // Must be read before the drain. If it was already true then, an empty ring afterwards is
    // final; read after the drain, it could hide events added in between.
    const bool last_round = rendered_all.load();
    for (const Event &e : drain(s.get(), 64)) {
      // No note here has a delay, so each starts on the first frame of the call that takes it, and
      // the frames cannot go backwards even with two sources.
      ASSERT_GE(e.frame, last_frame);
      last_frame = e.frame;
      // The main thread's ids start at 0, so -1 can only be a chord from MIDI. The two producers
      // mix freely, so these are checked for range and counted, not for order.
      if (e.id == -1) {
        ASSERT_GE(e.value, 1);
        ASSERT_LE(e.value, 127);
        ++midi_events;
        continue;
      }
      // Main-queue events arrive in push order, untorn, none skipped.
      ASSERT_EQ(e.id, next_main);
      ASSERT_EQ(e.value, e.id ^ 0x5A5A);
      next_main = e.id + 1;
    }
    if (last_round && occupancy(s->events) == 0) break;
  }
  main_producer.join();
  for (auto &t : midi_producers) t.join();
  renderer.join();
  // Done after the joins, so no MIDI producer can still be using the pointer, and before s is
  // destroyed.
  synth_set_live_instance(nullptr);
  EXPECT_EQ(next_main, kNotes);
  EXPECT_EQ(midi_events, 2 * kMidiPerProducer);
}

}  // namespace
