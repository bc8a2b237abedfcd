/*
 * Turns a frame's hit regions and the model into nodes for screen readers, and into a text to
 * compare between frames. build_a11y_tree and a11y_signature both walk the regions in order and
 * ask the same helpers for label, range and on/off state, so a newly published value has to reach
 * both or a change in it goes unnoticed. Ids and targets map to one another through two switches
 * that must be edited together.
 */
#include "display/a11y_tree.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cmath>
#include <set>

#include "base/version.h"
#include "display/face.h"
#include "music/chords.h"
#include "saturate.hpp"

namespace {

// Pads count up from 100 and picker keys from 300, clear of the fixed ids 2 to 14, 20 and 21: pad
// 6 becomes 106.
constexpr uint64_t kPadIds = 100;
constexpr uint64_t kPickerKeyIds = 300;

// Without a precision, to_chars gives the shortest text that reads back as the same double, so
// different finite values get different texts. The longest has 24 characters, so the buffer
// suffices.
std::string number(double v) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
  return std::string(buffer, end);
}

const char *role_text(A11yRole role) {
  switch (role) {
    case A11yRole::Window: return "Window";
    case A11yRole::Label: return "Label";
    case A11yRole::Button: return "Button";
    case A11yRole::Slider: return "Slider";
  }
  return "?";
}

std::optional<A11yRange> range_of(const HitTarget &target, const Model &model) {
  switch (target.kind) {
    // The model stores the knob around 0, the published range starts at 1: -5 becomes 1 and 0
    // becomes 6.
    case HitKind::Knob: return A11yRange{static_cast<double>(model.saved.knob + 6), 1.0, 11.0, 1.0};
    // A fraction becomes a whole percentage: 0.354 is published as 35. Moves that round to the
    // same percentage leave the node and the signature as they were.
    case HitKind::Volume: return A11yRange{static_cast<double>(sat::round(model.saved.volume * 100.0)), 0.0, 100.0, 10.0};
    default: return std::nullopt;
  }
}

std::optional<bool> toggled_of(const HitTarget &target, const Model &model) {
  switch (target.kind) {
    case HitKind::Bpm: return model.metronome;
    case HitKind::Pin: return model.pinned;
    // Both mode buttons read one flag. In a minor key the Minor button compares true with true and
    // is on, while Major compares false with true and is off.
    case HitKind::PickerMode: return (target.value != 0) == model.saved.minor;
    case HitKind::PickerKey: return static_cast<int64_t>(target.value) == model.saved.tonic;
    default: return std::nullopt;
  }
}

std::vector<A11yAction> actions_of(const HitTarget &target, A11yRole role) {
  if (role == A11yRole::Label) return {};
  // The tempo control has the role of a button but can also be stepped up and down, so it is
  // picked by kind.
  if (role == A11yRole::Slider || target.kind == HitKind::Bpm) {
    return {A11yAction::Click, A11yAction::Focus, A11yAction::Increment, A11yAction::Decrement};
  }
  return {A11yAction::Click, A11yAction::Focus};
}

// The region nodes in region order, each id once.
std::vector<A11yNode> region_nodes(const std::vector<HitRegion> &regions, const Model &model) {
  std::vector<A11yNode> nodes;
  std::set<uint64_t> made;
  for (const HitRegion &region : regions) {
    std::optional<A11yLabel> label = accessible_label(region.target, model);
    const std::optional<uint64_t> id = a11y_node_id(region.target);
    // The insert has to come last: a region without an id must not reach it, since *id would then
    // read an empty optional.
    if (!label || !id || !made.insert(*id).second) continue;
    // The initialisers run in the order written, and moving the name out leaves label->role intact
    // for the actions further down.
    nodes.push_back(A11yNode{
        .id = *id,
        .role = label->role,
        .name = std::move(label->name),
        .bounds = region.rect,
        .range = range_of(region.target, model),
        .toggled = toggled_of(region.target, model),
        .actions = actions_of(region.target, label->role),
        .children = {},
        .scale = 1.0,
    });
  }
  return nodes;
}

std::string focus_text(std::optional<uint64_t> focus) {
  return focus ? "Some(" + std::to_string(*focus) + ")" : "None";
}

}  // namespace

