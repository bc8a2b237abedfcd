// Qt's keyboard and pointer events as the App's window events.
#pragma once

#include <Qt>
#include <cstdint>
#include <optional>

#include "shell/window_event.h"

class QKeyEvent;
class QMouseEvent;

// The App's modifier bits (keys.h) of Qt's held modifiers.
uint32_t modifier_bits(Qt::KeyboardModifiers modifiers);

// None for the release X sends before every repeated press.
std::optional<WindowEvent> translate_key(const QKeyEvent &e);

// Positions in physical pixels, as the App's handlers take them.
WindowEvent cursor_moved(const QMouseEvent &mouse, qreal pixel_ratio);

WindowEvent mouse_button(const QMouseEvent &mouse);
