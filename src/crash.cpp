// The data folder, the rolling log, the run markers and the panic and fault
// reports. Everything here is best effort: a folder or file that cannot be
// made costs the crash features some information, never the program its run,
// so no failure is reported.
#include "crash.h"

#include "utf8.h"
#include "version.h"

#define UNW_LOCAL_ONLY
#include <dlfcn.h>
#include <fcntl.h>
#include <libunwind.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <QtGlobal>
#include <QString>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRunningPrefix = "running-";
constexpr size_t kLogLines = 200;
// How much of an old log is read back: far more than 200 lines of ordinary
// messages, and a bound on the time and memory of a call whatever the file
// has grown to.
constexpr size_t kLogTail = 64 * 1024;

struct CrashFolder {
  fs::path dir;
  // The marker's full path is made once here so that removing it needs no
  // allocation and works inside a signal handler.
  std::string running_marker;
  // The folders that tests published before this one and then forgot: still
  // reachable, since a thread may be reading one yet.
  const CrashFolder* forgotten_before = nullptr;
};

// Set once, never freed: threads may read it until the process is gone.
std::atomic<const CrashFolder*> published{nullptr};
// The latest of the folders that forget_crash_folder_for_tests took back.
std::atomic<const CrashFolder*> forgotten{nullptr};

// Serialises every rewrite of the log: two overlapping read-modify-writes
// would each start from the same old content and one new line would be lost.
std::mutex& log_mutex() {
  static std::mutex* const m = new std::mutex;
  return *m;
}

uint32_t own_pid() { return static_cast<uint32_t>(::getpid()); }

const char* non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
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

// Creates or truncates a regular file and writes it whole. Whatever else
// stands at the path (a FIFO, a link, a device) is not written through.
// Async-signal-safe.
bool write_whole(const char* file, std::string_view data) {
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

int64_t now_seconds() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now().time_since_epoch()).count();
}

// The number of a "running-N" marker: an optional "+", then decimal digits
// only, within 32 bits.
std::optional<uint32_t> marker_number(std::string_view name) {
  if (name.size() <= kRunningPrefix.size() || !name.starts_with(kRunningPrefix)) return std::nullopt;
  std::string_view digits = name.substr(kRunningPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

void publish(const fs::path& folder) {
  if (published.load(std::memory_order_acquire) != nullptr) return;
  auto* cell = new CrashFolder{folder, (folder / (std::string(kRunningPrefix) + std::to_string(own_pid()))).string(),
                               forgotten.load(std::memory_order_acquire)};
  const CrashFolder* none = nullptr;
  if (!published.compare_exchange_strong(none, cell, std::memory_order_release, std::memory_order_relaxed)) {
    delete cell;
  }
}

// Runs that ended without removing their marker were cut short; renaming
// their markers keeps that knowledge for the crash prompt without counting
// them again at the following start. A marker whose run is still going (an
// instance this start could not reach) is not one of them.
void mark_ended_runs(const fs::path& folder) {
  const uint32_t own = own_pid();
  std::vector<std::pair<std::string, uint32_t>> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    const std::optional<uint32_t> n = marker_number(name);
    if (n && *n != own && !is_running_instance(*n)) found.emplace_back(std::move(name), *n);
  }
  for (const auto& [name, n] : found) {
    fs::rename(folder / name, folder / ("ended-" + std::to_string(n)), ec);
  }
}

}  // namespace

