// File descriptors.
#include "base/file_handle.h"

#include <unistd.h>

#include <cerrno>

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// fd_ becomes -1 before the close, so the destructor never closes the same number again, even
// after a failure; an empty object returns false.
bool UniqueFd::close() { return ::close(std::exchange(fd_, -1)) == 0; }

std::expected<void, int> write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    // A write that takes nothing sets no errno, and retrying it could loop forever.
    if (n == 0) return std::unexpected(EIO);
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}
