// File descriptors: owned ones, and writing all of a buffer to one.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>

// A file descriptor owned by one object and closed with it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now, with the close's own result: a delayed write error shows here.
  bool close();

 private:
  int fd_ = -1;
};

// Writes all of bytes at the file's position; the errno of a failure.
std::expected<void, int> write_all(int fd, std::span<const uint8_t> bytes);
