/*
 * Tests how the data folder is chosen and created, which pids count as a running copy of this
 * program, and how start-up sorts the markers that runs leave in the crash folder. Small scope
 * objects change the working directory and environment or hold real processes alive, and undo that
 * when they end, so the order in which a test declares them matters. The crash folder test is one
 * long sequence in which later checks rely on files and process-wide state left by earlier steps.
 */
#include "base/data_folder.h"
#include "base/log.h"
#include "support/log_support.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using test_support::read_file;

using test_support::ScopedEnv;

using test_support::TempDir;

class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~ScopedCwd() { fs::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

using log_support::is_log_line;
using log_support::lines_of;
using log_support::write_file;

TEST(AppDataDir, FollowsXdgDataHomeThenHome) {
  TempDir dir;
  const fs::path xdg = dir.path() / "xdg";
  const fs::path home = dir.path() / "home";
  const struct {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    fs::path expected;
  } cases[] = {
      {"xdg set", xdg.string(), home.string(), xdg / "Quaverly"},
      {"xdg unset", std::nullopt, home.string(), home / ".local/share/Quaverly"},
      {"xdg empty", "", home.string(), home / ".local/share/Quaverly"},
      {"xdg relative", "relative/data", home.string(), home / ".local/share/Quaverly"},
      {"both unset", std::nullopt, std::nullopt, "Quaverly"},
  };
  for (const auto& c : cases) {
    // The last case expects a relative path, so each case gets its own working directory.
    // Destructors run in reverse: the variables are restored and the directory is left before its
    // TempDir goes.
    TempDir cwd;
    ScopedCwd in(cwd.path());
    ScopedEnv x("XDG_DATA_HOME", c.xdg);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(app_data_dir(), c.expected) << c.name;
    // The folder must exist after the call, not just be named. The three cases that fall back to
    // HOME share one folder, so only the first of them shows that it gets created.
    EXPECT_TRUE(fs::is_directory(c.expected)) << c.name;
  }
}

// A process that waits, running this program (a forked child runs the test
// executable), until the end of the scope.
class LiveChild {
 public:
  LiveChild() {
    if (::pipe(hold_) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(hold_[1]);
      char c;
      // Blocks until the parent closes its write end, when read returns 0. The child closed its
      // own copy first, since holding it would keep that end of file from ever coming.
      while (::read(hold_[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(hold_[0]);
  }
  // A process forked while this object lives can inherit the write end and hold the child in its
  // read. Declared after this object, such a process is ended first, as both tests do with
  // OtherProgram.
  ~LiveChild() {
    ::close(hold_[1]);
    if (pid_ > 0) test_support::reap(pid_);
  }
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;
  pid_t pid() const { return pid_; }

 private:
  int hold_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// A process of another program, until the end of the scope.
class OtherProgram {
 public:
  explicit OtherProgram(const fs::path& dir) : pid_(test_support::spawn({"sleep", "600"}, dir / "out", dir / "out")) {}
  ~OtherProgram() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    test_support::reap(pid_);
  }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;
  // Once it runs the other program rather than the copy of this one that
  // spawning starts from.
  pid_t started_pid() const {
    const fs::path exe = "/proc/" + std::to_string(pid_) + "/exe";
    std::error_code ec;
    // With the error code overload, a link that cannot be read gives an empty path and another try
    // instead of an exception.
    test_support::eventually([&] { return fs::read_symlink(exe, ec).filename() == "sleep"; });
    return pid_;
  }

 private:
  pid_t pid_;
};

// The pid of a process of this program that has ended.
pid_t ended_pid() {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  // Until it is reaped, an ended child stays a zombie that still occupies its pid.
  test_support::reap(pid);
  return pid;
}

TEST(IsRunningInstance, OnlyALiveProcessOfThisProgramCounts) {
  TempDir dir;
  const LiveChild child;
  ASSERT_GT(child.pid(), 0);
  const OtherProgram other(dir.path());
  // The last two are special to kill(): 0 means the caller's process group, and 4294967295
  // converted to pid_t is -1, every process it may signal. Neither stands for one live process.
  const struct {
    const char* what;
    uint32_t pid;
    bool running;
  } cases[] = {
      {"this process", static_cast<uint32_t>(::getpid()), true},
      {"a child running this program", static_cast<uint32_t>(child.pid()), true},
      {"a process that ended", static_cast<uint32_t>(ended_pid()), false},
      {"a process of another program", static_cast<uint32_t>(other.started_pid()), false},
      {"pid 0", 0, false},
      {"beyond any pid", 4294967295u, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_running_instance(c.pid), c.running) << c.what;
}

// The crash folder is set once per process: each test here starts from none
// and leaves none behind, whatever ran before it and however often.
class CrashFolder : public testing::Test {
 protected:
  void SetUp() override { forget_crash_folder_for_tests(); }
  void TearDown() override { forget_crash_folder_for_tests(); }
};

// It walks through a run in order.
TEST_F(CrashFolder, MarksEndedRunsAndKeepsItsOwnMarker) {
  ASSERT_EQ(crash_dir(), nullptr);
  TempDir dir;
  const std::string own = std::to_string(::getpid());
  {
    // The working directory and both variables point at the same empty folder, so a log file
    // written to any of these places would show up in the check below.
    ScopedCwd in(dir.path());
    ScopedEnv x("XDG_DATA_HOME", dir.path().string());
    ScopedEnv h("HOME", dir.path().string());
    log_line("before the crash folder is known");
    remove_running_marker();
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }

  const fs::path data = dir.path() / "data";
  const fs::path folder = data / "Crash";
  fs::create_directories(folder);
  // Another instance that runs, which this start could not reach, keeps its
  // marker; a process that reuses the number of a run that ended does not.
  const LiveChild instance;
  ASSERT_GT(instance.pid(), 0);
  const OtherProgram another(dir.path());
  const std::string reused = std::to_string(another.started_pid());
  // Names that are not exactly "running-" plus a number fitting 32 bits, such as 4294967296, one
  // too large, and names whose number belongs to a live instance. A plus sign or leading zeros
  // still parse, so two of them are other spellings of this process's pid.
  const std::vector<std::string> left_alone = {
      "running-",           "running-+",      "running-12a", "running-4294967296", "running-99999999999999999999",
      "running--1",         "running-+-1",    "running- 1",  "running-1 ",         "Running-5",
      "ended-9",            "panic-3.txt",    "log.txt",     "running-" + own,     "running-+" + own,
      "running-00" + own,   "running-" + std::to_string(instance.pid()),
  };
  for (const std::string& name : left_alone) write_file(folder / name, "kept");
  // The new name carries the parsed number, not the old text: "+0042" becomes 42. Both ends of the
  // 32-bit range are accepted.
  const struct {
    std::string from;
    std::string to;
  } renamed[] = {
      {"running-123", "ended-123"},
      {"running-+0042", "ended-42"},
      {"running-0", "ended-0"},
      {"running-4294967295", "ended-4294967295"},
      {"running-" + reused, "ended-" + reused},
  };
  for (const auto& r : renamed) write_file(folder / r.from, "was " + r.from);
  // The rename has to replace this file: ended-123 must later read "was running-123".
  write_file(folder / "ended-123", "stale");

  init_crash_folder(data);

  ASSERT_NE(crash_dir(), nullptr);
  EXPECT_EQ(*crash_dir(), folder);
  for (const auto& r : renamed) {
    EXPECT_FALSE(fs::exists(folder / r.from)) << r.from;
    EXPECT_EQ(read_file(folder / r.to), "was " + r.from) << r.to;
  }
  for (const std::string& name : left_alone) {
    if (name != "running-" + own) {
      EXPECT_EQ(read_file(folder / name), "kept") << name;
    }
  }
  // It held "kept" before, so start-up overwrote this process's own marker with the version.
  EXPECT_EQ(read_file(folder / ("running-" + own)), "1.2.2");
  EXPECT_FALSE(fs::exists(folder / ("ended-" + own)));
  // The 17 names left alone plus 5 renamed make 22 entries; the stale ended-123 adds none because
  // it was replaced.
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator())),
            left_alone.size() + std::size(renamed));

  log_line("after");
  const std::vector<std::string> lines = lines_of(read_file(folder / "log.txt"));
  // The old "kept" had no final line feed, yet the new entry starts its own line. The message
  // logged before the folder was known does not appear.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "kept");
  EXPECT_TRUE(is_log_line(lines[1], "after")) << lines[1];

  // A second start-up in the same process neither moves the folder nor
  // writes a marker elsewhere.
  const fs::path other = dir.path() / "other";
  init_crash_folder(other);
  EXPECT_EQ(*crash_dir(), folder);
  EXPECT_FALSE(fs::exists(other / "Crash" / ("running-" + own)));

  // The second call finds no marker and must do nothing.
  remove_running_marker();
  remove_running_marker();
  EXPECT_FALSE(fs::exists(folder / ("running-" + own)));
  // Removal goes by the exact file name, so another spelling of the same pid stays.
  EXPECT_EQ(read_file(folder / ("running-+" + own)), "kept");
}

}  // namespace
