// What the writers of the crash folder's files share: this process's number,
// which names its files there, and a whole-file write that a signal handler
// may make.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "base/file_handle.h"

inline uint32_t own_pid() { return static_cast<uint32_t>(::getpid()); }

// Creates or truncates a regular file and writes it whole. Whatever else
// stands at the path (a FIFO, a link, a device) is not written through.
// Async-signal-safe.
inline bool write_whole(const char* file, std::string_view data) {
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  write_all(fd, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  return ::close(fd) == 0 && ok;
}
