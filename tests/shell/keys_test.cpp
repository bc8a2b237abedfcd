/*
 * Feeds keyboard events to a model and checks what they change: held pads, chord options, the
 * knob, the bass, the take, playback and hide requests. Events go either straight to on_key_event
 * with the fixture's modifier mask, or first through follow_held_keys, which marks a press of a
 * keycode already down as a repeat. Digits, Tab, Space, Escape and the arrows act by physical key,
 * while letters arrive as K::Other and act by their text. GoogleTest builds a new fixture for each
 * TEST_F, so each of those starts with the knob at -3, the bass on and no take.
 */
#include "shell/keys.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "music/model.h"
#include "music/record_state.h"
#include "music/take_event.h"
#include "sound/audio_shared.h"
#include "support/model_support.h"
#include "support/test_support.h"
#include "synth.h"

namespace {

using model_support::take_event;
using model_support::reset_engine_options;

constexpr double kStart = 10000.0;  // the driven clock's first reading, ms

using K = PhysicalKey;

using Text = std::optional<std::string>;

// The braces fill key, text, pressed and repeat in that order. The keycode stays at its default,
// so an event built here is not followed as a held key until x_key gives it a code.
KeyEvent press(K key, Text text = std::nullopt) { return {key, std::move(text), true, false}; }
KeyEvent repeat(K key, Text text = std::nullopt) { return {key, std::move(text), true, true}; }
KeyEvent release(K key, Text text = std::nullopt) { return {key, std::move(text), false, false}; }
// The release half of an X auto-repeat pair.
KeyEvent repeat_release(K key) { return {key, std::nullopt, false, true}; }



// A model on a driven clock, saving into its own folder, with a stream that
// counts as running so that no wake waits; no engine instance.
class Keys : public testing::Test {
 protected:
  // The option reset takes no model, so it acts on state that outlives the fixture. Running it
  // before and after each test keeps one test's sevenths or ninths out of the next one's chords.
  Keys() {
    audio.handle.shared->stream_running = true;
    reset_engine_options();
  }
  ~Keys() override { reset_engine_options(); }

  // Passes the mask as it stands and counts hide requests instead of hiding a window, so a test
  // can tell a dismissed take from a hidden shell.
  void key(const KeyEvent &event) { on_key_event(model, modifiers, event, [this] { ++hides; }); }
  // As the shell hands them on: through the held keys, with the X keycode.
  void x_key(uint32_t code, KeyEvent event) {
    event.code = code;
    key(follow_held_keys(held, event));
  }
  // Goes through the handler, which also updates the ninths and their time stamp. Tests that
  // assign modifiers directly skip that and check only how a key press reads the mask.
  void set_modifiers(uint32_t m) { on_modifiers_changed(model, modifiers, m); }

  // The options of the chord played last by pad.
  const TakeEvent &chord_of(uint64_t pad) const { return model.live_chords.at(model.press_ids.at(pad)); }

  // Puts the model straight into the state after a recording, with two events in a two second
  // loop, so that dismissing, undoing and playback can be tested without recording anything.
  void give_take() {
    model.take = {take_event(0.0), take_event(0.5)};
    model.raw_take = model.take;
    model.take_seconds = model.loop_seconds = model.raw_seconds = 2.0;
    model.record_state = RecordState::TakePresent;
  }

