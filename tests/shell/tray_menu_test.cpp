/*
 * Checks which items the tray menu derives from the model, when the native menu is rebuilt, and
 * what each menu command does, above all how toggling quantize treats a take. The fixture's
 * builder and hook callbacks append lines to one shared list, so tests compare whole call
 * sequences and clear the list between steps. Menu tests need only the model; the playback test
 * also starts a synth instance and renders it by hand, so its clock moves only when the test says
 * so.
 */
#include "shell/tray_menu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "music/model.h"
#include "music/record_state.h"
#include "music/recording.h"
#include "music/settings.h"
#include "music/take_event.h"
#include "music/take_playback.h"
#include "saturate.hpp"
#include "sound/audio_shared.h"
#include "support/model_support.h"
#include "support/test_support.h"
#include "synth.h"
#include "synth_fixture.h"

namespace {

using model_support::take_event;

// Converts between seconds and frames in the playback test: 24,000 frames are half a second.
constexpr double kRate = 48000.0;

TrayMenuItem entry(const char *id, const char *label, uint8_t check) { return {id, label, true, check}; }
TrayMenuItem separator() { return {std::nullopt, "", true, kMenuPlain}; }


// A model saving into its own folder with a stream that counts as running,
// so no wake waits; start_engine gives it a live instance the test renders.
class TrayMenu : public testing::Test {
 protected:
  TrayMenu() { audio.handle.shared->stream_running = true; }
  ~TrayMenu() override {
    // The shared block lets go of the instance before it is destroyed, so it does not point at
    // freed memory. In tests that did not start the engine, instance is still null here.
    audio.handle.shared->instance = nullptr;
    synth_destroy(instance);
  }

  void start_engine() {
    instance = synth_create(kRate);
    synth_test::install(instance, 60, synth_test::sine_slot(kRate, 261.63, 1.0));
    // Published after the sound is installed, so whoever finds the instance finds it ready to
    // play.
    audio.handle.shared->instance = instance;
  }

  // Parses the file afresh on each call, so it proves that a setting was written and not merely
  // changed in the model.
  Saved saved_on_disk() const {
    std::ifstream in(dir.path() / "settings.json", std::ios::binary);
    return parse_settings(std::string(std::istreambuf_iterator<char>(in), {}));
  }

  // A take recorded at 120 bpm (bar 2 s, grid 0.25 s) over 2 s, built with
  // quantize off.
  void record_take() {
    // Must be set before finalize_take, which builds model.take from raw_take under the current
    // settings.
    model.saved.quantize = false;
    model.raw_take = {take_event(0.1), take_event(0.6), take_event(0.9)};
    model.raw_seconds = 2.0;
    finalize_take(model);
    model.record_state = RecordState::TakePresent;
  }

  std::vector<double> take_times() const {
    std::vector<double> times;
    for (const TakeEvent &e : model.take) times.push_back(e.time);
    return times;
  }

  // Records every build call as one line.
  TrayMenuBuilder recorder() {
    // The callbacks are matched by position: begin, separator, plain item, check item, attach.
    // They append to this fixture's list, so the builder must not outlive the test.
    return {
        [this] { calls.push_back("begin"); },
        [this] { calls.push_back("---"); },
        [this](const std::string &id, const std::string &label, bool enabled) {
          calls.push_back("item " + id + " " + label + (enabled ? "" : " disabled"));
        },
        [this](const std::string &id, const std::string &label, bool enabled, bool marked) {
          calls.push_back("check " + id + " " + label + (marked ? " [x]" : " [ ]") +
                          (enabled ? "" : " disabled"));
        },
        [this] { calls.push_back("attach"); },
    };
  }

  // Also matched by position. The redraw hook leaves a line of its own, which lets tests check
  // that it runs last.
  MenuCommandHooks hooks() {
    return {
        [this](bool wide) { calls.push_back(wide ? "set_layout wide" : "set_layout tall"); },
        [this] { calls.push_back("update check"); },
        [this] { calls.push_back("about"); },
        [this] { calls.push_back("quit"); },
        [this] { calls.push_back("redraw"); },
    };
  }

