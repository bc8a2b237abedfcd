/*
 * Runs the App inside Qt's event loop and supplies the system services it asks for. A State made
 * with the loop object holds the QApplication, the driver that carries work to the App, and the
 * link that proxies send through. run() builds the shell and the App on its own stack, makes the
 * App reachable through State::running, and blocks in exec() until exit_loop() is called. It then
 * cuts the link and clears the pointer before the App is destroyed. choose_qt_platform() has to
 * come before the loop object, because Qt reads the environment while QApplication is constructed.
 */
#include "shell/qt/qt_event_loop.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QStyleHints>
#include <QThreadPool>
#include <QTimer>
#include <malloc.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/version.h"
#include "display/present.h"
#include "export/take_out.h"
#include "export/video_job.h"
#include "saturate.hpp"
#include "shell/a11y_adapter.h"
#include "shell/about_shell.h"
#include "shell/about_window.h"
#include "shell/app.h"
#include "shell/app_dispatch.h"
#include "shell/app_event_proxy.h"
#include "shell/app_events.h"
#include "shell/app_pacing.h"
#include "shell/app_resume.h"
#include "shell/app_tray_icon.h"
#include "shell/keys.h"
#include "shell/qt/qt_a11y_bridge.h"
#include "shell/qt/qt_about_window.h"
#include "shell/qt/qt_crash_prompt.h"
#include "shell/qt/qt_loop_driver.h"
#include "shell/qt/qt_main_window.h"
#include "shell/qt/qt_take_out.h"
#include "shell/qt/qt_theme_portal.h"
#include "shell/qt/qt_tray_icon.h"
#include "shell/qt/qt_update_dialogs.h"
#include "shell/qt/qt_x11.h"
#include "shell/single_instance.h"
#include "shell/window_event.h"
#include "shell/window_rules.h"
#include "shell/window_system.h"

namespace {

// Holds no state besides the driver. The App is given a reference to it, so run() declares it
// first and it is destroyed last.
class QtShell : public Shell {
 public:
  explicit QtShell(LoopDriver &driver) : driver_(driver) {}

  // A steady clock never runs backwards, so intervals survive a change of the system time.
  Instant now() override { return std::chrono::steady_clock::now(); }

  std::expected<std::shared_ptr<MainWindow>, std::string> create_main_window(LogicalSize size) override {
    return make_qt_main_window(driver_, size);
  }

  std::unique_ptr<TrayIcon> create_tray_icon(std::span<const uint8_t> rgba, const std::string &tool_tip,
                                             const EventProxy &proxy) override {
    return make_qt_tray_icon(rgba, tool_tip, proxy);
  }

  bool system_uses_light_theme() override { return portal_prefers_light(); }

  double double_click_ms() override { return QGuiApplication::styleHints()->mouseDoubleClickInterval(); }

  // Qt's geometry is in device-independent pixels and is scaled to physical ones. At ratio 1.5, an
  // area at (0, 32) of 1280 by 688 gives 0, 48, 1920, 1080. The far edges are added up because
  // QRect::right() and bottom() lie one pixel short of them.
  std::optional<WorkArea> work_area() override {
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return std::nullopt;
    const QRect r = screen->availableGeometry();
    const double f = screen->devicePixelRatio();
    return WorkArea{r.left() * f, r.top() * f, (r.left() + r.width()) * f, (r.top() + r.height()) * f};
  }

  void exit_loop() override { QCoreApplication::exit(0); }

  bool start_single_instance_server(std::function<void(std::string)> post) override {
    // The leading colons pick the free function; without them the member would call itself.
    return ::start_single_instance_server(std::move(post));
  }

  std::unique_ptr<A11yAdapter> create_a11y_adapter(MainWindow &window, const EventProxy &proxy) override {
    return make_qt_a11y_adapter(qt_window_of(window), proxy);
  }

  void give_back_memory() override {
    // The threads that rendered the frames' bands end now, taking their
    // caches along; a pool still at work (a video render) is left alone.
    QThreadPool::globalInstance()->waitForDone(0);
    // Comes after the threads have ended, so that what they freed can go back to the system too.
    malloc_trim(0);
  }

 private:
  LoopDriver &driver_;
};

}  // namespace

// Members are built in the order declared, and it matters: the application before anything that
// uses Qt, running before the driver that is given it, and the link last because its callback uses
// the driver.
struct QtEventLoop::State {
  State(int &argc, char **argv) : application(argc, argv), driver(running) {}

  QApplication application;
  App *running = nullptr;
  LoopDriver driver;
  // Proxies share the link and may outlive this State, while the callback holds a bare this; hence
  // the detach in the destructor.
  std::shared_ptr<EventLoopLink> link =
      std::make_shared<EventLoopLink>([this](AppEvent event) { driver.post(std::move(event)); });
};

void choose_qt_platform() {
  // A variable set to an empty string counts as no choice and is replaced as well.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  keep_qt_a11y_bridge_on();
}

// QApplication keeps the reference to argc, so argc and argv must live as long as this object.
QtEventLoop::QtEventLoop(int &argc, char **argv) : state_(std::make_unique<State>(argc, argv)) {
  QApplication::setQuitOnLastWindowClosed(false);
  if (xcb_connection_t *connection = x_connection()) use_detectable_auto_repeat(connection);
}

// Needed even though run() detaches too: the object may be destroyed without ever having run.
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
  // Set only once the seams above are filled in, so that an event handed over never meets a
  // half-prepared App.
  state_->running = &app;
  // The dispatcher gives this signal just before it waits for new events, which lets the driver
  // act at the end of each busy stretch.
  const QMetaObject::Connection about_to_block = QObject::connect(
      QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &driver,
      [&driver] { driver.about_to_block(); });
  QTimer::singleShot(0, &driver, [&driver] { driver.deliver([](App &a) { app_resumed(a); }); });
  const int code = QApplication::exec();
  // From here on nothing reaches the App, and sends give their events back.
  QObject::disconnect(about_to_block);
  // The link is cut first so that no more events come in; then the pointer is cleared, as it would
  // dangle once the local App is gone.
  state_->link->detach();
  state_->running = nullptr;
  return code;
}
