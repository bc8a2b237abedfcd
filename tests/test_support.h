// Small helpers that several test files share.
#pragma once

#include <stdlib.h>

#include <complex>
#include <cstddef>
#include <filesystem>
#include <numbers>
#include <string>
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

}  // namespace test_support
