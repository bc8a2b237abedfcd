// The Qt shell's one way into the App: every event of the loop, the user
// events posted through Qt's queue and the about-to-block step.
#pragma once

#include <QObject>
#include <QTimer>
#include <deque>
#include <functional>
#include <utility>

#include "shell/app.h"
#include "shell/app_events.h"

class QEvent;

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

  void post(AppEvent event);

  // Read, never changed, while a dialog or drag of the App runs its loop.
  bool modal() const { return app_ != nullptr && app_->modal; }

  void deliver(std::move_only_function<void(App &)> call) {
    if (app_ == nullptr) return;
    pending_.push_back(std::move(call));
    if (!inside_) run_pending();
  }

  void about_to_block();

 protected:
  bool event(QEvent *e) override;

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
