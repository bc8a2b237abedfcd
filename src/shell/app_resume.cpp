#include "shell/app_resume.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/data_folder.h"
#include "base/panic.h"
#include "shell/app.h"
#include "shell/app_events.h"
#include "shell/app_main_window.h"
#include "shell/app_tray_icon.h"
#include "shell/crash_prompt_timer.h"
#include "shell/window_rules.h"
#include "update/update_schedule.h"

namespace {

constexpr char kToolTip[] = "Quaverly";

// The update scheduler, when the App has its seams.
void start_update_scheduler(const App &app) {
  if (app.updates) start_update_scheduler(*app.updates);
}

}  // namespace

void app_resumed(App &app) {
  if (app.window) return;
  Shell &shell = *app.shell;
  auto window = shell.create_main_window(show_size(model_layout(app.model), 1.0));
  if (!window) internal_error("window: " + window.error());

  const std::vector<uint8_t> image = tray_icon_image(shell.system_uses_light_theme());
  if (std::unique_ptr<TrayIcon> icon = shell.create_tray_icon(image, kToolTip, app.proxy)) {
    app.tray = Tray{std::move(icon), {}};
  }

  // Without a server a later start runs as an instance of its own, which is
  // survivable.
  shell.start_single_instance_server([proxy = app.proxy](std::string text) {
    send_or_drop(proxy, AppEvent{AppEvent::Message{std::move(text)}});
  });
  start_update_scheduler(app);

  // Before the window is ever shown, so that a reader finds it from the start.
  app.a11y_adapter = shell.create_a11y_adapter(**window, app.proxy);
  app.window = std::move(*window);

  if (const std::filesystem::path *dir = crash_dir(); dir != nullptr && crash_folder_has_reports(*dir)) {
    start_crash_prompt_timer(app.proxy);
  }
}
