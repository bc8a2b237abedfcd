// The seam the App publishes its accessibility trees through; the program's
// is Qt's (shell/qt/qt_a11y_bridge.h).
#pragma once

#include <functional>

#include "display/a11y_tree.h"

class A11yAdapter {
 public:
  virtual ~A11yAdapter() = default;
  // Calls build and publishes its tree when a reader listens; otherwise
  // calls nothing.
  virtual void update_if_active(const std::function<A11yTree()> &build) = 0;
};
