#include "shell/qt/qt_main_window.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMargins>
#include <QMouseEvent>
#include <QSurfaceFormat>
#include <QWheelEvent>
#include <QWindow>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <utility>

#include "display/present.h"
#include "saturate.hpp"
#include "shell/app.h"
#include "shell/app_dispatch.h"
#include "shell/qt/qt_a11y_bridge.h"
#include "shell/qt/qt_input.h"
#include "shell/qt/qt_loop_driver.h"
#include "shell/qt/qt_x11.h"
#include "shell/window_event.h"
#include "shell/window_system.h"

namespace {

// The main window: frameless, per-pixel alpha, drawn only by the presenter.
class FaceWindow : public QWindow, public QAbstractNativeEventFilter {
 public:
  explicit FaceWindow(LoopDriver &driver) : driver_(driver) {
    QCoreApplication::instance()->installNativeEventFilter(this);
  }
  ~FaceWindow() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

  // Before every show.
  void showing() { lost_focus_since_show_ = false; }

  QAccessibleInterface *accessibleRoot() const override { return qt_a11y_root(*this); }

  // Qt's X11 layer tells of a lost focus only when no focus comes back
  // within a short while; shown again meanwhile, the window would hear of
  // the loss from before its show, and hide again. Only a loss that the
  // server reported after the show counts.
  bool nativeEventFilter(const QByteArray &type, void *message, qintptr *) override {
    if (type != "xcb_generic_event_t") return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    if ((event->response_type & 0x7F) != XCB_FOCUS_OUT) return false;
    const auto *out = static_cast<const xcb_focus_out_event_t *>(message);
    // Qt itself ignores these: the pointer's, not the keyboard's.
    if (out->detail == XCB_NOTIFY_DETAIL_POINTER) return false;
    if (handle() != nullptr && out->event == static_cast<xcb_window_t>(winId())) lost_focus_since_show_ = true;
    return false;
  }

 protected:
  bool event(QEvent *e) override {
    switch (e->type()) {
      case QEvent::Expose:
        // The server keeps no pixels for a covered or unmapped window.
        if (isExposed()) reflush_window_surface(*this);
        return true;
      case QEvent::UpdateRequest:
        send(WindowEvent{WindowEvent::RedrawRequested{}});
        return true;
      case QEvent::Close:
        e->ignore();  // neither closes nor hides
        return true;
      case QEvent::FocusIn:
        send(WindowEvent{WindowEvent::FocusGained{}});
        return true;
      case QEvent::FocusOut:
        // The tray menu takes the keyboard while it is open, but the window
        // keeps the focus: hiding it here would also close the menu.
        if (static_cast<const QFocusEvent &>(*e).reason() == Qt::PopupFocusReason) return true;
        if (!lost_focus_since_show_) return true;
        send(WindowEvent{WindowEvent::FocusLost{driver_.modal()}});
        return true;
      case QEvent::KeyPress:
      case QEvent::KeyRelease: {
        const auto &key = static_cast<const QKeyEvent &>(*e);
        follow_modifiers(key.modifiers());
        if (std::optional<WindowEvent> event = translate_key(key)) send(std::move(*event));
        return true;
      }
      case QEvent::MouseMove: {
        const auto &mouse = static_cast<const QMouseEvent &>(*e);
        follow_modifiers(mouse.modifiers());
        send(cursor_moved(mouse, devicePixelRatio()));
        return true;
      }
      case QEvent::MouseButtonDblClick:
        // Qt sends it after the second click's press: counting clicks is
        // the pointer code's own job, so it would be a press too many.
        return true;
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease: {
        const auto &mouse = static_cast<const QMouseEvent &>(*e);
        follow_modifiers(mouse.modifiers());
        send(mouse_button(mouse));
        return true;
      }
      case QEvent::Wheel: {
        const auto &wheel = static_cast<const QWheelEvent &>(*e);
        follow_modifiers(wheel.modifiers());
        if (!wheel.pixelDelta().isNull()) {
          send(WindowEvent{WindowEvent::Wheel{wheel.pixelDelta().y() * devicePixelRatio(), true}});
        } else {
          send(WindowEvent{WindowEvent::Wheel{wheel.angleDelta().y() / 120.0, false}});
        }
        return true;
      }
      default:
        return QWindow::event(e);
    }
  }

 private:
  void send(WindowEvent event) {
    driver_.deliver([event = std::move(event)](App &app) { app_window_event(app, event); });
  }

  // The window layer reports modifier changes as their own event, before
  // the input that carries them.
  void follow_modifiers(Qt::KeyboardModifiers modifiers) {
    const uint32_t bits = modifier_bits(modifiers);
    if (bits == modifiers_) return;
    modifiers_ = bits;
    send(WindowEvent{WindowEvent::ModifiersChanged{bits}});
  }

  LoopDriver &driver_;
  uint32_t modifiers_ = 0;
  bool lost_focus_since_show_ = false;
};

class QtMainWindow : public MainWindow {
 public:
  QtMainWindow(LoopDriver &driver, LogicalSize size) : window_(driver) {
    window_.setFlags(Qt::Tool | Qt::FramelessWindowHint);
    QSurfaceFormat format = window_.format();
    format.setAlphaBufferSize(8);  // for the frame's alpha to reach the screen
    window_.setFormat(format);
    window_.setSurfaceType(QSurface::RasterSurface);
    window_.setTitle("Quaverly");
    fix_size(size);
    window_.create();
  }
  ~QtMainWindow() override { release_window_surface(window_); }

