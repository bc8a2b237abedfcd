// What the writers of the crash folder's files share: this process's number,
// which names its files there, and a whole-file write that a signal handler
// may make.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

inline uint32_t own_pid() { return static_cast<uint32_t>(::getpid()); }

// Creates or truncates a regular file and writes it whole. Whatever else
// stands at the path (a FIFO, a link, a device) is not written through.
// Async-signal-safe.
inline bool write_whole(const char* file, std::string_view data) {
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  while (ok && !data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) data.remove_prefix(static_cast<size_t>(n));
  }
  return ::close(fd) == 0 && ok;
}
