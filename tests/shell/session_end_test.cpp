#include "shell/session_end.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/data_folder.h"
#include "support/fork_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

using fork_support::run_in_child;

using test_support::read_file;

using test_support::TempDir;

// ---- Ending the process

// Each case runs in a child of its own: the crash folder is published once
// per process, and the child ends in ways a test process must not.
class Ending : public ::testing::Test {
 protected:
  TempDir data;
  fs::path crash = data.path() / "Crash";

  bool has_running_marker() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(crash, ec)) {
      if (entry.path().filename().string().starts_with("running-")) return true;
    }
    return false;
  }
  // The marker is there in the child, or the child ends with code 3.
  void start_run() const {
    init_crash_folder(data.path());
    if (!has_running_marker()) ::_exit(3);
  }
};

TEST_F(Ending, SessionEndSignalsRemoveTheMarkerAndStillEndTheProcess) {
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    fs::remove_all(crash);
    const int status = run_in_child([&] {
      // As in a program started in the foreground of a terminal, whatever
      // the test runner was started with (a background job ignores SIGINT).
      ::signal(sig, SIG_DFL);
      start_run();
      install_session_end_handlers();
      ::kill(::getpid(), sig);
      ::_exit(4);
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << strsignal(sig) << ": " << status;
    EXPECT_FALSE(has_running_marker()) << strsignal(sig);
  }
}

TEST_F(Ending, SigkillLeavesTheMarker) {
  const int status = run_in_child([&] {
    start_run();
    install_session_end_handlers();
    ::kill(::getpid(), SIGKILL);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(has_running_marker());
}

TEST_F(Ending, ASignalIgnoredAtStartStaysIgnored) {
  const int status = run_in_child([&] {
    ::signal(SIGHUP, SIG_IGN);
    start_run();
    install_session_end_handlers();
    ::kill(::getpid(), SIGHUP);
    ::_exit(7);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  EXPECT_TRUE(has_running_marker());
}

TEST_F(Ending, TheExitHookRemovesTheMarker) {
  const int status = run_in_child([&] {
    start_run();
    std::atexit(exit_hook);
    std::exit(0);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(has_running_marker());
}

char exit_handler_file[4096];

void note_exit_handler() {
  if (FILE* f = std::fopen(exit_handler_file, "w")) std::fclose(f);
}

TEST_F(Ending, EndProcessRemovesTheMarkerFlushesAndSkipsExitHandlers) {
  const fs::path buffered = data.path() / "buffered.txt";
  const fs::path handler_ran = data.path() / "handler-ran";
  std::snprintf(exit_handler_file, sizeof exit_handler_file, "%s", handler_ran.c_str());
  const int status = run_in_child([&] {
    start_run();
    std::atexit(note_exit_handler);
    FILE* f = std::fopen(buffered.c_str(), "w");
    static char buffer[1 << 16];
    std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
    std::fputs("still in the buffer", f);
    end_process(5);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
  EXPECT_FALSE(has_running_marker());
  EXPECT_EQ(read_file(buffered), "still in the buffer");
  EXPECT_FALSE(fs::exists(handler_ran));
}

}  // namespace
