#include "shell/app_events.h"

#include <utility>

void send_or_drop(const EventProxy &proxy, AppEvent event) {
  // A loop that has ended takes nothing more; the event is dropped.
  (void)proxy.send(std::move(event));
}

EventLoopLink::EventLoopLink(std::function<void(AppEvent)> post) : post_(std::move(post)) {}

std::expected<void, AppEvent> EventLoopLink::send(AppEvent event) {
  std::lock_guard lock(mutex_);
  if (!post_) return std::unexpected(std::move(event));
  post_(std::move(event));
  return {};
}

void EventLoopLink::detach() {
  std::lock_guard lock(mutex_);
  post_ = nullptr;
}
