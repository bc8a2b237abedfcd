#include "update/update_schedule.h"

#include <atomic>
#include <optional>
#include <thread>
#include <utility>

#include "base/panic.h"
#include "base/spawn_thread.h"

namespace {

std::atomic<bool> check_running{false};

}  // namespace

bool start_update_check(const UpdateEnv &env, bool user_started) {
  std::string url = feed_url(env.config);
  if (check_running.exchange(true)) return false;
  std::optional<std::thread> thread = spawn_thread("", [env, url = std::move(url), user_started] {
    run_update_check(env, url, user_started);
    check_running = false;
  });
  if (!thread) internal_error("failed to spawn thread");
  thread->detach();
  return true;
}

bool update_check_running() { return check_running; }

void update_scheduler(const std::function<void(std::chrono::seconds)> &sleep,
                      const std::function<void()> &start_check) {
  sleep(kFirstCheckDelay);
  for (;;) {
    start_check();
    sleep(kCheckInterval);
  }
}

void start_update_scheduler(UpdateEnv env) {
  std::optional<std::thread> thread = spawn_thread("", [env = std::move(env)] {
    update_scheduler([](std::chrono::seconds period) { std::this_thread::sleep_for(period); },
                     [&env] { start_update_check(env, false); });
  });
  if (!thread) internal_error("failed to spawn thread");
  thread->detach();
}
