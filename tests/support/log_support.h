// Reading back what the program logged, for tests that check their log lines,
// and writing the old files a test starts the crash folder from.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "base/data_folder.h"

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

// Writes `data` as the whole file.
inline void write_file(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// The lines of a file that must end with LF.
inline std::vector<std::string> lines_of(const std::string& text) {
  EXPECT_TRUE(text.ends_with('\n')) << text;
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(text.substr(start, lf - start));
  }
  return lines;
}

// "YYYY-MM-DD HH:MM:SS " followed by the message.
inline bool is_log_line(const std::string& line, const std::string& message) {
  static const std::string pattern = "dddd-dd-dd dd:dd:dd ";
  if (line.size() != pattern.size() + message.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (pattern[i] == 'd' ? !digit : line[i] != pattern[i]) return false;
  }
  return line.compare(pattern.size(), std::string::npos, message) == 0;
}

}  // namespace log_support
