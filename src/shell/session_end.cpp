// The ways out of the process. Nothing here reports a failure to the user: a
// missing signal handler only costs the program the removed marker.
#include "shell/session_end.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "base/data_folder.h"

namespace {

void on_session_end(int signal_number) {
  const int saved = errno;
  remove_running_marker();
  // With the default action back, the re-raised signal ends the process as
  // the sender meant (once this handler returns and unblocks it).
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  ::raise(signal_number);
  errno = saved;
}

}  // namespace

void install_session_end_handlers() {
  for (const int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    struct sigaction old {};
    // Whoever started us with the signal ignored (nohup) asked for it to be.
    if (::sigaction(signal_number, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 &&
        old.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = on_session_end;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
}

void exit_hook() { remove_running_marker(); }

void end_process(int code) {
  remove_running_marker();
  std::cout.flush();
  std::clog.flush();
  std::fflush(nullptr);
  ::_exit(code);
}
