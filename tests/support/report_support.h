// Reading the panic and fault reports back, and the death tests' fixtures
// that install the hooks as start-up does, for the tests of the reports.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "base/backtrace.h"
#include "base/data_folder.h"
#include "base/fault_report.h"
#include "base/panic.h"
#include "support/test_support.h"

namespace report_support {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;

// [begin, end) of a symbol of this test program, as offsets from its base.
struct SymbolRange {
  uint64_t begin = 0;
  uint64_t end = 0;
};

inline std::optional<SymbolRange> symbol_range(const std::string& name) {
  const std::string command = "nm --defined-only -S " + fs::read_symlink("/proc/self/exe").string();
  FILE* nm = ::popen(command.c_str(), "r");
  if (nm == nullptr) return std::nullopt;
  std::optional<SymbolRange> found;
  char line[1024];
  while (std::fgets(line, sizeof line, nm) != nullptr) {
    unsigned long long address = 0, size = 0;
    char type = 0;
    char symbol[512] = {};
    if (std::sscanf(line, "%llx %llx %c %511s", &address, &size, &type, symbol) == 4 && name == symbol) {
      found = SymbolRange{address, address + size};
    }
  }
  ::pclose(nm);
  return found;
}

struct ReportLine {
  size_t index = 0;
  std::string module;  // empty for an address in no module
  uint64_t value = 0;  // offset in the module, or the address
};

// Digits without leading zeros, decimal or lower-case hexadecimal.
inline std::optional<uint64_t> number(std::string_view text, int base) {
  const std::string_view digits = base == 10 ? "0123456789" : "0123456789abcdef";
  if (text.empty() || text.find_first_not_of(digits) != std::string_view::npos) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  return std::stoull(std::string(text), nullptr, base);
}

inline std::optional<ReportLine> parse_line(std::string_view line) {
  if (!line.starts_with("  ")) return std::nullopt;
  line.remove_prefix(2);
  const size_t gap = line.find("  ");
  if (gap == std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> index = number(line.substr(0, gap), 10);
  const std::string_view rest = line.substr(gap + 2);
  const size_t offset = rest.find("  +0x");
  if (offset == std::string_view::npos) {
    const std::optional<uint64_t> address = rest.starts_with("0x") ? number(rest.substr(2), 16) : std::nullopt;
    if (!index || !address) return std::nullopt;
    return ReportLine{*index, "", *address};
  }
  const std::string_view module = rest.substr(0, offset);
  const std::optional<uint64_t> value = number(rest.substr(offset + 5), 16);
  if (!index || !value || module.empty() || module.find(' ') != std::string_view::npos) return std::nullopt;
  return ReportLine{*index, std::string(module), *value};
}

inline std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(text.substr(start, lf - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A back-trace as a report file writes it: lines numbered from 0 without
// gaps, at most 48 of them, every one of the format.
inline std::vector<ReportLine> parse_backtrace(const std::vector<std::string>& lines) {
  std::vector<ReportLine> parsed;
  for (const std::string& line : lines) {
    const std::optional<ReportLine> frame = parse_line(line);
    EXPECT_TRUE(frame.has_value()) << "not a back-trace line: \"" << line << "\"";
    if (!frame) continue;
    EXPECT_EQ(frame->index, parsed.size()) << line;
    parsed.push_back(*frame);
  }
  EXPECT_LE(parsed.size(), kBacktraceFrames);
  return parsed;
}

// The report files of one kind ("panic" or "fault") in a folder.
inline std::vector<fs::path> reports(const fs::path& folder, const std::string& kind) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    std::string_view name = file;
    if (!name.starts_with(kind + "-") || !name.ends_with(".txt")) continue;
    name = name.substr(kind.size() + 1, name.size() - kind.size() - 5);
    if (number(name, 10).value_or(0) != 0) found.push_back(it->path());
  }
  return found;
}

// The one report of that kind in the folder, empty when there is not
// exactly one.
inline std::string only_report(const fs::path& folder, const std::string& kind) {
  const std::vector<fs::path> found = reports(folder, kind);
  EXPECT_EQ(found.size(), 1u) << kind << " reports in " << folder;
  return found.size() == 1 ? read_file(found[0]) : std::string();
}

// A dying child leaves no core file behind.
inline void without_core_dump() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

inline BacktraceFrame frame_in(std::string_view path, uintptr_t base, uintptr_t address, bool own = false) {
  BacktraceFrame frame;
  frame.address = address;
  frame.in_module = true;
  frame.module_base = base;
  frame.own_executable = own;
  frame.module_path = path;
  return frame;
}

inline BacktraceFrame frame_outside(uintptr_t address) {
  BacktraceFrame frame;
  frame.address = address;
  return frame;
}

template <size_t N = 16384>
struct Text {
  char buffer[N];
  FixedText text{buffer};
};

class FaultDeathTest : public testing::Test {
 protected:
  TempDir dir;
  const fs::path& folder() { return dir.path(); }
};

class PanicDeathTest : public FaultDeathTest {
 protected:
  // No part of the places these tests check is taken for a profile path.
  ScopedEnv home{"HOME", "/nonexistent-home"};
  fs::path crash() { return folder() / "Crash"; }
  // The panic hook and the fault handlers as start-up installs them.
  void start_up() {
    without_core_dump();
    install_panic_hook();
    init_crash_folder(folder());
    install_fault_handlers(crash_dir());
  }
};

}  // namespace report_support