  // Declaration order matters here: members are built from top to bottom, so the clock, folder and
  // audio exist before the model that is built on them, and the model is destroyed before them.
  ManualClock clock{kStart};
  test_support::TempDir dir;
  AudioSetup audio = create_audio();
  Model model{audio.handle, dir.path()};
  uint32_t modifiers = 0;
  int hides = 0;
  HeldKeys held;
};

// For example, keycode 10 minus 8 is evdev code 2, the 1 key. Codes below 8 have no evdev
// counterpart and give no key at all, which differs from K::Other, a real key without a role of
// its own.
TEST(PhysicalKeys, XKeycodesAreEvdevCodesPlusEight) {
  const struct {
    uint32_t keycode;
    std::optional<PhysicalKey> key;
  } cases[] = {
      {0, std::nullopt},   {7, std::nullopt},     {9, K::Escape},    {10, K::Digit1},    {16, K::Digit7},
      {17, K::Digit8},     {18, K::Digit9},       {19, K::Digit0},   {23, K::Tab},       {65, K::Space},
      {111, K::ArrowUp},   {116, K::ArrowDown},   {87, K::Numpad1},  {88, K::Numpad2},   {89, K::Numpad3},
      {83, K::Numpad4},    {84, K::Numpad5},      {85, K::Numpad6},  {79, K::Numpad7},   {80, K::Numpad8},
      {81, K::Numpad9},    {90, K::Numpad0},      {26, K::Other},    {36, K::Other},     {104, K::Other},
      {113, K::Other},     {255, K::Other},
  };
  for (const auto &c : cases) EXPECT_EQ(physical_key_from_x_keycode(c.keycode), c.key) << c.keycode;
}

// The texts are ones that could act on an identified key. With no physical key the event must be
// dropped before its text is looked at, and it must not close the picker either.
TEST_F(Keys, AnUnidentifiedKeyDoesNothing) {
  model.picker_open = true;
  for (const char *text : {"1", "e", "b"}) key({physical_key_from_x_keycode(0), text, true, false});
  EXPECT_TRUE(model.held_pads.empty());
  EXPECT_EQ(model.saved.knob, -3);
  EXPECT_TRUE(model.saved.bass);
  EXPECT_TRUE(model.picker_open);
}

// Pads are numbered from zero, so digit 3 holds pad 2 and digit 7 holds pad 6.
TEST_F(Keys, AHeldDigitPlaysOnceAndReleasesOnceWhateverTheRepeats) {
  key(press(K::Digit3, "3"));
  EXPECT_EQ(model.held_pads, (std::set<uint64_t>{2}));
  // Read after the first press, so any later rise means that a repeat or a release played another
  // chord.
  const int32_t chords = model.note_id_counter;
  for (int i = 0; i < 5; ++i) {
    key(repeat_release(K::Digit3));
    key(repeat(K::Digit3, "3"));
  }
  EXPECT_EQ(model.note_id_counter, chords) << "no chord per repeat";
  EXPECT_EQ(model.held_pads, (std::set<uint64_t>{2})) << "an auto-repeat release is no release";

  // Moving the clock separates the release stamp from the press: it must read 10300, not 10000.
  clock.advance(300.0);
  key(release(K::Digit3, "3"));
  EXPECT_TRUE(model.held_pads.empty());
  EXPECT_EQ(model.pad_release_ms[2], kStart + 300.0);
  EXPECT_EQ(model.note_id_counter, chords);

  // These presses carry no text, so the pads can only have been found from the physical keys.
  key(press(K::Digit7));
  key(press(K::Digit1));
  EXPECT_EQ(model.held_pads, (std::set<uint64_t>{0, 6}));
}

TEST_F(Keys, NumpadDigitsPlayPadsWithNumLockOnOrOff) {
  key(press(K::Numpad3, "3"));  // NumLock on: the key gives its digit
  EXPECT_EQ(model.held_pads, (std::set<uint64_t>{2}));
  key(release(K::Numpad3, "3"));
  key(press(K::Numpad1));  // NumLock off: End, a named key without text
  EXPECT_EQ(model.held_pads, (std::set<uint64_t>{0}));
  key(release(K::Numpad1));
  EXPECT_TRUE(model.held_pads.empty());
}

TEST_F(Keys, ShiftHoldsTheNinthsAndStillPlaysPads) {
  set_modifiers(kModShift);
  EXPECT_TRUE(model.ninth);
  EXPECT_EQ(model.modifier_changed_ms, kStart);
  // The text is not a digit here, yet pad 2 must sound, and its chord must carry the ninth that
  // Shift holds.
  key(press(K::Digit3, "#"));  // Shift+3 on a US layout
  ASSERT_EQ(model.held_pads, (std::set<uint64_t>{2}));
  EXPECT_TRUE(chord_of(2).ninth);

  // Without this step a stamp written on release would equal the old one and go unnoticed.
  clock.advance(100.0);
  set_modifiers(0);
  EXPECT_FALSE(model.ninth);
  EXPECT_EQ(model.modifier_changed_ms, kStart) << "letting go stamps nothing";
  EXPECT_EQ(modifiers, 0u);

  // Other bits change the state without touching the ninths.
  set_modifiers(kModControl);
  EXPECT_FALSE(model.ninth);
  EXPECT_EQ(modifiers, kModControl);
}

TEST_F(Keys, ControlAltOrLogoWithADigitPlaysNothing) {
  // The last mask adds Shift to Control: Shift alone lets digits play, but it does not lift the
  // block that Control sets.
  for (uint32_t m : {kModControl, kModAlt, kModLogo, kModControl | kModShift}) {
    modifiers = m;
    key(press(K::Digit3, "3"));
    key(repeat(K::Digit3, "3"));
    key(press(K::Numpad5, "5"));
    key(press(K::Digit8, "8"));
    key(press(K::Space, " "));
    EXPECT_TRUE(model.held_pads.empty()) << m;
    EXPECT_EQ(model.note_id_counter, 0) << m;
    EXPECT_FALSE(model.seventh || model.strum) << m;
  }
}

// The modifier block applies to presses. Releases must pass whatever the mask, or a pad, the
// seventh or the strum would stay on after its key came up.
TEST_F(Keys, AModifierPressedWhileAKeyIsHeldDoesNotKeepItHeld) {
  key(press(K::Digit3, "3"));
  key(press(K::Digit8, "8"));
  key(press(K::Space, " "));
  set_modifiers(kModControl);
  // Under Control the flagged release and the blocked repeat must leave the pad as it was, neither
  // dropping it nor playing it again.
  key(repeat_release(K::Digit3));
  key(repeat(K::Digit3, "3"));
  EXPECT_EQ(model.held_pads, (std::set<uint64_t>{2}));
  key(release(K::Digit3, "3"));
  key(release(K::Digit8, "8"));
  key(release(K::Space, " "));
  EXPECT_TRUE(model.held_pads.empty());
  EXPECT_FALSE(model.seventh || model.strum);
}

// Each key sets a source flag of its own, and the option is on while a source holds it. The member
// pointers let one loop check both flags for every key in the table.
TEST_F(Keys, OptionKeysHoldTheirSourceUntilReleased) {
  const struct {
    K key;
    bool Model::*source;
    bool Model::*option;
  } cases[] = {
      {K::Digit0, &Model::strum_digit, &Model::strum},
      {K::Numpad0, &Model::strum_digit, &Model::strum},
      {K::Space, &Model::strum_space, &Model::strum},
      {K::Digit8, &Model::seventh_digit, &Model::seventh},
      {K::Numpad8, &Model::seventh_digit, &Model::seventh},
      {K::Digit9, &Model::ninth_digit, &Model::ninth},
      {K::Numpad9, &Model::ninth_digit, &Model::ninth},
      {K::Tab, &Model::seventh_tab, &Model::seventh},
  };
  for (const auto &c : cases) {
    clock.advance(1000.0);  // a fresh stamp per case
    const double at = millis_since_start();
    key(press(c.key));
    EXPECT_TRUE(model.*(c.source));
    EXPECT_TRUE(model.*(c.option));
    EXPECT_EQ(model.modifier_changed_ms, at) << "pressing stamps";
    // Time moves on between press and release so that a stamp from a repeat or the release would
    // differ from the one taken at the press.
    clock.advance(50.0);
    key(repeat_release(c.key));
    key(repeat(c.key));
    EXPECT_TRUE(model.*(c.option)) << "repeats are ignored";
    EXPECT_EQ(model.modifier_changed_ms, at);
    key(release(c.key));
    EXPECT_FALSE(model.*(c.source));
    EXPECT_FALSE(model.*(c.option));
    EXPECT_EQ(model.modifier_changed_ms, at) << "releasing stamps nothing";
  }
}

// Unlike the digits, Tab is exempt from the modifier block, both when it goes down and when it
// comes up.
TEST_F(Keys, TabHoldsTheSeventhsWhateverTheModifiers) {
  modifiers = kModControl;  // Ctrl+Tab
  key(press(K::Tab));
  EXPECT_TRUE(model.seventh);
  modifiers = kModControl | kModAlt | kModLogo | kModShift;
  key(release(K::Tab));
  EXPECT_FALSE(model.seventh);
}

// Tab and 8 are separate sources of the same option, so it ends when the last of them is released.
// Digit 2 plays pad 1 in between to show that the chord takes the seventh too.
TEST_F(Keys, TabAndEightOverlap) {
  key(press(K::Tab));
  key(press(K::Digit8, "8"));
  key(release(K::Tab));
  EXPECT_TRUE(model.seventh) << "the digit still holds it";
  key(press(K::Digit2, "2"));
  EXPECT_TRUE(chord_of(1).seventh);
  key(release(K::Digit8, "8"));
  EXPECT_FALSE(model.seventh);
}

// The knob runs from -5 to 5 and stops at the ends. From -3 the press gives -2, and twelve repeats
// would reach 10 but stop at 5; thirteen steps down from there stop at -5.
TEST_F(Keys, ArrowsRepeatUntilTheKnobStops) {
  key(press(K::ArrowUp));
  EXPECT_EQ(model.saved.knob, -2);
  for (int i = 0; i < 12; ++i) key(repeat(K::ArrowUp));
  EXPECT_EQ(model.saved.knob, 5);
  key(release(K::ArrowUp));
  EXPECT_EQ(model.saved.knob, 5);

  key(press(K::ArrowDown));
  for (int i = 0; i < 12; ++i) key(repeat(K::ArrowDown));
  EXPECT_EQ(model.saved.knob, -5);

  // The knob stands at its lower end, so an upward step would show as -4 if Control did not block
  // it.
  modifiers = kModControl;
  key(press(K::ArrowUp));
  EXPECT_EQ(model.saved.knob, -5);
}

// The letter is matched by its text, so Shift and caps lock both rule it out by giving a capital.
// Unlike the arrows, it ignores repeats: -3 becomes -2 and stays there.
TEST_F(Keys, OnlyALowerCaseEStepsTheKnobAndOnlyOnce) {
  key(press(K::Other, "e"));
  EXPECT_EQ(model.saved.knob, -2);
  key(repeat(K::Other, "e"));
  EXPECT_EQ(model.saved.knob, -2) << "a repeat does not step";
  modifiers = kModShift;
  key(press(K::Other, "E"));
  modifiers = 0;
  key(press(K::Other, "E"));  // caps lock
  key(press(K::Other, "\xC3\xA9"));  // é: two bytes
  EXPECT_EQ(model.saved.knob, -2);
  modifiers = kModControl;
  key(press(K::Other, "e"));
  EXPECT_EQ(model.saved.knob, -2);

  modifiers = 0;
  // The bass starts on, so the press turns it off; a repeat that counted would turn it back on.
  key(press(K::Other, "b"));
  EXPECT_FALSE(model.saved.bass);
  key(repeat(K::Other, "b"));
  EXPECT_FALSE(model.saved.bass);
  EXPECT_EQ(hides, 0);
}

// One Escape event undoes one layer: the picker first, then the take, and the shell is hidden when
// neither is left. The dropped take moves to undo_take with both its events.
TEST_F(Keys, EscapeClosesThePickerThenDropsTheTakeThenHides) {
  give_take();
  model.picker_open = true;
  key(press(K::Escape));
  EXPECT_FALSE(model.picker_open);
  EXPECT_EQ(model.record_state, RecordState::TakePresent);
  EXPECT_EQ(hides, 0);

  key(repeat(K::Escape));  // held: each repeat acts again
  EXPECT_EQ(model.record_state, RecordState::Idle);
  EXPECT_TRUE(model.take.empty());
  EXPECT_EQ(model.undo_take.size(), 2u);
  EXPECT_EQ(hides, 0);

  key(repeat(K::Escape));
  EXPECT_EQ(hides, 1);
  key(release(K::Escape));
  EXPECT_EQ(hides, 1);

  modifiers = kModControl | kModAlt;  // Escape dismisses with any modifiers
  key(press(K::Escape));
  EXPECT_EQ(hides, 2);
}

// Control+W shares Escape's order of dismissal but needs Control without Alt. Control+Z brings the
// take back and empties undo_take.
TEST_F(Keys, ControlWDismissesAndControlZRestoresTheTake) {
  give_take();
  modifiers = kModControl | kModAlt;
  key(press(K::Other, "w"));
  EXPECT_EQ(model.record_state, RecordState::TakePresent) << "control + alt + w does nothing";

  modifiers = kModControl | kModLogo;  // the logo key does not matter
  key(press(K::Other, "w"));
  EXPECT_EQ(model.record_state, RecordState::Idle);
  EXPECT_EQ(hides, 0);

  modifiers = 0;
  key(press(K::Other, "z"));
  EXPECT_EQ(model.record_state, RecordState::Idle) << "a plain z restores nothing";

  modifiers = kModControl;
  key(press(K::Other, "z"));
  EXPECT_EQ(model.record_state, RecordState::TakePresent);
  EXPECT_EQ(model.take.size(), 2u);
  EXPECT_TRUE(model.undo_take.empty());

  key(press(K::Other, "w"));
  EXPECT_EQ(model.record_state, RecordState::Idle);
  // The press before dropped the take, so this repeat finds nothing left to dismiss and asks to
  // hide.
  key(repeat(K::Other, "w"));
  EXPECT_EQ(hides, 1);

  modifiers = 0;
  key(press(K::Other, "w"));  // a plain w is nothing, not even the dismiss
  EXPECT_EQ(hides, 1);
}

// Space has two roles: it holds the strum while down, and its press toggles playback if there is a
// take. Repeats and the release must leave playback alone.
TEST_F(Keys, SpaceTogglesPlaybackOnPressOnly) {
  key(press(K::Space, " "));
  key(release(K::Space, " "));
  EXPECT_FALSE(model.playing) << "no take, no playback";

  give_take();
  key(press(K::Space, " "));
  EXPECT_TRUE(model.playing);
  EXPECT_TRUE(model.strum);
  key(repeat(K::Space, " "));
  key(release(K::Space, " "));
  EXPECT_TRUE(model.playing) << "the release only ends the strum";
  EXPECT_FALSE(model.strum);
  key(press(K::Space, " "));
  EXPECT_FALSE(model.playing);
}

// With detectable auto-repeat X repeats a held key as presses alone, and Qt
// flags none of them.
TEST_F(Keys, UnflaggedPressesOfAHeldKeyAreRepeats) {
  // The X keycodes identify the held keys; the action still comes from the PhysicalKey and text
  // passed beside them.
  constexpr uint32_t kOne = 10, kE = 26, kB = 56, kSpace = 65, kUp = 111;
  x_key(kOne, press(K::Digit1, "1"));
  const int32_t chords = model.note_id_counter;
  for (int i = 0; i < 6; ++i) x_key(kOne, press(K::Digit1, "1"));
  EXPECT_EQ(model.note_id_counter, chords) << "one chord for the whole hold";
  EXPECT_EQ(model.held_pads, (std::set<uint64_t>{0}));
  x_key(kOne, release(K::Digit1, "1"));
  EXPECT_TRUE(model.held_pads.empty());
  x_key(kOne, press(K::Digit1, "1"));
  EXPECT_EQ(model.note_id_counter, chords + 1) << "pressed again after the release, it plays again";
  x_key(kOne, release(K::Digit1, "1"));

  // The first press takes the knob from -3 to -2; the other five are turned into repeats, which
  // the letter ignores.
  for (int i = 0; i < 6; ++i) x_key(kE, press(K::Other, "e"));
  EXPECT_EQ(model.saved.knob, -2) << "e steps once";
  const bool bass = model.saved.bass;
  for (int i = 0; i < 5; ++i) x_key(kB, press(K::Other, "b"));
  EXPECT_EQ(model.saved.bass, !bass) << "b flips once, while e is still held: keys are told apart by keycode";
  x_key(kB, release(K::Other, "b"));
  x_key(kE, release(K::Other, "e"));

  give_take();
  for (int i = 0; i < 5; ++i) x_key(kSpace, press(K::Space, " "));
  EXPECT_TRUE(model.playing) << "Space starts the playback once";
  x_key(kSpace, release(K::Space, " "));

  // The first press and three repeats each step the knob, from -2 to 2.
  for (int i = 0; i < 4; ++i) x_key(kUp, press(K::ArrowUp));
  EXPECT_EQ(model.saved.knob, 2) << "the arrows still act on every repeat";
}

// The flagged release must not take the keycode out of the held keys. Otherwise the unflagged
// press after it would look new and play a second chord.
TEST_F(Keys, AReleaseThatQtFlaggedAsARepeatKeepsTheKeyHeld) {
  x_key(10, press(K::Digit1, "1"));
  const int32_t chords = model.note_id_counter;
  x_key(10, repeat_release(K::Digit1));
  x_key(10, press(K::Digit1, "1"));  // its press, left unflagged
  EXPECT_EQ(model.note_id_counter, chords);
  EXPECT_EQ(model.held_pads, (std::set<uint64_t>{0}));

  // Without a keycode nothing is followed.
  const KeyEvent plain = follow_held_keys(held, press(K::Digit2, "2"));
  EXPECT_FALSE(plain.repeat);
  // The same press a second time is still not a repeat, which shows that the first call recorded
  // nothing.
  EXPECT_FALSE(follow_held_keys(held, press(K::Digit2, "2")).repeat);
}

}  // namespace
