/*
 * Drives the app's accessibility path from end to end against a fake adapter. Events go in through
 * the app's own dispatch. What comes out is read from the trees the adapter collected, the model,
 * and the settings file in a temporary directory. A tree leaves only during a redraw, and only if
 * it differs from the stored signature of the last one sent, so tests change the model, redraw and
 * then count trees. Actions travel the other way: a node id and an action become a model change, a
 * focus or a simulated click.
 */
#include "shell/app_accessibility.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "display/a11y_tree.h"
#include "display/draw.h"
#include "music/model.h"
#include "shell/app_events.h"
#include "shell/app_main_window.h"
#include "shell/app_resume.h"
#include "support/app_support.h"

using namespace app_support;

// Adds the accessibility shorthands to the shared app fixture. The adapter exists only after a
// resume, so adapter() must not be called before resume() or open().
class A11yAppTest : public AppTest {
 protected:
  // The resume has to come first, since it creates the window that the message then shows. A
  // failed assertion here ends this helper only, not the test that called it.
  void open() {
    resume();
    event(AppEvent{AppEvent::Message{"open"}});
    ASSERT_TRUE(window().visible);
  }
  FakeA11yAdapter &adapter() { return *shell.adapter; }
  void act(A11yAction action, uint64_t node) {
    event(AppEvent{AppEvent::Accessibility{AppEvent::Accessibility::Action{action, node}}});
  }
  // Searches the latest tree alone, so a node that was in an earlier tree but has since gone gives
  // null, as does an empty history.
  const A11yNode *published(uint64_t id) {
    if (adapter().published.empty()) return nullptr;
    const A11yTree &last = adapter().published.back();
    const auto it = std::ranges::find(last.nodes, id, &A11yNode::id);
    return it == last.nodes.end() ? nullptr : &*it;
  }
  // A save is recognised by the file being there, so a test that looks for a second save must
  // delete the file first.
  bool settings_saved() { return std::filesystem::exists(dir.path() / "settings.json"); }
};

TEST_F(A11yAppTest, TheAdapterComesOnceWithTheWindowBeforeItIsShown) {
  resume();
  // A second resume must reuse what the first one made: the count stays at 1 and the app still
  // holds that same adapter.
  app_resumed(a());
  EXPECT_EQ(shell.adapters_made, 1);
  EXPECT_FALSE(shell.window_shown_before_adapter);
  EXPECT_EQ(a().a11y_adapter.get(), shell.adapter);
}

TEST_F(A11yAppTest, ATreeGoesOutWhenAnythingItShowsChangedAndOnlyThen) {
  open();
  const size_t first = adapter().published.size();
  ASSERT_GE(first, 1u);
  ASSERT_NE(published(13), nullptr);
  // The slider speaks in percent while the model stores a fraction: the starting volume reads 80,
  // and 0.83 in the table below reads 83.
  EXPECT_EQ(published(13)->range->value, 80);
  redraw(a());
  EXPECT_EQ(adapter().published.size(), first) << "nothing changed";

  // Each changes a slider's value alone: no name, role or place moves.
  const struct {
    const char *what;
    std::function<void(Model &)> change;
    uint64_t node;
    double value;
  } cases[] = {
      {"volume", [](Model &m) { m.saved.volume = 0.83; }, 13, 83},
      {"knob", [](Model &m) { m.saved.knob = m.saved.knob + 1; }, 4, 4},
  };
  // The model is not reset between cases, so the count is taken afresh each time. The knob starts
  // at 3, which is why one step up has to read 4.
  for (const auto &c : cases) {
    const size_t before = adapter().published.size();
    c.change(model());
    redraw(a());
    ASSERT_EQ(adapter().published.size(), before + 1) << c.what;
    EXPECT_EQ(published(c.node)->range->value, c.value) << c.what;
  }
}

TEST_F(A11yAppTest, ATreeNoReaderTookIsSentAgainOnceOneListens) {
  resume();
  // Switched off after the resume, which makes the adapter, and before the window opens and would
  // send its first tree.
  adapter().active = false;
  event(AppEvent{AppEvent::Message{"open"}});
  EXPECT_TRUE(adapter().published.empty());
  EXPECT_TRUE(a().a11y_signature.empty()) << "not stored while nobody listens";
  adapter().active = true;
  // Nothing on the face has changed since the opening. This redraw sends a tree only because the
  // signature was left empty.
  redraw(a());
  EXPECT_EQ(adapter().published.size(), 1u);
  EXPECT_FALSE(a().a11y_signature.empty());
}

