// The face as screen readers see it: a root window node and one node per
// labelled hit region of the last frame, with roles, names, bounds, values
// and on/off states taken from the model. A text signature of everything a
// tree would publish tells, frame by frame, whether a new tree is needed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "display/draw.h"
#include "music/model.h"

enum class A11yRole : uint8_t { Window, Label, Button, Slider };

enum class A11yAction : uint8_t { Click, Focus, Increment, Decrement };

struct A11yLabel {
  A11yRole role = A11yRole::Button;
  std::string name;  // UTF-8

  bool operator==(const A11yLabel &) const = default;
};

// The role and name of a region's node; none for the targets that publish
// no node (the picker's panel and the resize edge).
std::optional<A11yLabel> accessible_label(const HitTarget &target, const Model &model);

inline constexpr uint64_t kA11yRootId = 1;

// Fixed per target; none for the picker's panel and the edge.
std::optional<uint64_t> a11y_node_id(const HitTarget &target);
// The inverse; none for an id that names no target (the root among them).
std::optional<HitTarget> a11y_node_target(uint64_t id);

struct A11yRange {
  double value = 0.0;
  double minimum = 0.0;
  double maximum = 0.0;
  double step = 0.0;

  bool operator==(const A11yRange &) const = default;
};

struct A11yNode {
  uint64_t id = 0;
  A11yRole role = A11yRole::Button;
  std::string name;
  Rect bounds;  // logical pixels; the root's is empty
  std::optional<A11yRange> range;  // the sliders
  std::optional<bool> toggled;     // the buttons that stay on or off
  std::vector<A11yAction> actions;
  std::vector<uint64_t> children;  // the root's, in region order
  double scale = 1.0;              // the root's: logical to physical window pixels

  bool operator==(const A11yNode &) const = default;
};

struct A11yTree {
  std::vector<A11yNode> nodes;  // the root first
  uint64_t root = kA11yRootId;
  uint64_t focus = kA11yRootId;

  bool operator==(const A11yTree &) const = default;
};

// One node per labelled region, the first region of each id winning; the
// focus is the remembered node while it is in the tree, else the root.
A11yTree build_a11y_tree(const std::vector<HitRegion> &regions, const Model &model, double scale,
                         std::optional<uint64_t> focus);

// Every field that build_a11y_tree would publish for these inputs, as text:
// equal signatures give equal trees.
std::string a11y_signature(const std::vector<HitRegion> &regions, const Model &model, double scale,
                           std::optional<uint64_t> focus);
