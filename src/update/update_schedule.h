// When update checks run: one at a time, five seconds after start-up and
// then every six hours, and whenever the user asks for one.
#pragma once

#include <chrono>
#include <functional>

#include "update/update_check.h"

// Starts a check of env's feed on a thread of its own unless one is running;
// a request that meets a running check is dropped without a word (false).
// The check thread clears the running flag once run_update_check returns.
bool start_update_check(const UpdateEnv &env, bool user_started);

// Whether a check has been accepted and has not finished yet.
bool update_check_running();

inline constexpr std::chrono::seconds kFirstCheckDelay{5};
inline constexpr std::chrono::seconds kCheckInterval{21'600};

// The scheduler's loop: waits the first delay, then starts a check and waits
// the interval, for ever. It does not wait for the checks it starts.
[[noreturn]] void update_scheduler(const std::function<void(std::chrono::seconds)> &sleep,
                                   const std::function<void()> &start_check);

// update_scheduler on a thread of its own with scheduled checks of env's feed.
void start_update_scheduler(UpdateEnv env);
