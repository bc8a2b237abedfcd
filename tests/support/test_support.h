// Small helpers that several test files share.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <complex>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// A fresh folder of its own under the temporary folder, removed with
// everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quaverly-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Qt keeps the file dialog's history in the user's configuration, and its
// runtime files in the user's runtime folder: a test process that starts Qt
// gives it a home and folders of its own first, so that no run writes into the
// real home or the shared temporary folder, or reads what an earlier run left
// there. Qt takes these paths once per process, so the folder lasts as long
// as the process does.
inline const std::filesystem::path &qt_own_folders() {
  static const TempDir own;
  static const bool made = [] {
    const std::filesystem::path runtime = own.path() / "runtime";
    std::filesystem::create_directories(own.path() / "home");
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    setenv("HOME", (own.path() / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (own.path() / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (own.path() / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (own.path() / "data").c_str(), 1);
    setenv("XDG_STATE_HOME", (own.path() / "state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    return true;
  }();
  (void)made;
  return own.path();
}


// The amplitude of one frequency in x[from .. from + count), which should
// span a whole number of its periods so that nothing leaks.
inline double amplitude_at(const std::vector<float> &x, double frequency, double rate, size_t from, size_t count) {
  std::complex<double> sum = 0.0;
  for (size_t i = 0; i < count; ++i) {
    const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
    sum += static_cast<double>(x[from + i]) * std::polar(1.0, -phase);
  }
  return 2.0 * std::abs(sum) / static_cast<double>(count);
}

// Sets (or, with nullopt, unsets) an environment variable until the end of
// the scope, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, std::optional<std::string> value) : name_(name) {
    if (const char *old = std::getenv(name)) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  void apply(const std::optional<std::string> &v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char *name_;
  std::optional<std::string> old_;
};

// Whether condition comes true before bound has passed, trying every few
// milliseconds and calling between in between. A bound for "happened rather
// than hung", never a measurement.
inline bool eventually(const std::function<bool()> &condition,
                       std::chrono::steady_clock::duration bound = std::chrono::seconds(30),
                       const std::function<void()> &between = {}) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    if (between) between();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Starts a program found on PATH with its standard output in out (made
// anew) and its standard error appended to err, or in out too when the two
// are the same file; -1 when it cannot be started.
inline pid_t spawn(const std::vector<std::string> &args, const std::filesystem::path &out,
                   const std::filesystem::path &err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err == out) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// Waits for a child, killing it when it outlives the bound; its exit code or -1.
inline int reap(pid_t pid, std::chrono::steady_clock::duration bound = std::chrono::seconds(30)) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace test_support
