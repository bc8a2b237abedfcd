// The panic hooks and the panic file's text.
#include "base/panic.h"

#include "base/crash_files.h"
#include "base/data_folder.h"
#include "base/log.h"
#include "base/version.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

constexpr size_t kLineBytes = 512;

// Set once by install_panic_hook and read by internal_error, which writes a panic file only when
// it is true.
std::atomic<bool> panic_hook_installed{false};
std::terminate_handler previous_terminate = nullptr;

// The text an exception carries, for what the terminate handler reports.
std::optional<std::string> current_exception_text() {
  // Null when std::terminate was reached with no exception being handled, for instance by a direct
  // call; the report then has no message.
  const std::exception_ptr current = std::current_exception();
  if (!current) return std::nullopt;
  try {
    // Rethrowing lets the catch clauses sort the exception by its type. A thrown int, say, reaches
    // the last clause and yields no text.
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
  // Building the text can itself throw, and that must not keep the process from reaching the steps
  // below.
  try {
    const std::optional<std::string> text = current_exception_text();
    const std::source_location here = std::source_location::current();
    write_panic_file({here.file_name(), here.line(), here.column(),
                      text ? std::optional<std::string_view>(*text) : std::nullopt});
  } catch (...) {
  }
  // Comes before the previous handler, since the default one calls abort() itself and never
  // returns here.
  let_abort_end_unreported();
  if (previous_terminate != nullptr) previous_terminate();
  // A terminate handler may not return, so this ends the process when there was no earlier handler
  // or it came back.
  std::abort();
}

}  // namespace

void let_abort_end_unreported() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGABRT, &action, nullptr);
}

void write_panic_file(const PanicInfo& info) noexcept {
  const fs::path* folder = crash_dir();
  if (folder == nullptr) return;
  BacktraceFrame frames[kBacktraceFrames];
  const size_t count = capture_backtrace(frames);
  // The path and the report allocate. As the function is noexcept, an escaping exception would
  // call std::terminate before internal_error has printed anything.
  try {
    const fs::path file = *folder / ("panic-" + std::to_string(own_pid()) + ".txt");
    write_whole(file.c_str(), panic_report(info, std::span(frames, count)));
  } catch (...) {
  }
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
  // With message "x" at a.cpp:12:5 the head ends in "panicked at a.cpp:12:5:", followed by "x", an
  // empty line and the frames.
  return std::string(kProductName) + " " + std::string(kDisplayVersion) +
         " panicked: " + scrub_user_profile(description) + "\n\n" + scrub_user_profile(lines) + "\n";
}

void internal_error(std::string_view message, std::source_location where) {
  const PanicInfo info{where.file_name(), where.line(), where.column(), message};
  if (panic_hook_installed.load(std::memory_order_acquire)) write_panic_file(info);
  // The message is a view that need not end in a null byte, hence the explicit length.
  std::fprintf(stderr, "Quaverly: internal error: %.*s\n  at %s:%u:%u\n", static_cast<int>(message.size()),
               message.data(), where.file_name(), static_cast<unsigned>(where.line()),
               static_cast<unsigned>(where.column()));
  std::fflush(stderr);
  let_abort_end_unreported();
  std::abort();
}

void install_panic_hook() {
  // A second call must stop here: set_terminate would hand back on_terminate as the previous
  // handler, which would then call itself without end.
  if (panic_hook_installed.exchange(true, std::memory_order_acq_rel)) return;
  previous_terminate = std::set_terminate(on_terminate);
}
