// The crash prompt's report. Its files come from a run that went wrong, so
// none is trusted to be what its name says: only regular files are read,
// without following links or waiting for a writer, and within a bound.
#include "shell/crash_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "base/log.h"
#include "base/utf8.h"
#include "base/version.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogHeading = "\nLast log lines:\n";
constexpr std::string_view kTrimSeparator = "\n\u2026\nLast log lines:\n";
constexpr size_t kLogLinesInReport = 40;
// A report file of a real crash is a few kilobytes.
constexpr off_t kMaxReportFile = 1024 * 1024;
// The log's own rewrite reads back no more than this of it either.
constexpr off_t kLogTail = 64 * 1024;
constexpr size_t kMaxEncodedBody = 1900;

bool has_prefix(std::string_view name, std::string_view prefix) {
  return name.size() >= 6 && name.starts_with(prefix);
}

bool is_crash_file(std::string_view name) {
  return has_prefix(name, "ended-") || has_prefix(name, "panic-") || has_prefix(name, "fault-");
}

// The last `tail` bytes of a regular file (all of a shorter one) and the
// file's size; none when it is anything else or cannot be read.
struct FileBytes {
  std::string data;
  off_t size = 0;
};

std::optional<FileBytes> read_regular_file_tail(const fs::path &file, off_t tail) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<FileBytes> result;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t start = std::max<off_t>(st.st_size - tail, 0);
    std::string data(static_cast<size_t>(st.st_size - start), '\0');
    size_t got = 0;
    bool failed = false;
    while (got < data.size()) {
      const ssize_t n = ::pread(fd, data.data() + got, data.size() - got, start + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
    if (!failed) result = FileBytes{std::move(data), st.st_size};
  }
  ::close(fd);
  return result;
}

// The whole of a regular file of at most max_size bytes.
std::optional<std::string> read_regular_file(const fs::path &file, off_t max_size) {
  std::optional<FileBytes> bytes = read_regular_file_tail(file, max_size + 1);
  if (!bytes || bytes->size > max_size) return std::nullopt;
  return std::move(bytes->data);
}

// The last lines of the log, newest last, joined by LF; none when it cannot
// be read as UTF-8. Only its tail is read, from the first whole line in it:
// whatever the file has grown to, the prompt neither waits nor fills memory
// for it.
std::string last_log_lines(const fs::path &folder) {
  // One byte more shows whether the tail begins a line.
  const std::optional<FileBytes> tail = read_regular_file_tail(folder / "log.txt", kLogTail + 1);
  if (!tail) return {};
  std::string_view text = tail->data;
  if (tail->size > kLogTail + 1) {
    const size_t lf = text.find('\n');
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
  }
  if (!valid_utf8(text)) return {};
  const std::vector<std::string_view> lines = split_lines(text);
  std::string out;
  for (size_t i = lines.size() - std::min(lines.size(), kLogLinesInReport); i < lines.size(); ++i) {
    out.append(lines[i]);
    if (i + 1 < lines.size()) out += '\n';
  }
  return out;
}

// The value of one os-release variable: shell-like, optionally in single or
// double quotes, with backslash escapes inside double quotes.
std::optional<std::string> os_release_value(std::string_view content, std::string_view key) {
  for (std::string_view line : split_lines(content)) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view raw = line.substr(key.size() + 1);
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
    if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') return std::string(raw.substr(1, raw.size() - 2));
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      raw = raw.substr(1, raw.size() - 2);
      std::string value;
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
      return value;
    }
    return std::string(raw);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> list_crash_files(const fs::path &folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (is_crash_file(name)) names.push_back(std::move(name));
  }
  std::ranges::sort(names);
  return names;
}

std::string_view crash_prompt_title(std::span<const std::string> names) {
  const bool fault = std::ranges::any_of(
      names, [](const std::string &name) { return has_prefix(name, "panic-") || has_prefix(name, "fault-"); });
  return fault ? kCrashTitleFault : kCrashTitleEnded;
}

std::string system_text_from(std::string_view os_release, std::optional<std::string_view> kernel_release) {
  std::string name = with_replacements(os_release_value(os_release, "PRETTY_NAME").value_or(""));
  if (name.empty()) name = "Linux";
  const std::string release = kernel_release && !kernel_release->empty() ? with_replacements(*kernel_release) : "?";
  return name + " (kernel " + release + ")";
}

