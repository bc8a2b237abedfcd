// Small helpers that several test files share.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <complex>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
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

}  // namespace test_support
