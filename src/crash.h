// The program's folders on disk, the shared rolling log and the markers that
// let the next start tell whether the last run ended normally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

// The data folder: $XDG_DATA_HOME/Quaverly, else $HOME/.local/share/Quaverly,
// else the relative folder "Quaverly". Every call creates it with its missing
// parents (a failure is ignored) and returns the path either way.
std::filesystem::path app_data_dir();

// The crash folder once init_crash_folder has published it, null before.
// Set once per process and never changed or freed afterwards, so any thread
// may read it without a lock.
const std::filesystem::path* crash_dir();

// Start-up: creates <data_dir>/Crash, publishes it as crash_dir (a later call
// does not replace it), renames the "running-N" markers that other runs left
// behind to "ended-N" (but not those of a run still going, as
// is_running_instance tells) and writes this process's own "running-N"
// marker. Failures are ignored.
void init_crash_folder(const std::filesystem::path& data_dir);

// For tests, which run many start-ups in one process: takes the published
// crash folder back, so that the next init_crash_folder publishes anew. The
// program itself never calls it.
void forget_crash_folder_for_tests();

// Whether process `pid` exists and runs the same executable file as this
// process.
bool is_running_instance(uint32_t pid);

// Deletes this process's running marker; nothing before init_crash_folder.
// Async-signal-safe and harmless to repeat.
void remove_running_marker();

// Appends one time-stamped line to "log.txt" in crash_dir, the message as
// single_line_text gives it, scrubbed, keeping the last 200 lines of what the
// last 64 KiB of the old log hold in whole lines; nothing before crash_dir is
// set. One call is one line, whatever the message holds. An old log that is
// not a regular file counts as empty and is replaced. Callable from any
// thread; failures are silent.
void log_line(std::string_view message);

// log_line, and the same one line on standard error, for the modules whose
// lines are also printed.
void log_and_print(std::string_view message);

// log_line over the given crash folder instead of crash_dir.
void log_line_in(const std::filesystem::path& crash_folder, std::string_view message);

// The text as one line of valid UTF-8 that drives no terminal: every
// ill-formed sequence, line break (LF, CR, VT, FF, NEL, U+2028, U+2029) and
// other control character (C0, DEL, C1) becomes U+FFFD. For a log line, and
// for the same text printed to standard error beside it.
std::string single_line_text(std::string_view text);

// The text with every occurrence of the user's home folder ($HOME) replaced
// by "~".
std::string scrub_user_profile(std::string_view text);

// "YYYY-MM-DD HH:MM:SS" (UTC) for seconds since 1970-01-01 00:00:00 UTC;
// earlier times give that instant.
std::string log_time_stamp(int64_t seconds_since_epoch);

// ---- Panic and fault reports

// A broken invariant: ends the whole process at once. With the panic hook
// installed and crash_dir set, "panic-<pid>.txt" is written first; the
// report on standard error ("Quaverly: internal error: <message>" and the
// place) goes out either way.
[[noreturn]] void internal_error(std::string_view message,
                                 std::source_location where = std::source_location::current());

// Start-up: panic reports for internal_error, for an exception that nothing
// caught (std::terminate) and for the toolkit's fatal messages. Each then
// carries on as it would have without the hook: the report on standard
// error, the terminate handler and the message handler that were there
// before (which also keeps the toolkit's other messages going where they
// went).
void install_panic_hook();

// Start-up: sets the fault file to <crash_folder>/fault-<pid>.txt (none when
// crash_folder is null) and handles SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT
// and SIGTRAP: the handler writes the fault file and then lets the signal end
// the process as its default action would. The handler runs on the thread's
// alternate signal stack where it has one (spawn_thread gives every thread
// it starts one), so a stack overflow is reported too. When the faulting
// instruction lies where nothing is mapped (a call through a null function
// pointer), the back-trace goes on from the return address the call left.
void install_fault_handlers(const std::filesystem::path* crash_folder);

// What a panic report says: where the error was raised and its text, if it
// had one.
struct PanicInfo {
  std::string_view file;
  uint32_t line = 0;
  uint32_t column = 0;
  std::optional<std::string_view> message;
};

// One return address of a back-trace and the loaded module it lies in.
struct BacktraceFrame {
  uintptr_t address = 0;
  bool in_module = false;
  uintptr_t module_base = 0;
  // The program's own executable, whatever its file is called.
  bool own_executable = false;
  // The module's file; only its last component is shown.
  std::string_view module_path;
};

inline constexpr size_t kBacktraceFrames = 48;

// The return addresses of the calling thread, beginning with its caller's,
// at most kBacktraceFrames of them, each located as locate_address does.
// Async-signal-safe.
size_t capture_backtrace(std::span<BacktraceFrame> out);

// The module that holds `address`, looked up with dladdr. Async-signal-safe.
BacktraceFrame locate_address(uintptr_t address);

// Text built in a buffer the caller owns, as a signal handler may, without
// the allocator. What does not fit is dropped.
class FixedText {
 public:
  explicit FixedText(std::span<char> buffer) : buffer_(buffer) {}
  void append(std::string_view text);
  void append_decimal(uint64_t value);
  // Lower-case digits without leading zeros, or upper-case ones padded to
  // `width`.
  void append_hex(uint64_t value, bool upper = false, size_t width = 0);
  std::string_view view() const { return {buffer_.data(), size_}; }

 private:
  std::span<char> buffer_;
  size_t size_ = 0;
};

// "  <index>  <module>  +0x<offset>" for an address in a module (the own
// executable named "Quaverly.exe"), else "  <index>  0x<address>"; no LF.
void append_backtrace_line(FixedText& out, size_t index, const BacktraceFrame& frame);

// The name of a fault's exception code, "exception 0x%08X" when it has none.
void append_exception_name(FixedText& out, uint32_t code);

// The whole fault file: "Quaverly <version> quit unexpectedly: <name>", the
// frame-0 line (the faulting instruction) and the back-trace, each ending
// with LF.
void append_fault_report(FixedText& out, uint32_t code, const BacktraceFrame& frame0,
                         std::span<const BacktraceFrame> backtrace);

// The whole panic file: "Quaverly <version> panicked: panicked at
// <file>:<line>:<column>", then ":" LF and the message when there is one,
// an empty line and the back-trace; description and back-trace scrubbed.
std::string panic_report(const PanicInfo& info, std::span<const BacktraceFrame> backtrace);

// The exception code a fault signal stands for, with its si_code, the
// address it names and the stack pointer at the fault.
uint32_t fault_exception_code(int signal_number, int signal_code, uintptr_t fault_address,
                              uintptr_t stack_pointer);
