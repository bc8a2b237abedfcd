// Running a test's body in a forked child, for what a test process itself
// must not do or keep: end by a signal, or start a thread that never ends.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace fork_support {

// Runs `body` in a forked child, which ends with code 0 when the body
// returns; gives the child's wait status.
inline int run_in_child(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace fork_support
