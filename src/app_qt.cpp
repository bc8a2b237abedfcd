#include "app_qt.h"

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDesktopServices>
#include <QEvent>
#include <QFocusEvent>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QStyleHints>
#include <QSurfaceFormat>
#include <QSystemTrayIcon>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>
#include <QWindow>
#include <malloc.h>
#include <xcb/xcb.h>
// The XKB header names fields "explicit", a keyword in C++.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app.h"
#include "app_a11y.h"
#include "app_a11y_adapter.h"
#include "app_about.h"
#include "app_about_shell.h"
#include "app_crash_prompt.h"
#include "app_dispatch.h"
#include "app_event_proxy.h"
#include "app_events.h"
#include "app_export.h"
#include "app_pacing.h"
#include "app_resume.h"
#include "app_shell.h"
#include "app_tray_icon.h"
#include "app_update.h"
#include "app_window_event.h"
#include "keys.h"
#include "present.h"
#include "saturate.hpp"
#include "single_instance.h"
#include "version.h"

namespace {

// ---------------------------------------------------------------------------
// The event loop

// An AppEvent on its way through Qt's event queue.
class AppEventBox : public QEvent {
 public:
  static QEvent::Type type() {
    static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
    return registered;
  }
  explicit AppEventBox(AppEvent event) : QEvent(type()), event(std::move(event)) {}
  AppEvent event;
};

xcb_connection_t *x_connection() {
  const auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

// Asks the X server to repeat a held key as presses alone, without the
// release it otherwise sends before each one: Qt recognises such a release
// only when the press already waits behind it, and lets the others through
// as real releases and presses. A press of a key that is down is then the
// repeat (follow_held_keys). A server that does not grant it keeps sending
// the releases, and Qt flags what it can.
void use_detectable_auto_repeat(xcb_connection_t *connection) {
  xcb_xkb_use_extension_reply_t *used = xcb_xkb_use_extension_reply(
      connection, xcb_xkb_use_extension(connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr);
  const bool supported = used != nullptr && used->supported != 0;
  free(used);
  if (!supported) return;
  const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
  free(xcb_xkb_per_client_flags_reply(
      connection, xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
}

// Hands every event of the loop to the App, one at a time. A nested loop (a
// dialog, a drag) runs inside one of the App's calls; what arrives meanwhile
// waits and is handed over once that call has returned, so the App is never
// entered twice.
class LoopDriver : public QObject {
 public:
  explicit LoopDriver(App *&app) : app_(app) {
    wake_.setSingleShot(true);
    wake_.setTimerType(Qt::PreciseTimer);
  }

  void post(AppEvent event) { QCoreApplication::postEvent(this, new AppEventBox(std::move(event))); }

  // Read, never changed, while a dialog or drag of the App runs its loop.
  bool modal() const { return app_ != nullptr && app_->modal; }

  void deliver(std::move_only_function<void(App &)> call) {
    if (app_ == nullptr) return;
    pending_.push_back(std::move(call));
    if (!inside_) run_pending();
  }

  void about_to_block() {
    if (inside_ || app_ == nullptr) return;
    ControlFlow flow;
    for (;;) {
      inside_ = true;
      flow = app_about_to_wait(*app_);
      inside_ = false;
      // What a nested loop inside the step queued may change the wait.
      if (pending_.empty()) break;
      run_pending();
    }
    if (flow.wait_until) {
      const auto left = *flow.wait_until - std::chrono::steady_clock::now();
      // Rounded up: waking early would only find nothing due yet.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      wake_.start(static_cast<int>(std::clamp<int64_t>(ms, 0, 1'000'000)));
    } else {
      wake_.stop();
    }
    // Qt flushes its X requests before this step; the frame drawn here must
    // not wait for the next event to reach the server.
    if (xcb_connection_t *connection = x_connection()) xcb_flush(connection);
  }

 protected:
  bool event(QEvent *e) override {
    if (e->type() != AppEventBox::type()) return QObject::event(e);
    deliver([event = std::move(static_cast<AppEventBox *>(e)->event)](App &app) mutable {
      app_user_event(app, std::move(event));
    });
    return true;
  }

 private:
  void run_pending() {
    inside_ = true;
    while (!pending_.empty()) {
      auto next = std::move(pending_.front());
      pending_.pop_front();
      next(*app_);
    }
    inside_ = false;
  }

  App *&app_;
  bool inside_ = false;
  std::deque<std::move_only_function<void(App &)>> pending_;
  QTimer wake_;
};

// ---------------------------------------------------------------------------
// Keyboard and pointer events of the main window

uint32_t modifier_bits(Qt::KeyboardModifiers modifiers) {
  uint32_t bits = 0;
  if (modifiers & Qt::ShiftModifier) bits |= kModShift;
  if (modifiers & Qt::ControlModifier) bits |= kModControl;
  if (modifiers & Qt::AltModifier) bits |= kModAlt;
  if (modifiers & Qt::MetaModifier) bits |= kModLogo;
  return bits;
}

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

PointerButton pointer_button(Qt::MouseButton button) {
  if (button == Qt::LeftButton) return PointerButton::Left;
  if (button == Qt::RightButton) return PointerButton::Right;
  return PointerButton::Other;
}

// Positions in physical pixels, as the App's handlers take them.
WindowEvent cursor_moved(const QMouseEvent &mouse, qreal pixel_ratio) {
  const QPointF p = mouse.position() * pixel_ratio;
  return WindowEvent{WindowEvent::CursorMoved{p.x(), p.y()}};
}

WindowEvent mouse_button(const QMouseEvent &mouse) {
  return WindowEvent{WindowEvent::MouseButton{pointer_button(mouse.button()), mouse.type() != QEvent::MouseButtonRelease}};
}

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

xcb_atom_t intern_atom(xcb_connection_t *connection, const char *name) {
  const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, static_cast<uint16_t>(strlen(name)), name);
  xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  free(reply);
  return atom;
}

const xcb_screen_t *first_screen(xcb_connection_t *connection) {
  return xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
}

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

// ---------------------------------------------------------------------------
// The About window

// An ordinary window with a frame, drawn only by the presenter; its events go
// to the App's About handler.
class AboutFaceWindow : public QWindow {
 public:
  explicit AboutFaceWindow(LoopDriver &driver) : driver_(driver) {}

  // Once the App has let go of it, whatever still arrives is not the open
  // About window's (that may be a new one by then).
  void detach() { detached_ = true; }

 protected:
  bool event(QEvent *e) override {
    switch (e->type()) {
      case QEvent::Expose:
        if (isExposed()) reflush_window_surface(*this);
        return true;
      case QEvent::UpdateRequest:
        send(WindowEvent{WindowEvent::RedrawRequested{}});
        return true;
      case QEvent::Close:
        // The App hides and drops the window itself.
        e->ignore();
        send(WindowEvent{WindowEvent::CloseRequested{}});
        return true;
      case QEvent::MouseMove:
        send(cursor_moved(static_cast<const QMouseEvent &>(*e), devicePixelRatio()));
        return true;
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
        send(mouse_button(static_cast<const QMouseEvent &>(*e)));
        return true;
      default:
        return QWindow::event(e);
    }
  }

 private:
  void send(WindowEvent event) {
    if (detached_) return;
    driver_.deliver([event = std::move(event)](App &app) { about_window_event(app, event); });
  }

  LoopDriver &driver_;
  bool detached_ = false;
};

class QtAboutWindow : public AboutShellWindow {
 public:
  QtAboutWindow(LoopDriver &driver, LogicalSize size) : window_(new AboutFaceWindow(driver)) {
    window_->setSurfaceType(QSurface::RasterSurface);
    window_->setTitle(QString::fromStdString("About " + std::string(kProductName)));
    const QSize s(size.width, size.height);
    window_->setMinimumSize(s);
    window_->setMaximumSize(s);
    window_->resize(s);
    window_->create();
    prefer_dark_frame();
  }
  // The window may be closing from inside its own event handler: Qt deletes
  // it once that has returned.
  ~QtAboutWindow() override {
    release_window_surface(*window_);
    window_->detach();
    window_->deleteLater();
  }

  bool created() const { return window_->handle() != nullptr; }

  double scale_factor() const override { return window_->devicePixelRatio(); }
  void set_visible(bool visible) override { window_->setVisible(visible); }
  void focus() override { window_->requestActivate(); }
  void present(const DrawList &list) override { present_window_frame(*window_, list, 1.0); }
  void release_surface() override { release_window_surface(*window_); }

 private:
  // Window managers that draw their frames after GTK's themes read this.
  void prefer_dark_frame() {
    xcb_connection_t *connection = x_connection();
    if (connection == nullptr) return;
    const xcb_atom_t variant = intern_atom(connection, "_GTK_THEME_VARIANT");
    const xcb_atom_t utf8 = intern_atom(connection, "UTF8_STRING");
    if (variant == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE) return;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window_->winId()), variant,
                        utf8, 8, 4, "dark");
  }

  AboutFaceWindow *window_;
};

AboutShell qt_about_shell(LoopDriver &driver) {
  return AboutShell{
      .create_window = [&driver](LogicalSize size) -> std::shared_ptr<AboutShellWindow> {
        auto window = std::make_shared<QtAboutWindow>(driver, size);
        if (!window->created()) return nullptr;
        return window;
      },
      .open_url =
          [](const std::string &url) {
            // A failure to open is not reported.
            (void)QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
          },
  };
}

// ---------------------------------------------------------------------------
// The tray icon

// Qt's X11 tray icon is a widget of its own, embedded in the tray, and it
// reports a left click as Trigger when the button goes down. This watches
// that widget's left button: its press makes the Trigger that follows the
// press half, and its release is the click. A tray host that activates the
// icon itself (the D-Bus tray) sends the icon no button events; its Trigger
// is a whole click.
class TrayButtonWatch : public QObject {
 public:
  explicit TrayButtonWatch(std::function<void()> released) : released_(std::move(released)) {
    QCoreApplication::instance()->installEventFilter(this);
  }

  bool pressed() const { return pressed_; }

 protected:
  bool eventFilter(QObject *watched, QEvent *e) override {
    const QEvent::Type type = e->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick &&
        type != QEvent::MouseButtonRelease) {
      return false;
    }
    if (!watched->inherits("QSystemTrayIconSys")) return false;
    if (static_cast<const QMouseEvent &>(*e).button() != Qt::LeftButton) return false;
    pressed_ = type != QEvent::MouseButtonRelease;
    if (!pressed_) released_();
    return false;
  }

 private:
  std::function<void()> released_;
  bool pressed_ = false;
};

class QtTrayIcon : public TrayIcon {
 public:
  QtTrayIcon(std::span<const uint8_t> rgba, const std::string &tool_tip, EventProxy proxy)
      : proxy_(std::move(proxy)),
        button_([this] { forward_tray_click(proxy_, TrayActivation::LeftUp, icon_rect()); }) {
    const QImage image(rgba.data(), kTrayIconSize, kTrayIconSize, kTrayIconSize * 4, QImage::Format_RGBA8888);
    icon_.setIcon(QIcon(QPixmap::fromImage(image.copy())));
    icon_.setToolTip(QString::fromStdString(tool_tip));
    QObject::connect(&icon_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
      forward_tray_click(proxy_, activation(reason), icon_rect());
    });
    builder_ = TrayMenuBuilder{
        .begin = [this] { next_ = std::make_unique<QMenu>(); },
        .add_separator = [this] { next_->addSeparator(); },
        .add_item = [this](const std::string &id, const std::string &label,
                           bool enabled) { add_action(id, label, enabled, std::nullopt); },
        .add_check_item = [this](const std::string &id, const std::string &label, bool enabled,
                                 bool marked) { add_action(id, label, enabled, marked); },
        .attach =
            [this] {
              icon_.setContextMenu(next_.get());
              // The menu that was shown may still be closing.
              if (menu_) menu_.release()->deleteLater();
              menu_ = std::move(next_);
            },
    };
    icon_.show();
  }

