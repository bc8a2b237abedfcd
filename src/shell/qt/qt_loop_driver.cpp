#include "shell/qt/qt_loop_driver.h"

#include <QCoreApplication>
#include <QEvent>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "shell/app.h"
#include "shell/app_dispatch.h"
#include "shell/app_events.h"
#include "shell/app_pacing.h"
#include "shell/qt/qt_x11.h"

namespace {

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

}  // namespace

void LoopDriver::post(AppEvent event) { QCoreApplication::postEvent(this, new AppEventBox(std::move(event))); }

void LoopDriver::about_to_block() {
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

bool LoopDriver::event(QEvent *e) {
  if (e->type() != AppEventBox::type()) return QObject::event(e);
  deliver([event = std::move(static_cast<AppEventBox *>(e)->event)](App &app) mutable {
    app_user_event(app, std::move(event));
  });
  return true;
}
