// The tests' own HTTPS server (https_server.py) from C++, for the update
// check's tests and benchmarks.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.h"

namespace https_support {

// The server on a free port of 127.0.0.1 with a folder of its own, stopped
// and removed at the end of the scope.
class HttpsServer {
 public:
  HttpsServer() {
    const std::filesystem::path script = std::filesystem::path(__FILE__).parent_path() / "https_server.py";
    pid_ = test_support::spawn({"/usr/bin/python3", script.string(), dir_.path().string()},
                               dir_.path() / "server.out", dir_.path() / "server.out");
    if (pid_ > 0 &&
        test_support::eventually([this] { return std::filesystem::exists(dir_.path() / "port"); },
                                 std::chrono::seconds(120))) {
      port_ = test_support::read_file(dir_.path() / "port");
    }
  }
  ~HttpsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      test_support::reap(pid_);
    }
  }
  HttpsServer(const HttpsServer &) = delete;
  HttpsServer &operator=(const HttpsServer &) = delete;

  // Whether it listens; else what it said.
  bool listening() const { return !port_.empty(); }
  std::string output() const { return test_support::read_file(dir_.path() / "server.out"); }

  std::string url(std::string_view path) const { return "https://127.0.0.1:" + port_ + std::string(path); }
  std::filesystem::path ca_file() const { return dir_.path() / "tls" / "ca.pem"; }
  void put(std::string_view name, std::span<const uint8_t> bytes) const {
    std::ofstream(dir_.path() / "www" / name, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_.path() / "requests.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  test_support::TempDir dir_;
  pid_t pid_ = -1;
  std::string port_;
};

}  // namespace https_support
