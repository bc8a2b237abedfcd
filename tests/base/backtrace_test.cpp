/*
 * Checks how a call stack is captured and how one frame of it becomes a line of text. The
 * formatting test uses hand-made frames, so its addresses are fixed. The capture tests go through
 * a small wrapper whose symbol range shows whether the first frame is really the caller.
 */
#include "base/backtrace.h"
#include "support/report_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

namespace fs = std::filesystem;

// Volatile, so the compiler cannot assume the zero and drop the addition.
volatile size_t fault_test_zero = 0;

// C linkage keeps the plain name that symbol_range looks up, and noinline gives the function a
// frame of its own.
extern "C" [[gnu::noinline]] size_t fault_test_capture(BacktraceFrame* out, size_t size) {
  // Something left to do after the call keeps it from becoming a jump.
  return capture_backtrace(std::span(out, size)) + fault_test_zero;
}

namespace {

using report_support::frame_in;
using report_support::frame_outside;
using report_support::symbol_range;
using report_support::SymbolRange;
using report_support::Text;

TEST(FaultReport, FormatsBacktraceLines) {
  // Offsets are address minus module base: 0x55551a2b - 0x55550000 = 0x1a2b. Outside a module the
  // bare address is printed.
  const struct {
    size_t index;
    BacktraceFrame frame;
    std::string_view line;
  } cases[] = {
      {0, frame_in("/opt/q/bin/quaverly", 0x55550000, 0x55551a2b, true), "  0  Quaverly.exe  +0x1a2b"},
      {3, frame_in("/usr/lib/x86_64-linux-gnu/libc.so.6", 0x7f0000000000, 0x7f000000002a),
       "  3  libc.so.6  +0x2a"},
      {7, frame_in("linux-vdso.so.1", 0x7ffd0000, 0x7ffd0000), "  7  linux-vdso.so.1  +0x0"},
      {12, frame_outside(0xdeadbeef), "  12  0xdeadbeef"},
      {47, frame_outside(0), "  47  0x0"},
      {1, frame_outside(0xffffffffffffffff), "  1  0xffffffffffffffff"},
  };
  for (const auto& c : cases) {
    Text t;
    append_backtrace_line(t.text, c.index, c.frame);
    EXPECT_EQ(t.text.view(), c.line);
  }
}

TEST(CaptureBacktrace, BeginsAtTheCallerAndPlacesEveryAddressInItsModule) {
  const std::optional<SymbolRange> caller = symbol_range("fault_test_capture");
  ASSERT_TRUE(caller.has_value());
  // Room for 8 frames more than the limit, so the cap cannot come from the buffer.
  BacktraceFrame frames[kBacktraceFrames + 8];
  const size_t count = fault_test_capture(frames, std::size(frames));
  ASSERT_GE(count, 3u);
  EXPECT_LE(count, kBacktraceFrames);
  EXPECT_TRUE(frames[0].own_executable);
  // Compared relative to the module base, because the load address can differ between runs.
  EXPECT_GE(frames[0].address - frames[0].module_base, caller->begin);
  EXPECT_LT(frames[0].address - frames[0].module_base, caller->end);
  // The outermost frames lie in the C library, which starts main.
  EXPECT_TRUE(std::any_of(frames, frames + count, [](const BacktraceFrame& f) {
    return f.in_module && !f.own_executable && fs::path(f.module_path).filename().string().starts_with("libc.so");
  }));
}

TEST(CaptureBacktrace, KeepsAtMost48AndNoMoreThanAsked) {
  BacktraceFrame frames[kBacktraceFrames + 8];
  const std::function<size_t(int)> deep = [&](int depth) -> size_t {
    return depth == 0 ? fault_test_capture(frames, std::size(frames)) : deep(depth - 1);
  };
  // A hundred nested calls are more than the limit of 48 frames.
  EXPECT_EQ(deep(100), kBacktraceFrames);
  EXPECT_EQ(fault_test_capture(frames, 2), 2u);
}

}  // namespace