std::optional<A11yLabel> accessible_label(const HitTarget &target, const Model &model) {
  const auto button = [](std::string name) { return A11yLabel{A11yRole::Button, std::move(name)}; };
  switch (target.kind) {
    case HitKind::Screen:
      return A11yLabel{A11yRole::Label, "Screen, " + (model.last_chord ? model.last_chord->name : key_text(model))};
    case HitKind::Pad: {
      // The name comes from the current key state, so a pad can be renamed when the key changes.
      // Its number counts from 1.
      const std::string chord = chord_name(key_state(model), target.value).name;
      return button(chord + ", key " + std::to_string(target.value + 1));
    }
    case HitKind::Tab: return button("Sevenths, hold Tab");
    case HitKind::Knob: return A11yLabel{A11yRole::Slider, "Inversion"};
    case HitKind::Record:
      switch (model.record_state) {
        case RecordState::CountIn: return button("Cancel");
        case RecordState::Recording: return button("Stop");
        default: return button("Record");
      }
    case HitKind::Play: return button(model.playing ? "Stop playing" : "Play the take");
    case HitKind::Audio: return button("Save audio");
    case HitKind::Midi: return button("Save MIDI");
    case HitKind::Video: return button("Save video");
    case HitKind::DropTake: return button("Drop the take");
    case HitKind::Key: return button("Key, " + key_text(model));
    case HitKind::Bpm:
      return button("Metronome, " + std::to_string(model.saved.bpm) + " BPM, " + (model.metronome ? "on" : "off"));
    case HitKind::Volume: return A11yLabel{A11yRole::Slider, "Volume"};
    case HitKind::Pin: return button(model.pinned ? "Unpin" : "Pin");
    case HitKind::PickerMode: return button(target.value != 0 ? "Minor" : "Major");
    case HitKind::PickerKey:
      if (target.value >= kKeyNames.size()) return std::nullopt;
      return button(std::string(kKeyNames[target.value]));
    case HitKind::Picker:
    case HitKind::Edge: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<uint64_t> a11y_node_id(const HitTarget &target) {
  switch (target.kind) {
    case HitKind::Screen: return 2;
    case HitKind::Pad: return target.value <= 6 ? std::optional<uint64_t>(kPadIds + target.value) : std::nullopt;
    case HitKind::Tab: return 3;
    case HitKind::Knob: return 4;
    case HitKind::Record: return 5;
    case HitKind::Play: return 6;
    case HitKind::Audio: return 7;
    case HitKind::Midi: return 8;
    case HitKind::Video: return 9;
    case HitKind::DropTake: return 10;
    case HitKind::Key: return 11;
    case HitKind::Bpm: return 12;
    case HitKind::Volume: return 13;
    case HitKind::Pin: return 14;
    case HitKind::PickerMode: return target.value != 0 ? 21 : 20;
    case HitKind::PickerKey:
      return target.value <= 11 ? std::optional<uint64_t>(kPickerKeyIds + target.value) : std::nullopt;
    case HitKind::Picker:
    case HitKind::Edge: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<HitTarget> a11y_node_target(uint64_t id) {
  switch (id) {
    case 2: return HitTarget{HitKind::Screen};
    case 3: return HitTarget{HitKind::Tab};
    case 4: return HitTarget{HitKind::Knob};
    case 5: return HitTarget{HitKind::Record};
    case 6: return HitTarget{HitKind::Play};
    case 7: return HitTarget{HitKind::Audio};
    case 8: return HitTarget{HitKind::Midi};
    case 9: return HitTarget{HitKind::Video};
    case 10: return HitTarget{HitKind::DropTake};
    case 11: return HitTarget{HitKind::Key};
    case 12: return HitTarget{HitKind::Bpm};
    case 13: return HitTarget{HitKind::Volume};
    case 14: return HitTarget{HitKind::Pin};
    case 20: return HitTarget::picker_mode(false);
    case 21: return HitTarget::picker_mode(true);
    default: break;
  }
  // The pad ids run to 107, past the sevenths pad: a pad the face never
  // draws, so it finds no region.
  if (id >= kPadIds && id <= kPadIds + 7) return HitTarget::pad(id - kPadIds);
  // The bounds are tested before the subtraction, so the unsigned difference can't wrap and fits
  // 32 bits: 305 gives key 5.
  if (id >= kPickerKeyIds && id <= kPickerKeyIds + 11) return HitTarget::picker_key(static_cast<uint32_t>(id - kPickerKeyIds));
  return std::nullopt;
}

A11yTree build_a11y_tree(const std::vector<HitRegion> &regions, const Model &model, double scale,
                         std::optional<uint64_t> focus) {
  std::vector<A11yNode> children = region_nodes(regions, model);
  A11yTree tree;
  A11yNode root;
  root.id = kA11yRootId;
  root.role = A11yRole::Window;
  root.name = kProductName;
  root.scale = scale;
  for (const A11yNode &node : children) root.children.push_back(node.id);
  // The root's child list has to be filled by now. A focus whose region has gone isn't found, and
  // tree.focus stays at its default, the root.
  if (focus && std::ranges::find(root.children, *focus) != root.children.end()) tree.focus = *focus;
  tree.nodes.push_back(std::move(root));
  // Runs after the ids were copied into the root, in the same order, so nodes[i + 1] is the node
  // that the root's children[i] names.
  std::ranges::move(children, std::back_inserter(tree.nodes));
  return tree;
}

std::string a11y_signature(const std::vector<HitRegion> &regions, const Model &model, double scale,
                           std::optional<uint64_t> focus) {
  // The focus goes in as passed, even when no node has that id. The text can thus change while the
  // tree stays the same, which costs a spare rebuild but misses none.
  std::string text = number(scale) + "|" + focus_text(focus) + "|";
  for (const HitRegion &region : regions) {
    // One entry, for a volume of 0.354 in a rect from 0,0 to 10,20, reads
    // Volume[0,0,10,20]Slider"Volume"=35[0,100,10] and ends with a semicolon.
    text += debug_text(region.target);
    text += '[' + number(region.rect.x0) + ',' + number(region.rect.y0) + ',' + number(region.rect.x1) + ',' +
            number(region.rect.y1) + ']';
    const std::optional<A11yLabel> label = accessible_label(region.target, model);
    if (!label) {
      text += "none;";
      continue;
    }
    text += role_text(label->role);
    text += '"' + label->name + '"';
    // The values and states too: a change of one alone is news to a reader.
    if (const std::optional<A11yRange> r = range_of(region.target, model)) {
      text += '=' + number(r->value) + '[' + number(r->minimum) + ',' + number(r->maximum) + ',' + number(r->step) + ']';
    }
    if (const std::optional<bool> on = toggled_of(region.target, model)) text += *on ? "+on" : "+off";
    text += ';';
  }
  return text;
}