  // The order of these members matters: the model is built from the audio handle and the folder,
  // so both have to exist first.
  test_support::TempDir dir;
  AudioSetup audio = create_audio();
  Model model{audio.handle, dir.path()};
  SynthInstance *instance = nullptr;
  std::vector<std::string> calls;
};

TEST_F(TrayMenu, ItemsFollowTheLayoutAndQuantize) {
  const std::vector<TrayMenuItem> defaults{
      entry("tall", "Tall layout", kMenuChecked),
      entry("wide", "Wide layout", kMenuUnchecked),
      separator(),
      entry("quantize", "Quantize takes: 1/8, 70%", kMenuChecked),
      separator(),
      entry("updates", "Check for Updates\xE2\x80\xA6", kMenuPlain),
      entry("about", "About Quaverly", kMenuPlain),
      separator(),
      entry("quit", "Quit Quaverly", kMenuPlain),
  };
  const std::vector<TrayMenuItem> items = tray_menu_items(model);
  // Stops the test on a length mismatch, before the loop indexes both lists.
  ASSERT_EQ(items.size(), defaults.size());
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].id, defaults[i].id) << i;
    EXPECT_EQ(items[i].label, defaults[i].label) << i;
    EXPECT_EQ(items[i].check, defaults[i].check) << i;
    EXPECT_TRUE(items[i].enabled) << i;
  }

  model.saved.wide = true;
  model.saved.quantize = false;
  const std::vector<TrayMenuItem> changed = tray_menu_items(model);
  EXPECT_EQ(changed[0].check, kMenuUnchecked);
  EXPECT_EQ(changed[1].check, kMenuChecked);
  // Separators count as items, so quantize has index 3: tall, wide, separator, quantize.
  EXPECT_EQ(changed[3].check, kMenuUnchecked);
}

TEST(TrayMenuItemEquality, SeparatorsAreEqualWhateverElseTheyHold) {
  const TrayMenuItem a{std::nullopt, "", true, kMenuPlain};
  const TrayMenuItem b{std::nullopt, "ignored", false, kMenuChecked};
  const TrayMenuItem quit{"quit", "Quit Quaverly", true, kMenuPlain};
  EXPECT_EQ(a, b);
  // Compared in both orders, because a comparison that looked only at the left side's id would get
  // one of them wrong.
  EXPECT_NE(a, quit);
  EXPECT_NE(quit, a);
  EXPECT_EQ(quit, (TrayMenuItem{"quit", "Quit Quaverly", true, kMenuPlain}));
  EXPECT_NE(quit, (TrayMenuItem{"quit", "Quit Quaverly", false, kMenuPlain}));
  EXPECT_NE(quit, (TrayMenuItem{"quit", "Quit", true, kMenuPlain}));
  EXPECT_NE(quit, (TrayMenuItem{"about", "Quit Quaverly", true, kMenuPlain}));
  EXPECT_NE(quit, (TrayMenuItem{"quit", "Quit Quaverly", true, kMenuUnchecked}));
}

TEST_F(TrayMenu, NativeMenuIsRebuiltOnlyWhenAnItemChanged) {
  // An empty cache differs from any real menu, so the first pass builds one without a special
  // case.
  std::vector<TrayMenuItem> cache;  // a new icon's
  build_tray_menu(model, cache, recorder());
  const std::vector<std::string> first{
      "begin",
      "check tall Tall layout [x]",
      "check wide Wide layout [ ]",
      "---",
      "check quantize Quantize takes: 1/8, 70% [x]",
      "---",
      "item updates Check for Updates\xE2\x80\xA6",
      "item about About Quaverly",
      "---",
      "item quit Quit Quaverly",
      "attach",
  };
  EXPECT_EQ(calls, first);
  EXPECT_EQ(cache, tray_menu_items(model));

  calls.clear();
  build_tray_menu(model, cache, recorder());
  EXPECT_TRUE(calls.empty()) << "an idle pass touches no menu";

  model.saved.wide = true;  // as the "wide" command would
  build_tray_menu(model, cache, recorder());
  // The list was empty after the idle pass, so these are the calls of one full rebuild: a single
  // changed item brings back the whole menu.
  ASSERT_EQ(calls.size(), first.size());
  EXPECT_EQ(calls[1], "check tall Tall layout [ ]");
  EXPECT_EQ(calls[2], "check wide Wide layout [x]");

  calls.clear();
  build_tray_menu(model, cache, recorder());
  EXPECT_TRUE(calls.empty());

  // Separators compare equal whatever they carry.
  for (TrayMenuItem &item : cache) {
    if (!item.id) item.label = "stale";
  }
  build_tray_menu(model, cache, recorder());
  EXPECT_TRUE(calls.empty());
}

TEST_F(TrayMenu, CommandsAndARedrawAfterEach) {
  // Ids are matched exactly: "Quit" with a capital and the empty id run no command, yet still end
  // in a redraw.
  const struct {
    const char *id;
    std::vector<std::string> calls;
  } cases[] = {
      {"tall", {"set_layout tall", "redraw"}},
      {"wide", {"set_layout wide", "redraw"}},
      {"updates", {"update check", "redraw"}},
      {"about", {"about", "redraw"}},
      {"quit", {"quit", "redraw"}},
      {"Quit", {"redraw"}},
      {"", {"redraw"}},
  };
  for (const auto &c : cases) {
    calls.clear();
    run_menu_command(model, c.id, hooks());
    EXPECT_EQ(calls, c.calls) << c.id;
  }
  EXPECT_TRUE(model.saved.quantize) << "no command but quantize touches it";
}

