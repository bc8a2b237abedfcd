// Back-traces for the panic and fault reports: the calling thread's return
// addresses, each placed in its module, and their lines, written without the
// allocator as a signal handler may.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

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