fs::path app_data_dir() {
  fs::path base;
  if (const char* xdg = non_empty_env("XDG_DATA_HOME"); xdg != nullptr && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else if (const char* home = non_empty_env("HOME")) {
    base = fs::path(home) / ".local" / "share";
  }
  fs::path dir = base / "Quaverly";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

bool is_running_instance(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // The executable's link is what identifies the program: a process id alone
  // may have been reused by anything since the marker was written. A zombie
  // or a process of another user has no readable link and does not count.
  struct stat self {}, other {};
  return ::stat("/proc/self/exe", &self) == 0 &&
         ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &other) == 0 && self.st_dev == other.st_dev &&
         self.st_ino == other.st_ino;
}

const fs::path* crash_dir() {
  const CrashFolder* cell = published.load(std::memory_order_acquire);
  return cell != nullptr ? &cell->dir : nullptr;
}

void init_crash_folder(const fs::path& data_dir) {
  const fs::path folder = data_dir / "Crash";
  std::error_code ec;
  fs::create_directories(folder, ec);
  publish(folder);
  const CrashFolder* cell = published.load(std::memory_order_acquire);
  if (cell == nullptr) return;
  mark_ended_runs(cell->dir);
  write_whole(cell->running_marker.c_str(), kDisplayVersion);
}

void forget_crash_folder_for_tests() {
  if (const CrashFolder* cell = published.exchange(nullptr, std::memory_order_acq_rel)) {
    forgotten.store(cell, std::memory_order_release);
  }
}

void remove_running_marker() {
  if (const CrashFolder* cell = published.load(std::memory_order_acquire)) ::unlink(cell->running_marker.c_str());
}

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


// ---- Panic and fault reports

namespace {

// The exception codes of the report files are the other platform's status
// values of the same names; a signal is reported as the code of the
// exception that the same fault raises there.
constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kInPageError = 0xC0000006;
constexpr uint32_t kIllegalInstruction = 0xC000001D;
constexpr uint32_t kArrayBoundsExceeded = 0xC000008C;
constexpr uint32_t kFloatDivideByZero = 0xC000008E;
constexpr uint32_t kFloatInexactResult = 0xC000008F;
constexpr uint32_t kFloatInvalidOperation = 0xC0000090;
constexpr uint32_t kFloatOverflow = 0xC0000091;
constexpr uint32_t kFloatUnderflow = 0xC0000093;
constexpr uint32_t kIntDivideByZero = 0xC0000094;
constexpr uint32_t kIntOverflow = 0xC0000095;
constexpr uint32_t kPrivilegedInstruction = 0xC0000096;
constexpr uint32_t kStackOverflow = 0xC00000FD;
// What abort() ends a process with there (a fast fail), so SIGABRT maps to
// it: a failed check in a library, a detected heap or stack corruption.
constexpr uint32_t kStackBufferOverrun = 0xC0000409;
constexpr uint32_t kDatatypeMisalignment = 0x80000002;
constexpr uint32_t kBreakpoint = 0x80000003;

struct ExceptionName {
  uint32_t code;
  std::string_view name;
};

constexpr ExceptionName kExceptionNames[] = {
    {kAccessViolation, "EXCEPTION_ACCESS_VIOLATION"},
    {kStackOverflow, "EXCEPTION_STACK_OVERFLOW"},
    {kIllegalInstruction, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {kIntDivideByZero, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {kStackBufferOverrun, "STATUS_STACK_BUFFER_OVERRUN"},
    {kBreakpoint, "EXCEPTION_BREAKPOINT"},
};

// Only the guard page below a stack faults this close to the stack
// pointer: everything above it down to the guard is the thread's own mapped
// stack.
constexpr uintptr_t kStackOverflowReach = 64 * 1024;

// SIGTRAP is how GLib's fatal errors end a process, and the toolkit's event
// loop runs on GLib.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};

// Room for the header, the frame-0 line and 48 back-trace lines with file
// names of the longest length a file system allows.
constexpr size_t kFaultReportBytes = 16 * 1024;
constexpr size_t kLineBytes = 512;

// Set once, never freed: the fault handler may read it on any thread.
std::atomic<const std::string*> fault_file{nullptr};

std::atomic<bool> panic_hook_installed{false};
std::terminate_handler previous_terminate = nullptr;
QtMessageHandler previous_message_handler = nullptr;

uintptr_t own_executable_base() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&own_executable_base), &info) == 0) return 0;
  return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

// Read once at installation: sysconf is not safe to call in the handler.
size_t page_size = 4096;

// Whether any mapping holds the address. Async-signal-safe.
bool is_mapped(uintptr_t address) {
  unsigned char resident = 0;
  return ::mincore(reinterpret_cast<void*>(address & ~(page_size - 1)), 1, &resident) == 0 || errno != ENOMEM;
}

// The word at an address that may not be readable: the kernel copies it
// into a pipe, or refuses, where a plain read would fault inside the
// handler. Async-signal-safe.
std::optional<uintptr_t> read_word(uintptr_t address) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  uintptr_t word = 0;
  const bool copied = ::write(pipe_fds[1], reinterpret_cast<const void*>(address), sizeof word) == sizeof word &&
                      ::read(pipe_fds[0], &word, sizeof word) == sizeof word;
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  return copied ? std::optional(word) : std::nullopt;
}

