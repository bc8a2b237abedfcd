// Ending the process without leaving the run marker behind.
#pragma once

// SIGTERM, SIGHUP and SIGINT (log-out, shut-down, a closed terminal, Ctrl-C
// in the terminal that started it) remove the run marker and then end the
// process as the signal's default action would. A signal that was ignored
// when the program started stays ignored. Install once the marker exists.
void install_session_end_handlers();

// For std::atexit: removes the run marker when the process leaves through
// the normal exit path.
void exit_hook();

// The last step of main: removes the run marker, flushes the standard
// streams and ends the process with `code` without running exit handlers or
// static destructors, which other threads may still be using.
[[noreturn]] void end_process(int code);
