// The event loop's about-to-wait step and the pace of its timers and frames.
#pragma once

#include <chrono>
#include <optional>

#include "shell/window_system.h"

struct App;

// The loop's wait after the about-to-wait step: for the next event, or until
// an instant at the latest.
struct ControlFlow {
  std::optional<Instant> wait_until;  // none: until the next event
  bool operator==(const ControlFlow &) const = default;
};

inline constexpr std::chrono::nanoseconds kTimerInterval{8'333'000};
inline constexpr std::chrono::nanoseconds kFastFrame{16'667'000};
inline constexpr std::chrono::nanoseconds kSlowFrame{33'333'000};

// Tray menu, model timers, the paced frames of the main and the About
// window, and how long the loop may sleep.
ControlFlow app_about_to_wait(App &app);