std::string system_text() {
  std::optional<std::string> os_release = read_regular_file("/etc/os-release", kMaxReportFile);
  if (!os_release) os_release = read_regular_file("/usr/lib/os-release", kMaxReportFile);
  struct utsname names {};
  const bool known = ::uname(&names) == 0;
  return system_text_from(os_release.value_or(""),
                          known ? std::optional<std::string_view>(names.release) : std::nullopt);
}

std::string machine_architecture() {
  struct utsname names {};
  if (::uname(&names) != 0 || names.machine[0] == '\0') return "?";
  return with_replacements(names.machine);
}

std::string crash_report(const fs::path &folder, std::string_view system, std::string_view architecture) {
  std::string report = std::string(kProductName) + " " + std::string(kDisplayVersion) + " (" +
                       std::to_string(kBuildNumber) + "), " + std::string(system) + ", " +
                       std::string(architecture) + "\n\n";
  for (const std::string &name : list_crash_files(folder)) {
    if (name.starts_with("ended-")) {
      report += "A run ended without quitting (" + with_replacements(name) + ").\n";
      continue;
    }
    const std::optional<std::string> text = read_regular_file(folder / name, kMaxReportFile);
    if (text && valid_utf8(*text)) report += *text;
    report += '\n';
  }
  report += kLogHeading;
  report += last_log_lines(folder);
  return scrub_user_profile(report);
}

std::string trim_report(std::string_view text, size_t budget) {
  if (char_count(text) <= budget) return std::string(text);
  const size_t marker = text.find(kLogHeading);
  const std::string_view head = text.substr(0, marker);
  const std::string_view tail = marker == std::string_view::npos ? std::string_view() : text.substr(marker + kLogHeading.size());

  const std::string_view kept_head = first_chars(head, budget * 2 / 3);
  const size_t head_chars = char_count(kept_head);
  const size_t room = budget > head_chars + 40 ? budget - head_chars - 40 : 0;

  const std::vector<std::string_view> lines = split_lines(tail);
  size_t used = 0;
  auto first_kept = lines.end();
  while (first_kept != lines.begin()) {
    const size_t chars = char_count(*(first_kept - 1));
    if (used + chars + 1 > room) break;
    used += chars + 1;
    --first_kept;
  }

  std::string out(kept_head);
  out += kTrimSeparator;
  for (auto it = first_kept; it != lines.end(); ++it) {
    if (it != first_kept) out += '\n';
    out.append(*it);
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                       b == '.' || b == '_' || b == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

std::string crash_mail_link(std::string_view report) {
  size_t budget = 1800;
  std::string body = percent_encode(trim_report(report, budget));
  while (body.size() > kMaxEncodedBody) {
    body = percent_encode(trim_report(report, budget - 100));
    if (budget < 401) break;
    budget -= 100;
  }
  const std::string subject =
      percent_encode(std::string(kProductName) + " " + std::string(kDisplayVersion) + " crash report");
  return "mailto:" + std::string(kSupportAddress) + "?subject=" + subject + "&body=" + body;
}

void delete_crash_files(const fs::path &folder) {
  // Listed anew: the names are the folder's own bytes, whatever the report
  // showed of them. Whatever stands at such a name goes, a folder with all
  // it holds too (a link is removed, not followed): anything left would make
  // every start ask again.
  std::error_code ignored;
  for (const std::string &name : list_crash_files(folder)) fs::remove_all(folder / name, ignored);
}

void crash_prompt(const fs::path *folder, bool &modal, const CrashPromptSeams &seams) {
  const std::vector<std::string> names = folder != nullptr ? list_crash_files(*folder) : std::vector<std::string>{};
  modal = true;
  const std::optional<std::string> pressed = seams.ask(crash_prompt_title(names));
  modal = false;
  if (pressed == kCrashSendButton) {
    const std::string report = folder != nullptr ? crash_report(*folder, seams.system_text(), seams.architecture()) : "";
    seams.open_link(crash_mail_link(report));
  }
  if (folder != nullptr) delete_crash_files(*folder);
}
