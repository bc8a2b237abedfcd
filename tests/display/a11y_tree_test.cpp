/*
 * Checks how the clickable regions of a drawn face become the tree that a screen reader sees. A
 * test changes the model, the fixture draws a frame to refresh the regions in its DrawState, and
 * build_a11y_tree turns these into a root with one node per region that has an id. a11y_signature
 * takes the same inputs and must differ whenever the published tree does. Some tests pass
 * hand-made regions instead, to isolate one node from the layout.
 */
#include "display/a11y_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "display/face.h"
#include "music/model.h"
#include "music/record_state.h"
#include "sound/audio_shared.h"
#include "support/model_support.h"
#include "support/test_support.h"

namespace {

// The text context is costly to build; one serves every test.
TextContext &text() {
  static TextContext ctx = build_font_collection();
  return ctx;
}

// Holds a model with real audio state and draws it on demand. Member order matters: model is
// initialised from audio and dir, so both must be declared before it.
class A11yTest : public testing::Test {
 protected:
  // Fixes the key at C major and the knob at its middle, since the expected names, toggles and
  // ranges below are worked out from these.
  A11yTest() {
    model.saved.tonic = 0;
    model.saved.minor = false;
    model.saved.knob = 0;
  }

  // The regions of a frame of the face as the model stands.
  const std::vector<HitRegion> &regions() {
    // The drawing itself is thrown away; what counts is that draw_frame fills state.regions on the
    // way. The result refers to that member, so the next call changes it under anyone who kept the
    // reference.
    DrawList list;
    draw_frame(model, state, text(), 100000.0, list);
    return state.regions;
  }
  // Draws again on each call, so a tree shows the model as it is now, while one built earlier
  // stays as it was and can serve for comparison.
  A11yTree tree(std::optional<uint64_t> focus = std::nullopt) { return build_a11y_tree(regions(), model, 1.0, focus); }
  std::string signature() { return a11y_signature(regions(), model, 1.0, std::nullopt); }

  // The pointer leads into t and is null for an id that is absent. Keep the tree in a variable
  // while using it, since a node found in a temporary tree would dangle.
  static const A11yNode *find(const A11yTree &t, uint64_t id) {
    const auto it = std::ranges::find(t.nodes, id, &A11yNode::id);
    return it == t.nodes.end() ? nullptr : &*it;
  }
  // Both ends are included, so 300 to 311 asks for twelve nodes.
  static bool has_ids(const A11yTree &t, uint64_t first, uint64_t last) {
    for (uint64_t id = first; id <= last; ++id) {
      if (find(t, id) == nullptr) return false;
    }
    return true;
  }