TEST_F(TrayMenu, QuantizeFlipsAndSavesTheSetting) {
  run_menu_command(model, "quantize", hooks());
  EXPECT_FALSE(model.saved.quantize);
  EXPECT_FALSE(saved_on_disk().quantize);
  EXPECT_EQ(calls, (std::vector<std::string>{"redraw"}));
  run_menu_command(model, "quantize", hooks());
  EXPECT_TRUE(model.saved.quantize);
  EXPECT_TRUE(saved_on_disk().quantize);
}

TEST_F(TrayMenu, QuantizeRebuildsAStoppedTake) {
  record_take();
  EXPECT_EQ(take_times(), (std::vector<double>{0.1, 0.6, 0.9}));
  const uint64_t version = model.take_version;
  run_menu_command(model, "quantize", hooks());
  const std::vector<double> times = take_times();
  ASSERT_EQ(times.size(), 3u);
  // With a grid of 0.25 s and a strength of 70%, 0.6 moves 0.07 towards 0.5 and becomes 0.53, and
  // 0.9 moves 0.07 towards 1.0 and becomes 0.97. The first event goes all the way to 0, where 70%
  // alone would leave it at 0.03.
  EXPECT_DOUBLE_EQ(times[0], 0.0);
  EXPECT_DOUBLE_EQ(times[1], 0.53);
  EXPECT_DOUBLE_EQ(times[2], 0.97);
  EXPECT_EQ(model.take_version, version + 1);
  EXPECT_FALSE(model.playing);

  run_menu_command(model, "quantize", hooks());
  // Each rebuild starts from raw_take, not from the quantized times, so nothing is lost by
  // switching back and forth.
  EXPECT_EQ(take_times(), (std::vector<double>{0.1, 0.6, 0.9})) << "back to the times as played";
}

TEST_F(TrayMenu, QuantizeLeavesATakeWithoutARawRecordingAlone) {
  // Without raw_take there is nothing to rebuild from: the setting is still flipped and saved, but
  // the take and its version stay.
  model.take = {take_event(0.3)};
  model.record_state = RecordState::TakePresent;
  const uint64_t version = model.take_version;
  run_menu_command(model, "quantize", hooks());
  EXPECT_FALSE(saved_on_disk().quantize);
  EXPECT_EQ(take_times(), (std::vector<double>{0.3}));
  EXPECT_EQ(model.take_version, version);

  // A dropped take waits in the undo slot as it was.
  record_take();
  // With the take gone, the toggle must neither bring it back nor move the state away from Idle.
  drop_take(model);
  run_menu_command(model, "quantize", hooks());
  EXPECT_TRUE(model.take.empty());
  EXPECT_EQ(model.record_state, RecordState::Idle);
}

TEST_F(TrayMenu, QuantizeWhilePlayingRestartsTheRebuiltTake50MsAhead) {
  start_engine();
  record_take();
  toggle_playback(model);
  ASSERT_TRUE(model.playing);
  synth_test::render(instance, 24000);  // half a second into the take
  // Empties the reports of the old schedule, so that what is collected below comes from after the
  // command.
  synth_test::drain(instance);          // the old take's first chord

  run_menu_command(model, "quantize", hooks());
  EXPECT_TRUE(model.playing);
  EXPECT_TRUE(audio.handle.shared->take_playing);
  // The engine clock stands at 24,000 after the render, and 50 ms at 48 kHz are 2400 frames, so
  // the rebuilt take starts at 26,400.
  EXPECT_EQ(model.playback_start_frame, 24000 + 2400);
  ASSERT_EQ(model.take.size(), 3u);
  EXPECT_DOUBLE_EQ(model.take[1].time, 0.53);

  // Only the rebuilt take sounds, from its beginning: the old schedule (its
  // chord at 0.6 s would start at frame 2400 + 28800) is gone.
  std::vector<synth_test::Event> reports;
  // Eight blocks of a quarter second run the clock from 24,000 to 120,000, past the last event at
  // 26,400 + 46,560 = 72,960.
  for (int step = 0; step < 8; ++step) {
    schedule_take_playback(model);
    synth_test::render(instance, 12000);
    for (const synth_test::Event &e : synth_test::drain(instance)) reports.push_back(e);
  }
  ASSERT_GE(reports.size(), 3u);
  // Consecutive ids on the first three reports leave no room for a leftover of the old schedule
  // between them.
  EXPECT_EQ(reports[0].id, 900000);
  EXPECT_EQ(reports[0].frame, 26400);
  EXPECT_EQ(reports[1].id, 900001);
  // 0.53 s are 25,440 frames, which puts the event at 51,840. Rounding matters because the
  // floating-point product may fall just short of a whole frame.
  EXPECT_EQ(reports[1].frame, 26400 + sat::round<int64_t>(0.53 * kRate));
  EXPECT_EQ(reports[2].id, 900002);
  EXPECT_EQ(reports[2].frame, 26400 + sat::round<int64_t>(0.97 * kRate));
}

}  // namespace
