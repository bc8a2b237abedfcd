// Starting threads the one way: named, and with an alternate signal stack so
// that a fault from a stack overflow can still be reported.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>

// Starts `body` on a new thread named `name` (cut to the system's 15 bytes;
// an empty name keeps the name the thread inherits) with an alternate signal
// stack of its own, so that a fault from a stack overflow can still be
// handled. The stack is released when the body returns. Nothing when the
// system refuses the thread.
std::optional<std::thread> spawn_thread(std::string name, std::move_only_function<void()> body);

// Gives the calling thread an alternate signal stack for the rest of the
// process, as spawn_thread does for the threads it starts: for the main
// thread, which the system started. Repeated calls do nothing.
void keep_signal_stack();