  test_support::TempDir dir;
  ManualClock clock{100000.0};
  AudioSetup audio = create_audio();
  Model model{audio.handle, dir.path()};
  DrawState state;
};

// Ids are grouped: single controls have low numbers, the picker modes are 20 and 21, pads start at
// 100 and picker keys at 300. Pad 6 is therefore 106 and key 11 is 311. A reader's action comes
// back as an id, so the way back must give the same target.
TEST(A11yIds, NodeIdsAndTargetsAreEachOthersInverse) {
  std::vector<HitTarget> targets;
  for (auto kind : {HitKind::Screen, HitKind::Tab, HitKind::Knob, HitKind::Record, HitKind::Play, HitKind::Audio,
                    HitKind::Midi, HitKind::Video, HitKind::DropTake, HitKind::Key, HitKind::Bpm, HitKind::Volume,
                    HitKind::Pin}) {
    targets.push_back({kind});
  }
  for (uint64_t i = 0; i < 7; ++i) targets.push_back(HitTarget::pad(i));
  targets.push_back(HitTarget::picker_mode(false));
  targets.push_back(HitTarget::picker_mode(true));
  for (uint32_t pc = 0; pc < 12; ++pc) targets.push_back(HitTarget::picker_key(pc));
  for (const HitTarget &t : targets) {
    const std::optional<uint64_t> id = a11y_node_id(t);
    ASSERT_TRUE(id) << debug_text(t);
    EXPECT_EQ(a11y_node_target(*id), t) << debug_text(t);
  }
  EXPECT_EQ(a11y_node_id(HitTarget{HitKind::Knob}), 4u);
  EXPECT_EQ(a11y_node_id(HitTarget::pad(6)), 106u);
  EXPECT_EQ(a11y_node_id(HitTarget::picker_mode(true)), 21u);
  EXPECT_EQ(a11y_node_id(HitTarget::picker_key(11)), 311u);
  EXPECT_EQ(a11y_node_target(107), HitTarget::pad(7));
  // The picker's panel and the window edge are regions for the pointer with nothing to announce,
  // so they have no id.
  EXPECT_FALSE(a11y_node_id(HitTarget{HitKind::Picker}));
  EXPECT_FALSE(a11y_node_id(HitTarget{HitKind::Edge}));
  // Mostly the numbers just outside a group, such as 19 and 22 around the modes, 99 and 108 around
  // the pads, 299 and 312 around the picker keys.
  for (uint64_t id : {0u, 1u, 15u, 16u, 19u, 22u, 99u, 108u, 299u, 312u}) {
    EXPECT_FALSE(a11y_node_target(id)) << id;
  }
}

TEST_F(A11yTest, NamesAndRolesFollowTheModel) {
  const auto button = [](const char *name) { return A11yLabel{A11yRole::Button, name}; };
  // Each row changes a fresh model and asks for the label of one target; nullopt means that the
  // target has none. Tonics count semitones up from C, so 3 is E flat and 10 is B flat.
  const struct {
    const char *what;
    std::function<void(Model &)> set;
    HitTarget target;
    std::optional<A11yLabel> label;
  } cases[] = {
      {"screen without a chord", [](Model &) {}, {HitKind::Screen}, A11yLabel{A11yRole::Label, "Screen, C major"}},
      {"screen with a chord", [](Model &m) { m.last_chord = ChordLabel{{}, "Dm7", 0}; }, {HitKind::Screen},
       A11yLabel{A11yRole::Label, "Screen, Dm7"}},
      {"pad", [](Model &) {}, HitTarget::pad(1), button("Dm, key 2")},
      {"sevenths pad", [](Model &) {}, {HitKind::Tab}, button("Sevenths, hold Tab")},
      {"knob", [](Model &) {}, {HitKind::Knob}, A11yLabel{A11yRole::Slider, "Inversion"}},
      {"record idle", [](Model &) {}, {HitKind::Record}, button("Record")},
      {"record counting in", [](Model &m) { m.record_state = RecordState::CountIn; }, {HitKind::Record},
       button("Cancel")},
      {"record recording", [](Model &m) { m.record_state = RecordState::Recording; }, {HitKind::Record},
       button("Stop")},
      {"play", [](Model &) {}, {HitKind::Play}, button("Play the take")},
      {"play while playing", [](Model &m) { m.playing = true; }, {HitKind::Play}, button("Stop playing")},
      {"key", [](Model &m) { m.saved.tonic = 3; }, {HitKind::Key}, button("Key, E\u266D major")},
      {"metronome", [](Model &m) { m.metronome = true; }, {HitKind::Bpm}, button("Metronome, 120 BPM, on")},
      {"pin", [](Model &) {}, {HitKind::Pin}, button("Pin")},
      {"unpin", [](Model &m) { m.pinned = true; }, {HitKind::Pin}, button("Unpin")},
      {"minor", [](Model &) {}, HitTarget::picker_mode(true), button("Minor")},
      {"picker key", [](Model &) {}, HitTarget::picker_key(10), button("B\u266D")},
      {"picker panel", [](Model &) {}, {HitKind::Picker}, std::nullopt},
      {"edge", [](Model &) {}, {HitKind::Edge}, std::nullopt},
  };
  for (const auto &c : cases) {
    // A new model per row keeps one row's recording state or chord out of the next; the saved
    // settings are copied to keep C major.
    Model m{audio.handle, dir.path()};
    m.saved = model.saved;
    c.set(m);
    EXPECT_EQ(accessible_label(c.target, m), c.label) << c.what;
  }
}

// The fourteen are two modes and twelve keys. In C major the toggles must be on for 20 (major) and
// 300 (C) and off for their neighbours.
TEST_F(A11yTest, OpeningThePickerAddsItsFourteenButtonsAndChangesTheSignature) {
  const A11yTree closed = tree();
  const std::string closed_signature = signature();
  EXPECT_EQ(find(closed, 20), nullptr);
  EXPECT_FALSE(has_ids(closed, 300, 300));
  model.picker_open = true;
  const A11yTree open = tree();
  EXPECT_EQ(open.nodes.size(), closed.nodes.size() + 14);
  EXPECT_TRUE(has_ids(open, 20, 21) && has_ids(open, 300, 311));
  EXPECT_EQ(find(open, 21)->toggled, false);
  EXPECT_EQ(find(open, 20)->toggled, true);
  EXPECT_EQ(find(open, 300)->toggled, true) << "the tonic C";
  EXPECT_EQ(find(open, 301)->toggled, false);
  EXPECT_NE(signature(), closed_signature);
}

TEST_F(A11yTest, TheRootHoldsEveryRegionNodeInOrder) {
  const A11yTree t = tree();
  ASSERT_FALSE(t.nodes.empty());
  const A11yNode &root = t.nodes.front();
  EXPECT_EQ(t.root, kA11yRootId);
  EXPECT_EQ(root.id, kA11yRootId);
  EXPECT_EQ(root.role, A11yRole::Window);
  EXPECT_EQ(root.name, "Quaverly");
  std::vector<uint64_t> ids;
  // Starts at 1 to pass over the root, which comes first in the list.
  for (size_t i = 1; i < t.nodes.size(); ++i) ids.push_back(t.nodes[i].id);
  EXPECT_EQ(root.children, ids);
  // The order is that of the regions, not of the numbers: 14 comes before 13, and the pads stand
  // between 2 and 3.
  EXPECT_EQ(ids, (std::vector<uint64_t>{2, 100, 101, 102, 103, 104, 105, 106, 3, 4, 5, 11, 12, 14, 13}));
  EXPECT_EQ(find(t, 4)->bounds, (Rect{220, 536, 316, 632}));
  // Actions by role: the screen none, buttons click and focus, the sliders
  // and the metronome also the steps.
  const std::vector<A11yAction> steps{A11yAction::Click, A11yAction::Focus, A11yAction::Increment,
                                      A11yAction::Decrement};
  EXPECT_TRUE(find(t, 2)->actions.empty());
  EXPECT_EQ(find(t, 100)->actions, (std::vector<A11yAction>{A11yAction::Click, A11yAction::Focus}));
  for (uint64_t id : {4u, 12u, 13u}) EXPECT_EQ(find(t, id)->actions, steps) << id;
}

TEST_F(A11yTest, RecordingNamesTheRecordButtonStopAndHidesTheKey) {
  model.record_state = RecordState::Recording;
  const A11yTree t = tree();
  ASSERT_NE(find(t, 5), nullptr);
  EXPECT_EQ(find(t, 5)->name, "Stop");
  EXPECT_EQ(find(t, 11), nullptr);
}

TEST_F(A11yTest, AFinishedTakeSwapsTempoVolumeAndPinForPlaySaveAndDrop) {
  EXPECT_TRUE(has_ids(tree(), 12, 14));
  // The take gets an event along with the state, so that the model is that of a run which recorded
  // something.
  model.take = {model_support::take_event(0.0)};
  model.record_state = RecordState::TakePresent;
  const A11yTree t = tree();
  for (uint64_t id : {12u, 13u, 14u}) EXPECT_EQ(find(t, id), nullptr) << id;
  EXPECT_TRUE(has_ids(t, 6, 10));
}

// The knob's -5 to 5 is published as 1 to 11 by adding 6, so -3 reads 3 and 2 reads 8. The volume
// is a rounded percentage: 0.055 is 5.5 and reads 6. The knob moves in steps of 1 and the volume
// in steps of 10.
TEST_F(A11yTest, SliderValuesAndRanges) {
  const struct {
    int32_t knob;
    double volume;
    double knob_value;
    double volume_value;
  } cases[] = {{0, 0.83, 6, 83}, {-5, 0.0, 1, 0}, {5, 1.0, 11, 100}, {-3, 0.8, 3, 80}, {2, 0.055, 8, 6}};
  for (const auto &c : cases) {
    model.saved.knob = c.knob;
    model.saved.volume = c.volume;
    const A11yTree t = tree();
    EXPECT_EQ(find(t, 4)->range, (A11yRange{c.knob_value, 1, 11, 1})) << c.knob;
    EXPECT_EQ(find(t, 13)->range, (A11yRange{c.volume_value, 0, 100, 10})) << c.volume;
  }
}

// The focus is kept by id between trees, and its node may have gone in the meantime. Id 21 exists
// only with the picker open, so the same request gives the root first and 21 after the picker
// opens.
TEST_F(A11yTest, ARememberedFocusOnANodeThatIsGoneFallsBackToTheRoot) {
  EXPECT_EQ(tree(4).focus, 4u);
  EXPECT_EQ(tree(std::nullopt).focus, kA11yRootId);
  EXPECT_EQ(tree(21).focus, kA11yRootId) << "the picker is closed";
  EXPECT_EQ(tree(999).focus, kA11yRootId);
  model.picker_open = true;
  EXPECT_EQ(tree(21).focus, 21u);
}

TEST_F(A11yTest, TheFirstRegionOfAnIdWins) {
  const std::vector<HitRegion> twice{{{0, 0, 10, 10}, {HitKind::Knob}},
                                     {{50, 50, 60, 60}, {HitKind::Knob}},
                                     {{0, 0, 5, 5}, {HitKind::Picker}}};
  // Three regions yield the root and one node: the second knob repeats an id and the picker panel
  // has none. The scale of 2 is handed on at the root, while the bounds keep their unscaled
  // numbers.
  const A11yTree t = build_a11y_tree(twice, model, 2.0, std::nullopt);
  ASSERT_EQ(t.nodes.size(), 2u);
  EXPECT_EQ(t.nodes[1].bounds, (Rect{0, 0, 10, 10}));
  EXPECT_EQ(t.nodes[0].children, (std::vector<uint64_t>{4}));
  EXPECT_EQ(t.nodes[0].scale, 2.0);
}

// A value or state changing alone, with every name and place as it was, is
// news to a reader all the same.
TEST_F(A11yTest, TheSignatureCoversValuesAndStatesAsWellAsNamesAndPlaces) {
  // Each change must differ from the value the model starts with, or before and after would agree
  // and the row would fail.
  const struct {
    const char *what;
    HitTarget target;
    std::function<void(Model &)> change;
  } cases[] = {
      {"volume", {HitKind::Volume}, [](Model &m) { m.saved.volume = 0.83; }},
      {"knob", {HitKind::Knob}, [](Model &m) { m.saved.knob = 1; }},
      {"mode", HitTarget::picker_mode(true), [](Model &m) { m.saved.minor = true; }},
      {"tonic", HitTarget::picker_key(4), [](Model &m) { m.saved.tonic = 4; }},
  };
  for (const auto &c : cases) {
    Model m{audio.handle, dir.path()};
    m.saved = model.saved;
    // One region alone, because a new tonic or mode also renames the key button and the screen,
    // and those names would change the signature by themselves.
    const std::vector<HitRegion> one{{{10, 10, 40, 38}, c.target}};
    const std::string before = a11y_signature(one, m, 1.0, std::nullopt);
    const A11yTree tree_before = build_a11y_tree(one, m, 1.0, std::nullopt);
    c.change(m);
    // nodes[1] is the region's node, after the root. Its name must stay the same, or the checks
    // below would prove nothing about values and states.
    ASSERT_EQ(accessible_label(c.target, m)->name, tree_before.nodes[1].name) << c.what << ": only the value moves";
    EXPECT_NE(build_a11y_tree(one, m, 1.0, std::nullopt), tree_before) << c.what;
    EXPECT_NE(a11y_signature(one, m, 1.0, std::nullopt), before) << c.what;
  }
  // And the rest of what a tree publishes.
  const std::vector<HitRegion> knob{{{10, 10, 40, 38}, {HitKind::Knob}}};
  // A right edge moved by 0.02 must count, so the places may not be rounded to whole units in the
  // signature.
  const std::vector<HitRegion> moved{{{10, 10, 40.02, 38}, {HitKind::Knob}}};
  const std::string base = a11y_signature(knob, model, 1.0, std::nullopt);
  // Equal inputs must give equal text, otherwise a face at rest would look changed at each
  // comparison.
  EXPECT_EQ(a11y_signature(knob, model, 1.0, std::nullopt), base);
  EXPECT_NE(a11y_signature(moved, model, 1.0, std::nullopt), base);
  EXPECT_NE(a11y_signature(knob, model, 1.25, std::nullopt), base);
  EXPECT_NE(a11y_signature(knob, model, 1.0, 4), base);
}

}  // namespace
