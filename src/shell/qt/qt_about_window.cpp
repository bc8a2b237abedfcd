#include "shell/qt/qt_about_window.h"

#include <QDesktopServices>
#include <QEvent>
#include <QMouseEvent>
#include <QString>
#include <QUrl>
#include <QWindow>
#include <xcb/xcb.h>

#include <memory>
#include <string>
#include <utility>

#include "base/version.h"
#include "display/present.h"
#include "shell/about_shell.h"
#include "shell/about_window.h"
#include "shell/app.h"
#include "shell/qt/qt_input.h"
#include "shell/qt/qt_loop_driver.h"
#include "shell/qt/qt_x11.h"
#include "shell/window_event.h"

namespace {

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

}  // namespace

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