  const TrayMenuBuilder &menu_builder() override { return builder_; }

 private:
  TrayActivation activation(QSystemTrayIcon::ActivationReason reason) const {
    switch (reason) {
      case QSystemTrayIcon::Trigger:
        return button_.pressed() ? TrayActivation::LeftDown : TrayActivation::LeftUp;
      case QSystemTrayIcon::DoubleClick:
        return TrayActivation::DoubleClick;
      case QSystemTrayIcon::Context:
        return TrayActivation::Context;
      case QSystemTrayIcon::MiddleClick:
        return TrayActivation::Middle;
      default:
        return TrayActivation::Other;
    }
  }

  // In physical pixels; a tray that tells no geometry gives a 1 x 1
  // rectangle at the pointer.
  TrayRect icon_rect() const {
    QRect r = icon_.geometry();
    if (r.isEmpty()) r = QRect(QCursor::pos(), QSize(1, 1));
    const QScreen *screen = QGuiApplication::screenAt(r.center());
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    const double f = screen != nullptr ? screen->devicePixelRatio() : 1.0;
    return TrayRect{r.x() * f, r.y() * f, r.width() * f, r.height() * f};
  }

  void add_action(const std::string &id, const std::string &label, bool enabled, std::optional<bool> marked) {
    QAction *action = next_->addAction(QString::fromStdString(label));
    action->setEnabled(enabled);
    if (marked) {
      action->setCheckable(true);
      action->setChecked(*marked);
    }
    QObject::connect(action, &QAction::triggered, [proxy = proxy_, id] { forward_menu_item(proxy, id); });
  }

