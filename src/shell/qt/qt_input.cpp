#include "shell/qt/qt_input.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <xkbcommon/xkbcommon.h>

#include <string>
#include <utility>

#include "shell/keys.h"
#include "shell/window_event.h"

namespace {

// The character a key produces, from its keysym (with the layout's level for
// the held modifiers, but not the control transformation): control and dead
// keys produce none.
std::optional<std::string> key_text(uint32_t keysym) {
  char buffer[16];
  const int written = xkb_keysym_to_utf8(keysym, buffer, sizeof buffer);
  if (written <= 1) return std::nullopt;
  const auto first = static_cast<unsigned char>(buffer[0]);
  if (written == 2 && (first < 0x20 || first == 0x7F)) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(written - 1));
}

PointerButton pointer_button(Qt::MouseButton button) {
  if (button == Qt::LeftButton) return PointerButton::Left;
  if (button == Qt::RightButton) return PointerButton::Right;
  return PointerButton::Other;
}

}  // namespace

uint32_t modifier_bits(Qt::KeyboardModifiers modifiers) {
  uint32_t bits = 0;
  if (modifiers & Qt::ShiftModifier) bits |= kModShift;
  if (modifiers & Qt::ControlModifier) bits |= kModControl;
  if (modifiers & Qt::AltModifier) bits |= kModAlt;
  if (modifiers & Qt::MetaModifier) bits |= kModLogo;
  return bits;
}

std::optional<WindowEvent> translate_key(const QKeyEvent &e) {
  // X sends a release before every repeated press; the key stays held.
  if (e.type() == QEvent::KeyRelease && e.isAutoRepeat()) return std::nullopt;
  KeyEvent key;
  key.key = physical_key_from_x_keycode(e.nativeScanCode());
  key.text = key_text(e.nativeVirtualKey());
  key.pressed = e.type() == QEvent::KeyPress;
  key.repeat = e.isAutoRepeat();
  key.code = e.nativeScanCode();
  return WindowEvent{WindowEvent::Key{std::move(key)}};
}

WindowEvent cursor_moved(const QMouseEvent &mouse, qreal pixel_ratio) {
  const QPointF p = mouse.position() * pixel_ratio;
  return WindowEvent{WindowEvent::CursorMoved{p.x(), p.y()}};
}

WindowEvent mouse_button(const QMouseEvent &mouse) {
  return WindowEvent{WindowEvent::MouseButton{pointer_button(mouse.button()), mouse.type() != QEvent::MouseButtonRelease}};
}