TEST_F(A11yAppTest, TheFirstTreeIsForcedAndDeactivationForgetsWhatWasSent) {
  open();
  const size_t sent = adapter().published.size();
  // A request for the initial tree skips the signature comparison; an ordinary redraw of the same
  // face would have sent nothing.
  event(AppEvent{AppEvent::Accessibility{AppEvent::Accessibility::InitialTree{}}});
  EXPECT_EQ(adapter().published.size(), sent + 1) << "the same tree, asked for";
  event(AppEvent{AppEvent::Accessibility{AppEvent::Accessibility::Deactivated{}}});
  EXPECT_TRUE(a().a11y_signature.empty());
  // The face is still the same, but with the signature cleared it counts as new, which gives the
  // second extra tree.
  redraw(a());
  EXPECT_EQ(adapter().published.size(), sent + 2);
}

// Each row sets a start value, steps one node and says whether the settings file must appear. A
// step that is cut short still counts as a change: volume 0.95 ends at exactly 1.0 and saves,
// while a knob already at 5 stays there and writes nothing.
TEST_F(A11yAppTest, StepsGoThroughTheModelsSettersAndLimits) {
  open();
  const struct {
    const char *what;
    std::function<void(Model &)> set;
    A11yAction action;
    uint64_t node;
    std::function<bool(const Model &, const Saved &before)> expect;
    bool saves;
  } cases[] = {
      {"knob up", [](Model &m) { m.saved.knob = 0; }, A11yAction::Increment, 4,
       [](const Model &m, const Saved &) { return m.saved.knob == 1; }, true},
      {"knob at +5", [](Model &m) { m.saved.knob = 5; }, A11yAction::Increment, 4,
       [](const Model &m, const Saved &) { return m.saved.knob == 5; }, false},
      {"knob at -5", [](Model &m) { m.saved.knob = -5; }, A11yAction::Decrement, 4,
       [](const Model &m, const Saved &) { return m.saved.knob == -5; }, false},
      {"tempo down", [](Model &m) { m.saved.bpm = 120; }, A11yAction::Decrement, 12,
       [](const Model &m, const Saved &) { return m.saved.bpm == 119; }, true},
      {"volume past 1", [](Model &m) { m.saved.volume = 0.95; }, A11yAction::Increment, 13,
       [](const Model &m, const Saved &) { return m.saved.volume == 1.0; }, true},
      {"volume below 0", [](Model &m) { m.saved.volume = 0.05; }, A11yAction::Decrement, 13,
       [](const Model &m, const Saved &) { return m.saved.volume == 0.0; }, true},
      {"screen", [](Model &) {}, A11yAction::Increment, 2,
       [](const Model &m, const Saved &before) { return m.saved == before; }, false},
      {"no such node", [](Model &) {}, A11yAction::Increment, 999,
       [](const Model &m, const Saved &before) { return m.saved == before; }, false},
  };
  for (const auto &c : cases) {
    // Without this, the file from an earlier row would make a row that must not save look as if it
    // had.
    std::filesystem::remove(dir.path() / "settings.json");
    c.set(model());
    // Copied after the row's own setup, so that only what the action does can show up as a
    // difference.
    const Saved before = model().saved;
    act(c.action, c.node);
    EXPECT_TRUE(c.expect(model(), before)) << c.what;
    EXPECT_EQ(settings_saved(), c.saves) << c.what;
  }
}

TEST_F(A11yAppTest, AFocusActionIsRememberedAndPublished) {
  open();
  act(A11yAction::Focus, 4);
  EXPECT_EQ(a().a11y_focus, 4u);
  redraw(a());
  EXPECT_EQ(adapter().published.back().focus, 4u);
}

TEST_F(A11yAppTest, AClickPressesAndReleasesTheTargetAtItsCentre) {
  open();
  // An odd spot to park the pointer: the click has to move it to the target, and finding it here
  // again shows that it was put back.
  a().pointer = Point{1, 2};
  act(A11yAction::Click, 100);
  EXPECT_TRUE(model().last_chord.has_value()) << "pad 1 played";
  EXPECT_TRUE(model().held_pads.empty()) << "and was let go";
  EXPECT_EQ(a().pointer, (Point{1, 2}));
  EXPECT_FALSE(a().pointer_state.press.has_value());

  // Not on screen: without a take there is no Play button.
  act(A11yAction::Click, 6);
  EXPECT_FALSE(model().playing);
}

// The open picker lies over the lowest row of pads and the knob, which are
// still in the region list beneath it: a click there reaches nothing.
TEST_F(A11yAppTest, AClickOnATargetCoveredByThePickerDoesNothing) {
  open();
  model().picker_open = true;
  // The redraw rebuilds the region list with the picker on top. Without it the clicks would be
  // tested against the old layout.
  redraw(a());
  const Saved saved = model().saved;
  for (uint64_t node : {106u, 3u, 4u}) {
    act(A11yAction::Click, node);
    EXPECT_EQ(model().saved, saved) << node;
    EXPECT_TRUE(model().picker_open) << node;
    EXPECT_FALSE(model().last_chord.has_value()) << node;
    EXPECT_FALSE(model().seventh_pad) << node;
  }
  // What lies on top still takes its click.
  act(A11yAction::Click, 304);
  EXPECT_EQ(model().saved.tonic, 4);
}
