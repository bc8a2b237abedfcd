// The rolling log. Like everything written into the crash folder it is best
// effort: a log that cannot be written costs the crash features some
// information, never the program its run, so no failure is reported.
#include "base/log.h"

#include "base/crash_files.h"
#include "base/data_folder.h"
#include "base/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr size_t kLogLines = 200;
// How much of an old log is read back: far more than 200 lines of ordinary
// messages, and a bound on the time and memory of a call whatever the file
// has grown to.
constexpr size_t kLogTail = 64 * 1024;

// Serialises every rewrite of the log: two overlapping read-modify-writes
// would each start from the same old content and one new line would be lost.
std::mutex& log_mutex() {
  static std::mutex* const m = new std::mutex;
  return *m;
}

// The last kLogTail bytes of a regular file, from the start of the first
// whole line among them; empty when the file is missing or anything but a
// regular file. Nothing on the path is followed or waited for: a link to a
// device would feed the read forever, and a FIFO would hold the log lock
// until a writer came.
std::string read_log_tail(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // One byte before the tail shows whether the tail starts a line.
    const off_t from = std::max<off_t>(st.st_size - static_cast<off_t>(kLogTail) - 1, 0);
    data.resize(static_cast<size_t>(std::min<off_t>(st.st_size - from, kLogTail + 1)));
    size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = ::pread(fd, data.data() + got, data.size() - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
    if (from > 0) {
      const size_t lf = data.find('\n');
      data.erase(0, lf == std::string::npos ? data.size() : lf + 1);
    }
  }
  ::close(fd);
  return data;
}

int64_t now_seconds() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void log_line(std::string_view message) {
  if (const fs::path* folder = crash_dir()) log_line_in(*folder, message);
}

void log_and_print(std::string_view message) {
  log_line(message);
  std::fprintf(stderr, "%s\n", single_line_text(message).c_str());
}

void log_line_in(const fs::path& crash_folder, std::string_view message) {
  const std::string text = scrub_user_profile(single_line_text(message));
  const fs::path log = crash_folder / "log.txt";
  // Of this process alone: the lock does not reach an instance running
  // beside this one, whose rewrite must not truncate this one's file.
  const fs::path tmp = crash_folder / ("log-" + std::to_string(::getpid()) + ".tmp");

  std::lock_guard lock(log_mutex());
  std::string old = read_log_tail(log);
  if (!valid_utf8(old)) old.clear();
  const std::vector<std::string_view> lines = split_lines(old);
  const size_t keep = std::min(lines.size(), kLogLines - 1);
  std::string content;
  for (auto it = lines.end() - static_cast<std::ptrdiff_t>(keep); it != lines.end(); ++it) {
    content.append(*it);
    content += '\n';
  }
  content += log_time_stamp(now_seconds());
  content += ' ';
  content += text;
  content += '\n';

  // The old log stays whole on disk until the new one is: a crash halfway
  // through the write must not take the log that explains it with it.
  std::error_code ec;
  if (!write_whole(tmp.c_str(), content)) {
    fs::remove(tmp, ec);
    return;
  }
  fs::rename(tmp, log, ec);
  if (ec) fs::remove(tmp, ec);
}

std::string single_line_text(std::string_view text) {
  // Messages carry text from outside: file names need not be UTF-8 on Linux,
  // and a feed may hold anything. Invalid bytes would make the whole log
  // invalid, and the next rewrite would then throw every old line away; a
  // line break would forge or wipe lines; an escape sequence would drive the
  // terminal that shows the log or standard error.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const DecodedChar c = decode_utf8_at(text, i);
    const bool control = c.code < 0x20 || (c.code >= 0x7F && c.code <= 0x9F) || c.code == 0x2028 || c.code == 0x2029;
    if (c.valid && !control) {
      out.append(text.substr(i, c.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += c.length;
  }
  return out;
}

std::string scrub_user_profile(std::string_view text) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::string(text);
  const std::string_view profile = home;
  // A profile of a few bytes ("/" or the like) would eat every slash.
  if (profile.size() <= 3 || !valid_utf8(profile)) return std::string(text);
  std::string slashed(profile);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return replace_all(replace_all(text, profile, "~"), slashed, "~");
}

std::string log_time_stamp(int64_t seconds_since_epoch) {
  const int64_t s = std::max<int64_t>(seconds_since_epoch, 0);
  const int64_t days = s / 86400;
  const int64_t in_day = s % 86400;
  // Civil date from a day count, proleptic Gregorian, in 400-year eras
  // starting on 0000-03-01 (so leap days fall at the end of each year).
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(in_day / 3600),
                static_cast<long long>(in_day / 60 % 60), static_cast<long long>(in_day % 60));
  return buf;
}
