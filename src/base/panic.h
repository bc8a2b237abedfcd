// Panics: a broken invariant or an exception that nothing caught ends the
// process at once, with a panic report written first.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "base/backtrace.h"

// A broken invariant: ends the whole process at once. With the panic hook
// installed and crash_dir set, "panic-<pid>.txt" is written first; the
// report on standard error ("Quaverly: internal error: <message>" and the
// place) goes out either way.
[[noreturn]] void internal_error(std::string_view message,
                                 std::source_location where = std::source_location::current());

// Start-up: panic reports for internal_error and for an exception that
// nothing caught (std::terminate). Each then carries on as it would have
// without the hook: the report on standard error, the terminate handler that
// was there before. The toolkit's fatal messages have a hook of their own,
// installed on the toolkit's side right after this one.
void install_panic_hook();

// What a panic report says: where the error was raised and its text, if it
// had one.
struct PanicInfo {
  std::string_view file;
  uint32_t line = 0;
  uint32_t column = 0;
  std::optional<std::string_view> message;
};

// The whole panic file: "Quaverly <version> panicked: panicked at
// <file>:<line>:<column>", then ":" LF and the message when there is one,
// an empty line and the back-trace; description and back-trace scrubbed.
std::string panic_report(const PanicInfo& info, std::span<const BacktraceFrame> backtrace);

// Writes "panic-<pid>.txt" into crash_dir, with the calling thread's
// back-trace; nothing before crash_dir is set. For the panic hooks. Never
// raises an error of its own: whatever fails, the caller goes on to the
// report on standard error.
void write_panic_file(const PanicInfo& info) noexcept;

// Puts back the default action of SIGABRT. A panic ends through abort(); it
// has its report already and must not leave a fault file beside it.
void let_abort_end_unreported();