static_assert(std::is_same_v<unw_context_t, ucontext_t>, "libunwind starts from a signal's context");

#if defined(__x86_64__)
uintptr_t instruction_pointer(const ucontext_t& context) {
  return static_cast<uintptr_t>(context.uc_mcontext.gregs[REG_RIP]);
}
uintptr_t stack_pointer(const ucontext_t& context) { return static_cast<uintptr_t>(context.uc_mcontext.gregs[REG_RSP]); }
// A call to where no code lies faults before the callee makes a frame: the
// return address the call pushed is on top of the stack.
bool return_to_caller(ucontext_t& context) {
  const uintptr_t sp = stack_pointer(context);
  const std::optional<uintptr_t> caller = read_word(sp);
  if (!caller) return false;
  context.uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(*caller);
  context.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(sp + sizeof(uintptr_t));
  return true;
}
#elif defined(__aarch64__)
uintptr_t instruction_pointer(const ucontext_t& context) { return context.uc_mcontext.pc; }
uintptr_t stack_pointer(const ucontext_t& context) { return context.uc_mcontext.sp; }
// A branch with link keeps the return address in the link register.
bool return_to_caller(ucontext_t& context) {
  context.uc_mcontext.pc = context.uc_mcontext.regs[30];
  return true;
}
#else
#error "the fault handler reads the faulting instruction on x86-64 and AArch64 only"
#endif

// The faulting frame and its callers when the faulting instruction lies
// where nothing is mapped (a call through a null or stale function pointer):
// no unwinder finds a way out of such a frame, so the back-trace would end
// at the signal. Starts from the return address the call left; nothing when
// that is not an address in a loaded module. Async-signal-safe.
size_t capture_from_unmapped_frame(const ucontext_t& fault, std::span<BacktraceFrame> out) {
  ucontext_t caller = fault;
  if (out.size() < 2 || !return_to_caller(caller)) return 0;
  const BacktraceFrame returns_to = locate_address(instruction_pointer(caller));
  if (!returns_to.in_module) return 0;
  out[0] = locate_address(instruction_pointer(fault));
  unw_cursor_t cursor;
  if (::unw_init_local(&cursor, &caller) != 0) return 0;
  size_t count = 1;
  do {
    unw_word_t ip = 0;
    if (::unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
    out[count++] = locate_address(ip);
  } while (count < out.size() && ::unw_step(&cursor) > 0);
  return count;
}

// Runs on the faulting thread, on its alternate stack when it has one. The
// default action is back already (SA_RESETHAND) and every fault signal is
// blocked, so a fault inside the handler ends the process at once instead of
// coming back here.
void on_fault(int signal_number, siginfo_t* info, void* context) {
  const int saved = errno;
  if (const std::string* file = fault_file.load(std::memory_order_acquire)) {
    const auto& registers = *static_cast<const ucontext_t*>(context);
    const uint32_t code = fault_exception_code(signal_number, info->si_code,
                                               reinterpret_cast<uintptr_t>(info->si_addr), stack_pointer(registers));
    BacktraceFrame frames[kBacktraceFrames];
    size_t count = capture_backtrace(frames);
    const uintptr_t ip = instruction_pointer(registers);
    if (!is_mapped(ip)) count += capture_from_unmapped_frame(registers, std::span(frames).subspan(count));
    char buffer[kFaultReportBytes];
    FixedText text(buffer);
    append_fault_report(text, code, locate_address(ip), std::span(frames, count));
    write_whole(file->c_str(), text.view());
  }
  // A fault would come back when the handler returns; a raised or sent
  // signal would not. Raised again, it stays pending until then and ends the
  // process either way, with the signal's own exit status.
  ::raise(signal_number);
  errno = saved;
}

// A panic ends through abort(); it has its report already and must not
// leave a fault file beside it.
void let_abort_end_unreported() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGABRT, &action, nullptr);
}

