/*
 * Feeds tray clicks, messages, menu choices, MIDI notes and window events into the app and checks
 * the effect on the fake window, the model and the shared audio state. A resume has to come before
 * anything that needs the window, and a tray click or an "open" message then shows it. The clock
 * is moved by hand, so time limits can be tested to the millisecond. Much of the checking is about
 * letting go: whatever hides the window or takes its focus must also end held pads, keys and
 * presses, because their release may go elsewhere.
 */
#include "shell/app_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "display/draw.h"
#include "shell/app.h"
#include "shell/app_events.h"
#include "shell/app_main_window.h"
#include "shell/keys.h"
#include "shell/window_event.h"
#include "shell/window_rules.h"
#include "sound/audio_shared.h"
#include "support/app_support.h"

namespace {

using namespace app_support;

TEST_F(AppTest, TrayClickShowsTheWindowBesideTheIconAndHidesItAgain) {
  event(AppEvent{AppEvent::TrayClick{kIcon}});  // before the first resume: no window, nothing
  resume();
  tray_click();
  EXPECT_TRUE(window().visible);
  EXPECT_TRUE(model().window_visible);
  EXPECT_TRUE(model().window_active);
  EXPECT_TRUE(audio.handle.shared->ui_visible);
  EXPECT_EQ(window().position, (WindowPosition{1548, 344}));
  EXPECT_EQ(window().width, 328.0);
  EXPECT_EQ(window().height, 684.0);
  EXPECT_GE(window().presents, 1);  // drawn at once
  EXPECT_EQ(window().focus_requests, 1);
  EXPECT_EQ(a().tray_rect, kIcon);

  // The same click now hides. The audio side is told as well, through the shared visibility flag
  // and the time of the hide.
  tray_click();
  EXPECT_FALSE(window().visible);
  EXPECT_FALSE(model().window_visible);
  EXPECT_FALSE(audio.handle.shared->ui_visible);
  EXPECT_EQ(audio.handle.shared->last_hide_ms.load(), now_ms());
  EXPECT_EQ(a().hide_ms, kNeverMs) << "only a focus-loss hide guards the next click";
}

// Clicking the tray icon takes the focus away first, which hides the window. Without the guard,
// the click that follows would show it again at once.
TEST_F(AppTest, TrayClickWithin400MsOfAFocusLossHideLeavesTheWindowHidden) {
  resume();
  tray_click();
  model().held_pads.insert(1);
  window_event(WindowEvent{WindowEvent::FocusLost{}});
  EXPECT_FALSE(window().visible);
  EXPECT_TRUE(model().held_pads.empty());
  EXPECT_EQ(a().hide_ms, now_ms());

  // The limit is inclusive: at 400 ms the click is still ignored, at 401 ms it works. The ignored
  // click must not restart the wait, or the one a millisecond later would fail too.
  advance(400ms);
  tray_click();
  EXPECT_FALSE(window().visible);
  advance(1ms);
  tray_click();
  EXPECT_TRUE(window().visible);
}

TEST_F(AppTest, PinnedOrModalWindowStaysOnFocusLossButLetsGoOfPads) {
  resume();
  tray_click();
  // The plus signs turn both lambdas into plain function pointers, which gives the braced list a
  // single element type.
  for (auto keep : {+[](App &a) { a.model.pinned = true; }, +[](App &a) { a.modal = true; }}) {
    keep(a());
    model().held_pads.insert(0);
    model().window_active = true;
    window_event(WindowEvent{WindowEvent::FocusLost{}});
    EXPECT_TRUE(window().visible);
    EXPECT_FALSE(model().window_active);
    EXPECT_TRUE(model().held_pads.empty());
    window_event(WindowEvent{WindowEvent::FocusGained{}});
    EXPECT_TRUE(model().window_active);
    // Both flags are cleared so that the second pass tests the modal case alone, without the pin
    // keeping the window open.
    model().pinned = false;
    a().modal = false;
  }
}

TEST_F(AppTest, TrayClickOnAPinnedWindowHidesUnpinsAndReleasesThePads) {
  resume();
  tray_click();
  model().pinned = true;
  model().picker_open = true;
  model().held_pads.insert(4);
  // A pin protects against losing the focus, not against the user's own click on the icon. The
  // hide also resets the pin and the picker, so the next show starts without them.
  tray_click();
  EXPECT_FALSE(window().visible);
  EXPECT_FALSE(model().pinned);
  EXPECT_FALSE(model().picker_open);
  EXPECT_TRUE(model().held_pads.empty());
}

TEST_F(AppTest, MessagesFromASecondStart) {
  resume();
  event(AppEvent{AppEvent::Message{"open"}});
  EXPECT_TRUE(window().visible);
  // Centred from side to side only: (1920 - 328) / 2 = 796. The height is the same as beside the
  // tray.
  EXPECT_EQ(window().position, (WindowPosition{796, 344})) << "centred, not at the tray";
  const int presents = window().presents;
  // Moved by hand to a place the app would not choose, so any repositioning by the second message
  // would show.
  window().position = WindowPosition{5, 5};
  event(AppEvent{AppEvent::Message{"open"}});
  EXPECT_EQ(window().position, (WindowPosition{5, 5})) << "an open window is left alone";
  EXPECT_EQ(window().presents, presents);

  // Quitting is the exception among user events: it asks the loop to exit and requests no further
  // frame.
  const int requests = window().redraw_requests;
  event(AppEvent{AppEvent::Message{"quit"}});
  EXPECT_EQ(shell.exits, 1);
  EXPECT_EQ(window().redraw_requests, requests);
}

TEST_F(AppTest, UserEventsAndVisibleWindowEventsAskForARedraw) {
  resume();
  event(AppEvent{AppEvent::MidiSources{0}});
  EXPECT_EQ(window().redraw_requests, 1) << "a hidden window is asked too; it draws nothing";
  window_event(WindowEvent{WindowEvent::Other{}});
  EXPECT_EQ(window().redraw_requests, 1);
  tray_click();
  const int requests = window().redraw_requests;
  window_event(WindowEvent{WindowEvent::Other{}});
  EXPECT_EQ(window().redraw_requests, requests + 1);
  const int presents = window().presents;
  // Drawing must not itself ask for another redraw, or a visible window would keep drawing without
  // end.
  window_event(WindowEvent{WindowEvent::RedrawRequested{}});
  EXPECT_EQ(window().presents, presents + 1);
  EXPECT_EQ(window().redraw_requests, requests + 1);
}

TEST_F(AppTest, RunClosuresGetTheAppAndMidiNotesWithoutAPadDoNothing) {
  resume();
  bool ran = false;
  // Comparing addresses shows that the closure gets the running app itself and not a copy. The
  // captured local is fine here because the closure runs before event() returns.
  event(AppEvent{AppEvent::Run{[&](App &running) { ran = &running == &a(); }}});
  EXPECT_TRUE(ran);
  model().dirty = false;
  // A pad of -1 means that no pad belongs to the note, so it neither marks the model dirty nor
  // plays a chord.
  event(AppEvent{AppEvent::MidiNote{61, 100, -1}});
  EXPECT_FALSE(model().dirty);
  EXPECT_FALSE(model().last_chord.has_value());
}

TEST_F(AppTest, EscapeHidesAndModifierChangesHoldTheNinths) {
  resume();
  tray_click();
  window_event(WindowEvent{WindowEvent::ModifiersChanged{kModShift}});
  EXPECT_EQ(a().modifiers, kModShift);
  EXPECT_TRUE(model().ninth_shift);
  window_event(WindowEvent{WindowEvent::Key{KeyEvent{PhysicalKey::Escape, std::nullopt, true, false}}});
  EXPECT_FALSE(window().visible);
  EXPECT_FALSE(model().ninth_shift) << "hiding lets go of every option source";
}

// A press of a key that already counts as held is ignored as a repeat. If a focus loss or a hide
// left the key marked as held, its next real press would be silent.
TEST_F(AppTest, KeysHeldWhenTheWindowLosesTheFocusOrHidesAreForgotten) {
  resume();
  tray_click();
  const WindowEvent one{WindowEvent::Key{KeyEvent{PhysicalKey::Digit1, "1", true, false, 10}}};
  // The counter goes up by one for each chord played here, so its difference tells how many
  // presses got through.
  const auto played = [&] { return model().note_id_counter; };
  window_event(one);
  const int32_t chords = played();
  // Released in whatever window has the focus by then; pinned, the window
  // stays.
  model().pinned = true;
  window_event(WindowEvent{WindowEvent::FocusLost{}});
  ASSERT_TRUE(window().visible);
  window_event(WindowEvent{WindowEvent::FocusGained{}});
  // The same press is sent again with no release in between; it can sound only if the focus loss
  // cleared the held keys.
  window_event(one);
  EXPECT_EQ(played(), chords + 1) << "a new press after a focus loss";

  window_event(WindowEvent{WindowEvent::Key{KeyEvent{PhysicalKey::Escape, std::nullopt, true, false, 9}}});
  ASSERT_FALSE(window().visible);
  tray_click();
  window_event(one);
  EXPECT_EQ(played(), chords + 2) << "a new press after a hide";
  // The counter-check: with nothing to clear the held keys, a repeated press adds no chord.
  window_event(one);
  EXPECT_EQ(played(), chords + 2) << "and then held";
}

TEST_F(AppTest, CursorPositionsBecomeFacePixels) {
  window_event(WindowEvent{WindowEvent::CursorMoved{100, 50}});
  EXPECT_EQ(a().pointer, (Point{50, 25})) << "scale factor 2 without a window";
  resume();
  // The position is divided by both scales together: 1.25 x 0.8 = 1, so 100, 50 comes through
  // unchanged.
  window().f = 1.25;
  a().ui_scale = 0.8;
  window_event(WindowEvent{WindowEvent::CursorMoved{100, 50}});
  EXPECT_EQ(a().pointer, (Point{100, 50}));
}

TEST_F(AppTest, PointerPressesPlayPadsAndFocusLossEndsThePress) {
  resume();
  event(AppEvent{AppEvent::Message{"open"}});
  window().f = 2.0;
  a().ui_scale = 0.5;  // one face pixel is one physical pixel
  // The redraw fills the list of hit regions that the search for pad 0 goes through.
  redraw(a());
  const auto pad = std::ranges::find_if(a().draw_state.regions,
                                        [](const HitRegion &r) { return r.target == HitTarget::pad(0); });
  ASSERT_NE(pad, a().draw_state.regions.end());
  const Point centre{(pad->rect.x0 + pad->rect.x1) / 2, (pad->rect.y0 + pad->rect.y1) / 2};
  window_event(WindowEvent{WindowEvent::CursorMoved{centre.x, centre.y}});
  EXPECT_EQ(a().pointer, centre);
  window_event(WindowEvent{WindowEvent::MouseButton{PointerButton::Left, true}});
  EXPECT_TRUE(model().held_pads.contains(0));
  window_event(WindowEvent{WindowEvent::MouseButton{PointerButton::Left, false}});
  EXPECT_FALSE(model().held_pads.contains(0));

  // Pinned, so that the window stays and the press is seen to end through the focus loss itself,
  // not through a hide. The pointer still rests on pad 0.
  model().pinned = true;
  window_event(WindowEvent{WindowEvent::MouseButton{PointerButton::Left, true}});
  EXPECT_TRUE(a().pointer_state.press.has_value());
  window_event(WindowEvent{WindowEvent::FocusLost{}});
  EXPECT_TRUE(window().visible);
  EXPECT_FALSE(a().pointer_state.press.has_value()) << "the release may never come";
  EXPECT_TRUE(model().held_pads.empty());

  // An empty part of a pinned window moves it.
  window_event(WindowEvent{WindowEvent::CursorMoved{0.5, 0.5}});
  window_event(WindowEvent{WindowEvent::MouseButton{PointerButton::Left, true}});
  EXPECT_EQ(window().moves, 1);
}

TEST_F(AppTest, QuitFromTheMenuAsksTheLoopToExit) {
  resume();
  event(AppEvent{AppEvent::MenuItem{"quit"}});
  EXPECT_EQ(shell.exits, 1);
  // An unknown id is ignored, so the exit count stays at 1.
  event(AppEvent{AppEvent::MenuItem{"no such item"}});
  EXPECT_EQ(shell.exits, 1);
}

}  // namespace
