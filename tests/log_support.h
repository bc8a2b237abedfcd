// Reading back what the program logged, for tests that check their log lines.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "crash.h"

namespace log_support {

// Publishes a crash folder of this test process's own, so that log lines
// land somewhere they can be read back. Register it once per test program:
// ::testing::AddGlobalTestEnvironment(new log_support::LogFolder).
class LogFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    data_ = std::filesystem::temp_directory_path() / ("quaverly-log-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(data_);
    std::filesystem::create_directories(data_);
    init_crash_folder(data_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(data_, ec);
  }

 private:
  std::filesystem::path data_;
};

// The messages of the log's lines, without their time stamps.
inline std::vector<std::string> log_lines() {
  std::ifstream in(*crash_dir() / "log.txt", std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    // Each line is "<date> <time> <message>".
    const size_t message = text.find(' ', text.find(' ', start) + 1) + 1;
    lines.push_back(text.substr(message, end - message));
  }
  return lines;
}

// The latest message, or nothing when the log is empty.
inline std::string last_log_line() {
  const std::vector<std::string> lines = log_lines();
  return lines.empty() ? std::string() : lines.back();
}

}  // namespace log_support