// Never raises an error of its own: whatever fails, the caller goes on to
// the report on standard error.
void write_panic_file(const PanicInfo& info) noexcept {
  const fs::path* folder = crash_dir();
  if (folder == nullptr) return;
  BacktraceFrame frames[kBacktraceFrames];
  const size_t count = capture_backtrace(frames);
  try {
    const fs::path file = *folder / ("panic-" + std::to_string(own_pid()) + ".txt");
    write_whole(file.c_str(), panic_report(info, std::span(frames, count)));
  } catch (...) {
  }
}

// The text an exception carries, for what the terminate handler reports.
std::optional<std::string> current_exception_text() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return std::nullopt;
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return std::string("uncaught exception: ") + e.what();
  } catch (const std::string& text) {
    return "uncaught exception: " + text;
  } catch (const char* text) {
    return std::string("uncaught exception: ") + (text != nullptr ? text : "");
  } catch (...) {
  }
  return std::nullopt;
}

// The place is the handler's own: the run-time does not say where the
// exception was thrown.
void on_terminate() {
  try {
    const std::optional<std::string> text = current_exception_text();
    const std::source_location here = std::source_location::current();
    write_panic_file({here.file_name(), here.line(), here.column(),
                      text ? std::optional<std::string_view>(*text) : std::nullopt});
  } catch (...) {
  }
  let_abort_end_unreported();
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

// The toolkit names the place only in builds that record it; otherwise it
// is this handler's. Qt ends the process itself once the handlers return.
void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    try {
      const std::string message = text.toStdString();
      const std::source_location here = std::source_location::current();
      write_panic_file(context.file != nullptr
                           ? PanicInfo{context.file, static_cast<uint32_t>(std::max(context.line, 0)), 0, message}
                           : PanicInfo{here.file_name(), here.line(), here.column(), message});
    } catch (...) {
    }
    let_abort_end_unreported();
  }
  previous_message_handler(type, context, text);
}

}  // namespace

void FixedText::append(std::string_view text) {
  const size_t n = std::min(text.size(), buffer_.size() - size_);
  std::copy_n(text.data(), n, buffer_.data() + size_);
  size_ += n;
}

void FixedText::append_decimal(uint64_t value) {
  char digits[20];
  size_t n = 0;
  do {
    digits[sizeof digits - ++n] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  append({digits + sizeof digits - n, n});
}

void FixedText::append_hex(uint64_t value, bool upper, size_t width) {
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char digits[16];
  size_t n = 0;
  do {
    digits[sizeof digits - ++n] = alphabet[value & 0xf];
    value >>= 4;
  } while (value != 0 || n < std::min(width, sizeof digits));
  append({digits + sizeof digits - n, n});
}

void append_backtrace_line(FixedText& out, size_t index, const BacktraceFrame& frame) {
  out.append("  ");
  out.append_decimal(index);
  out.append("  ");
  if (!frame.in_module) {
    out.append("0x");
    out.append_hex(frame.address);
    return;
  }
  if (frame.own_executable) {
    out.append(kProductName);
    out.append(".exe");
  } else {
    const size_t slash = frame.module_path.rfind('/');
    out.append(slash == std::string_view::npos ? frame.module_path : frame.module_path.substr(slash + 1));
  }
  out.append("  +0x");
  out.append_hex(frame.address - frame.module_base);
}

void append_exception_name(FixedText& out, uint32_t code) {
  for (const ExceptionName& known : kExceptionNames) {
    if (known.code == code) return out.append(known.name);
  }
  out.append("exception 0x");
  out.append_hex(code, true, 8);
}

void append_fault_report(FixedText& out, uint32_t code, const BacktraceFrame& frame0,
                         std::span<const BacktraceFrame> backtrace) {
  out.append(kProductName);
  out.append(" ");
  out.append(kDisplayVersion);
  out.append(" quit unexpectedly: ");
  append_exception_name(out, code);
  out.append("\n");
  append_backtrace_line(out, 0, frame0);
  out.append("\n");
  for (size_t i = 0; i < backtrace.size(); ++i) {
    if (i > 0) out.append("\n");
    append_backtrace_line(out, i, backtrace[i]);
  }
  out.append("\n");
}

std::string panic_report(const PanicInfo& info, std::span<const BacktraceFrame> backtrace) {
  std::string description = "panicked at " + std::string(info.file) + ":" + std::to_string(info.line) + ":" +
                            std::to_string(info.column);
  if (info.message) {
    description += ":\n";
    description += *info.message;
  }
  std::string lines;
  for (size_t i = 0; i < backtrace.size(); ++i) {
    char buffer[kLineBytes];
    FixedText line(buffer);
    append_backtrace_line(line, i, backtrace[i]);
    if (i > 0) lines += '\n';
    lines += line.view();
  }
  return std::string(kProductName) + " " + std::string(kDisplayVersion) +
         " panicked: " + scrub_user_profile(description) + "\n\n" + scrub_user_profile(lines) + "\n";
}

uint32_t fault_exception_code(int signal_number, int signal_code, uintptr_t fault_address,
                              uintptr_t stack_pointer) {
  switch (signal_number) {
    case SIGSEGV: {
      const uintptr_t distance =
          fault_address < stack_pointer ? stack_pointer - fault_address : fault_address - stack_pointer;
      return distance < kStackOverflowReach ? kStackOverflow : kAccessViolation;
    }
    case SIGBUS:
      return signal_code == BUS_ADRALN ? kDatatypeMisalignment : kInPageError;
    case SIGILL:
      return signal_code == ILL_PRVOPC || signal_code == ILL_PRVREG ? kPrivilegedInstruction : kIllegalInstruction;
    case SIGFPE:
      switch (signal_code) {
        case FPE_INTDIV: return kIntDivideByZero;
        case FPE_INTOVF: return kIntOverflow;
        case FPE_FLTDIV: return kFloatDivideByZero;
        case FPE_FLTOVF: return kFloatOverflow;
        case FPE_FLTUND: return kFloatUnderflow;
        case FPE_FLTRES: return kFloatInexactResult;
        case FPE_FLTSUB: return kArrayBoundsExceeded;
        default: return kFloatInvalidOperation;
      }
    case SIGABRT:
      return kStackBufferOverrun;
    case SIGTRAP:
      return kBreakpoint;
    default:
      return 0;
  }
}

BacktraceFrame locate_address(uintptr_t address) {
  BacktraceFrame frame;
  frame.address = address;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fbase == nullptr) return frame;
  frame.in_module = true;
  frame.module_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  frame.own_executable = frame.module_base == own_executable_base();
  frame.module_path = info.dli_fname != nullptr ? info.dli_fname : "";
  return frame;
}

