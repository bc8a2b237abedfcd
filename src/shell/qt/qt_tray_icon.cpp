#include "shell/qt/qt_tray_icon.h"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QObject>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "shell/app_event_proxy.h"
#include "shell/app_tray_icon.h"
#include "shell/tray_menu.h"
#include "shell/window_rules.h"
#include "shell/window_system.h"

namespace {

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

}  // namespace

std::unique_ptr<TrayIcon> make_qt_tray_icon(std::span<const uint8_t> rgba, const std::string &tool_tip,
                                            const EventProxy &proxy) {
  return std::make_unique<QtTrayIcon>(rgba, tool_tip, proxy);
}