  EventProxy proxy_;
  TrayButtonWatch button_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QMenu> next_;
  QSystemTrayIcon icon_;  // goes before the menus it shows
  TrayMenuBuilder builder_;
};

// ---------------------------------------------------------------------------
// The shell

// "prefer light" of the desktop portal's colour scheme; a missing portal or
// bus, a slow answer or any other value is not light.
bool portal_prefers_light() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                     "org.freedesktop.portal.Settings", "Read");
  call << QString("org.freedesktop.appearance") << QString("color-scheme");
  const QDBusMessage reply = bus.call(call, QDBus::Block, 250);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  QVariant value = reply.arguments().front();
  while (value.canConvert<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
  bool ok = false;
  const uint scheme = value.toUInt(&ok);
  return ok && scheme == 2;
}

class QtShell : public Shell {
 public:
  explicit QtShell(LoopDriver &driver) : driver_(driver) {}

  Instant now() override { return std::chrono::steady_clock::now(); }

  std::expected<std::shared_ptr<MainWindow>, std::string> create_main_window(LogicalSize size) override {
    auto window = std::make_shared<QtMainWindow>(driver_, size);
    if (!window->created()) return std::unexpected(std::string("the window system made no window"));
    return window;
  }

  std::unique_ptr<TrayIcon> create_tray_icon(std::span<const uint8_t> rgba, const std::string &tool_tip,
                                             const EventProxy &proxy) override {
    return std::make_unique<QtTrayIcon>(rgba, tool_tip, proxy);
  }