[[gnu::noinline]] size_t capture_backtrace(std::span<BacktraceFrame> out) {
  // One more than asked for: the first address is this function's own.
  void* addresses[kBacktraceFrames + 1];
  const size_t wanted = std::min(out.size(), kBacktraceFrames) + 1;
  const int got = ::unw_backtrace(addresses, static_cast<int>(wanted));
  size_t count = 0;
  for (int i = 1; i < got; ++i) out[count++] = locate_address(reinterpret_cast<uintptr_t>(addresses[i]));
  return count;
}

void internal_error(std::string_view message, std::source_location where) {
  const PanicInfo info{where.file_name(), where.line(), where.column(), message};
  if (panic_hook_installed.load(std::memory_order_acquire)) write_panic_file(info);
  std::fprintf(stderr, "Quaverly: internal error: %.*s\n  at %s:%u:%u\n", static_cast<int>(message.size()),
               message.data(), where.file_name(), static_cast<unsigned>(where.line()),
               static_cast<unsigned>(where.column()));
  std::fflush(stderr);
  let_abort_end_unreported();
  std::abort();
}

void install_panic_hook() {
  if (panic_hook_installed.exchange(true, std::memory_order_acq_rel)) return;
  previous_terminate = std::set_terminate(on_terminate);
  previous_message_handler = qInstallMessageHandler(on_qt_message);
}

void install_fault_handlers(const fs::path* crash_folder) {
  if (crash_folder != nullptr && fault_file.load(std::memory_order_acquire) == nullptr) {
    auto* file = new std::string((*crash_folder / ("fault-" + std::to_string(own_pid()) + ".txt")).string());
    const std::string* none = nullptr;
    if (!fault_file.compare_exchange_strong(none, file, std::memory_order_release, std::memory_order_relaxed)) {
      delete file;
    }
  }
  page_size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : kFaultSignals) sigaddset(&action.sa_mask, signal_number);
  for (const int signal_number : kFaultSignals) ::sigaction(signal_number, &action, nullptr);
}