  bool created() const { return window_.handle() != nullptr; }
  QWindow &qt_window() { return window_; }

  double scale_factor() const override { return window_.devicePixelRatio(); }
  double inner_width() const override { return window_.width() * window_.devicePixelRatio(); }
  double inner_height() const override { return window_.height() * window_.devicePixelRatio(); }
  void request_inner_size(LogicalSize size) override { fix_size(size); }

  std::optional<WindowPosition> outer_position() const override {
    const double f = window_.devicePixelRatio();
    const QMargins frame = window_.frameMargins();
    if (std::optional<QPoint> origin = origin_on_screen()) {
      return WindowPosition{sat::round(origin->x() - frame.left() * f), sat::round(origin->y() - frame.top() * f)};
    }
    const QPoint p = window_.framePosition();
    return WindowPosition{sat::round(p.x() * f), sat::round(p.y() * f)};
  }
  void set_outer_position(WindowPosition position) override {
    const double f = window_.devicePixelRatio();
    window_.setFramePosition(QPoint(sat::round(position.x / f), sat::round(position.y / f)));
  }
  void set_outer_position_logical(Point position) override {
    window_.setFramePosition(QPoint(sat::round(position.x), sat::round(position.y)));
  }

  void set_visible(bool visible) override {
    if (visible == window_.isVisible()) return;
    if (visible) {
      // The window manager drops these whenever the window is withdrawn;
      // Qt adds its own states to what it finds before mapping.
      set_states_before_map();
      window_.showing();
      window_.show();
    } else {
      window_.hide();
    }
  }
  void focus() override { window_.requestActivate(); }
  // Not through Qt's stays-on-top flag: changing it makes Qt's X11 layer
  // replace the native window at the next show, after the states of
  // set_states_before_map went onto the old one, and the focus that the old
  // window leaves behind can hide the new one at once.
  void set_always_on_top() override {
    on_top_ = true;
    if (window_.isVisible()) add_state_while_mapped("_NET_WM_STATE_ABOVE");
  }
  void start_move() override { window_.startSystemMove(); }
  void request_redraw() override { window_.requestUpdate(); }
  void present(const DrawList &list, double ui_scale) override { present_window_frame(window_, list, ui_scale); }
  void release_surface() override { release_window_surface(window_); }

 private:
  // Not resizable by the window manager: the minimum and maximum are the size.
  void fix_size(LogicalSize size) {
    const QSize s(size.width, size.height);
    window_.setMinimumSize(s);
    window_.setMaximumSize(s);
    window_.resize(s);
  }

  // Where the server has the window's origin, in physical pixels. Qt's
  // own position of a window shown again after a hide can be the corner of
  // the window manager's frame, (0, 0), for a while; a layout switch would
  // then move the window there.
  std::optional<QPoint> origin_on_screen() const {
    xcb_connection_t *connection = x_connection();
    if (connection == nullptr || window_.handle() == nullptr) return std::nullopt;
    const xcb_screen_t *screen = first_screen(connection);
    if (screen == nullptr) return std::nullopt;
    xcb_translate_coordinates_reply_t *reply = xcb_translate_coordinates_reply(
        connection,
        xcb_translate_coordinates(connection, static_cast<xcb_window_t>(window_.winId()), screen->root, 0, 0),
        nullptr);
    if (reply == nullptr) return std::nullopt;
    const QPoint origin(reply->dst_x, reply->dst_y);
    free(reply);
    return origin;
  }

  // Off taskbars and pagers, and above other windows once pinned.
  void set_states_before_map() {
    xcb_connection_t *connection = x_connection();
    if (connection == nullptr) return;
    const xcb_atom_t state = intern_atom(connection, "_NET_WM_STATE");
    const xcb_atom_t states[] = {intern_atom(connection, "_NET_WM_STATE_SKIP_TASKBAR"),
                                 intern_atom(connection, "_NET_WM_STATE_SKIP_PAGER"),
                                 intern_atom(connection, "_NET_WM_STATE_ABOVE")};
    if (std::ranges::find(states, XCB_ATOM_NONE) != std::end(states) || state == XCB_ATOM_NONE) return;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window_.winId()), state,
                        XCB_ATOM_ATOM, 32, on_top_ ? 3 : 2, states);
  }

  // A mapped window's states belong to the window manager: it is asked.
  void add_state_while_mapped(const char *name) {
    xcb_connection_t *connection = x_connection();
    if (connection == nullptr) return;
    const xcb_screen_t *screen = first_screen(connection);
    const xcb_atom_t state = intern_atom(connection, "_NET_WM_STATE");
    const xcb_atom_t added = intern_atom(connection, name);
    if (screen == nullptr || state == XCB_ATOM_NONE || added == XCB_ATOM_NONE) return;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(window_.winId());
    message.type = state;
    message.data.data32[0] = 1;  // _NET_WM_STATE_ADD
    message.data.data32[1] = added;
    message.data.data32[3] = 1;  // from an application
    xcb_send_event(connection, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
  }

  FaceWindow window_;
  bool on_top_ = false;
};

}  // namespace

std::expected<std::shared_ptr<MainWindow>, std::string> make_qt_main_window(LoopDriver &driver, LogicalSize size) {
  auto window = std::make_shared<QtMainWindow>(driver, size);
  if (!window->created()) return std::unexpected(std::string("the window system made no window"));
  return window;
}

QWindow &qt_window_of(MainWindow &window) {
  // Every main window comes from make_qt_main_window above.
  return static_cast<QtMainWindow &>(window).qt_window();
}
