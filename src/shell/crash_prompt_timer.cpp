/*
 * Waits on a thread of its own and hands the prompt to the event loop, which supplies the App.
 */
#include "shell/crash_prompt_timer.h"

#include <optional>
#include <thread>

#include "base/data_folder.h"
#include "base/panic.h"
#include "base/spawn_thread.h"
#include "shell/app.h"
#include "shell/app_events.h"
#include "shell/crash_report.h"

bool crash_folder_has_reports(const std::filesystem::path &folder) { return !list_crash_files(folder).empty(); }

void start_crash_prompt_timer(const EventProxy &proxy) {
  // The proxy is captured by copy, since the detached thread runs on after this call returns.
  std::optional<std::thread> timer = spawn_thread("", [proxy] {
    std::this_thread::sleep_for(kCrashPromptDelay);
    (void)proxy.send(AppEvent{AppEvent::Run{[](App &app) {
      crash_prompt(crash_dir(), app.modal, app.crash_prompt);
    }}});
  });
  if (!timer) internal_error("failed to spawn thread");
  timer->detach();
}
