// The bridge between the accessibility tree and the system's screen readers:
// the App's seam (a11y_adapter.h) realised over Qt's accessibility
// (AT-SPI on Linux). Requests from a reader (actions, the first tree,
// deactivation) only ever become posted Accessibility events.
#pragma once

#include <memory>

#include "shell/a11y_adapter.h"

class EventProxy;
class QAccessibleInterface;
class QWindow;

// Keeps Qt's AT-SPI bridge on whenever the desktop's accessibility bus runs,
// so that a screen reader started after the program finds it. Changes the
// environment, so it runs first in main, before any other thread starts.
void keep_qt_a11y_bridge_on();

// Bound to the window, which must outlive it. Posts InitialTree at once when
// accessibility is already active.
std::unique_ptr<A11yAdapter> make_qt_a11y_adapter(QWindow &window, const EventProxy &proxy);

// What the window's accessibleRoot() returns: the root of the adapter bound
// to it, null before there is one.
QAccessibleInterface *qt_a11y_root(const QWindow &window);