  bool system_uses_light_theme() override { return portal_prefers_light(); }

  double double_click_ms() override { return QGuiApplication::styleHints()->mouseDoubleClickInterval(); }

  std::optional<WorkArea> work_area() override {
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return std::nullopt;
    const QRect r = screen->availableGeometry();
    const double f = screen->devicePixelRatio();
    return WorkArea{r.left() * f, r.top() * f, (r.left() + r.width()) * f, (r.top() + r.height()) * f};
  }

  void exit_loop() override { QCoreApplication::exit(0); }

  bool start_single_instance_server(std::function<void(std::string)> post) override {
    return ::start_single_instance_server(std::move(post));
  }

  std::unique_ptr<A11yAdapter> create_a11y_adapter(MainWindow &window, const EventProxy &proxy) override {
    // Every main window comes from create_main_window above.
    return make_qt_a11y_adapter(static_cast<QtMainWindow &>(window).qt_window(), proxy);
  }

  void give_back_memory() override {
    // The threads that rendered the frames' bands end now, taking their
    // caches along; a pool still at work (a video render) is left alone.
    QThreadPool::globalInstance()->waitForDone(0);
    malloc_trim(0);
  }

 private:
  LoopDriver &driver_;
};

}  // namespace

struct QtEventLoop::State {
  State(int &argc, char **argv) : application(argc, argv), driver(running) {}

  QApplication application;
  App *running = nullptr;
  LoopDriver driver;
  std::shared_ptr<EventLoopLink> link =
      std::make_shared<EventLoopLink>([this](AppEvent event) { driver.post(std::move(event)); });
};

void choose_qt_platform() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  keep_qt_a11y_bridge_on();
}

QtEventLoop::QtEventLoop(int &argc, char **argv) : state_(std::make_unique<State>(argc, argv)) {
  QApplication::setQuitOnLastWindowClosed(false);
  if (xcb_connection_t *connection = x_connection()) use_detectable_auto_repeat(connection);
}

QtEventLoop::~QtEventLoop() { state_->link->detach(); }

EventProxy QtEventLoop::proxy() const { return EventProxy(state_->link); }

int QtEventLoop::run(Model model, DefaultRateQuery default_rate) {
  LoopDriver &driver = state_->driver;
  QtShell shell(driver);
  App app = new_app_state(std::move(model), proxy(), shell);
  app.take_export =
      TakeExport{std::move(default_rate), qt_save_dialog(), qt_drag_out(), spawn_video_thread, qt_failure_message()};
  app.updates = program_update_env();
  app.about_shell = qt_about_shell(driver);
  app.crash_prompt = qt_crash_prompt_seams();
  state_->running = &app;
  const QMetaObject::Connection about_to_block = QObject::connect(
      QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &driver,
      [&driver] { driver.about_to_block(); });
  QTimer::singleShot(0, &driver, [&driver] { driver.deliver([](App &a) { app_resumed(a); }); });
  const int code = QApplication::exec();
  // From here on nothing reaches the App, and sends give their events back.
  QObject::disconnect(about_to_block);
  state_->link->detach();
  state_->running = nullptr;
  return code;
}
