// The fault report: what a fault signal stands for, and the file its handler
// writes before the signal ends the process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/backtrace.h"

// Start-up: sets the fault file to <crash_folder>/fault-<pid>.txt (none when
// crash_folder is null) and handles SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT
// and SIGTRAP: the handler writes the fault file and then lets the signal end
// the process as its default action would. The handler runs on the thread's
// alternate signal stack where it has one (spawn_thread gives every thread
// it starts one), so a stack overflow is reported too. When the faulting
// instruction lies where nothing is mapped (a call through a null function
// pointer), the back-trace goes on from the return address the call left.
void install_fault_handlers(const std::filesystem::path* crash_folder);

// The name of a fault's exception code, "exception 0x%08X" when it has none.
void append_exception_name(FixedText& out, uint32_t code);

// The whole fault file: "Quaverly <version> quit unexpectedly: <name>", the
// frame-0 line (the faulting instruction) and the back-trace, each ending
// with LF.
void append_fault_report(FixedText& out, uint32_t code, const BacktraceFrame& frame0,
                         std::span<const BacktraceFrame> backtrace);

// The exception code a fault signal stands for, with its si_code, the
// address it names and the stack pointer at the fault.
uint32_t fault_exception_code(int signal_number, int signal_code, uintptr_t fault_address,
                              uintptr_t stack_pointer);
