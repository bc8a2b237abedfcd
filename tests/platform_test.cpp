#include "platform.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crash.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test_support::read_file;

using test_support::ScopedEnv;

// Far longer than anything here takes; reaching it means the test failed.
constexpr auto kPatience = 10s;

// A fresh folder of this user's only (mode 0700) under the temporary folder.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("quaverly-platform-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A name in the abstract namespace that no other test process uses.
InstanceAddress unique_abstract_address() {
  static std::atomic<int> counter{0};
  return {"quaverly-test." + std::to_string(::getpid()) + "." + std::to_string(counter++), true};
}

sockaddr_un socket_address_of(const InstanceAddress& a, socklen_t& length) {
  sockaddr_un out{};
  out.sun_family = AF_UNIX;
  const size_t offset = a.abstract ? 1 : 0;
  std::memcpy(out.sun_path + offset, a.name.data(), a.name.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + a.name.size() + (a.abstract ? 0 : 1));
  return out;
}

// A plain connected client socket, as any program could make one.
UniqueFd raw_connect(const InstanceAddress& a) {
  socklen_t length = 0;
  const sockaddr_un address = socket_address_of(a, length);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return UniqueFd();
  return fd;
}

// A listening socket that nobody serves.
UniqueFd raw_listen(const InstanceAddress& a, int backlog) {
  socklen_t length = 0;
  const sockaddr_un address = socket_address_of(a, length);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd.get(), backlog) != 0) {
    return UniqueFd();
  }
  return fd;
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// What the server posted, in the order it posted it.
class Inbox {
 public:
  std::function<void(std::string)> poster() {
    return [this](std::string text) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(text));
      changed_.notify_all();
    };
  }
  // Waits until `text` has arrived; then everything that did, sorted.
  std::vector<std::string> wait_for(const std::string& text) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return std::ranges::find(messages_, text) != messages_.end(); });
    std::vector<std::string> sorted = messages_;
    std::ranges::sort(sorted);
    return sorted;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
};

// The server of the running instance on its own thread, shut down at the end
// of the scope.
class RunningServer {
 public:
  RunningServer(const InstanceAddress& address, std::chrono::milliseconds read_timeout = kHandOffReadTimeout) {
    std::optional<UniqueFd> listener = listen_single_instance(address);
    if (!listener) return;
    listener_fd_ = listener->get();
    thread_ = spawn_thread("single-instance",
                           [this, listener = std::move(*listener), read_timeout]() mutable {
                             single_instance_server(std::move(listener), inbox_.poster(), read_timeout);
                           });
  }
  ~RunningServer() {
    if (!thread_) return;
    ::shutdown(listener_fd_, SHUT_RDWR);
    thread_->join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  bool running() const { return thread_.has_value(); }
  Inbox& inbox() { return inbox_; }

 private:
  Inbox inbox_;
  int listener_fd_ = -1;
  std::optional<std::thread> thread_;
};

struct PauseLog {
  std::vector<std::chrono::milliseconds> pauses;
  std::function<void()> on_pause;
  std::function<void(std::chrono::milliseconds)> pause() {
    return [this](std::chrono::milliseconds p) {
      pauses.push_back(p);
      if (on_pause) on_pause();
    };
  }
};

// Runs `body` in a forked child, which ends with code 0 when the body
// returns; gives the child's wait status.
int run_in_child(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

constexpr uid_t kNobody = 65534;

// ---- Threads

TEST(SpawnThread, NamesTheThreadAndGivesItAnAlternateSignalStack) {
  const std::string inherited = [] {
    std::string comm = read_file("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
    if (comm.ends_with('\n')) comm.pop_back();
    return comm;
  }();
  const struct {
    std::string name, comm;
  } cases[] = {
      {"single-instance", "single-instance"},
      {"a-name-longer-than-the-limit", "a-name-longer-t"},
      {"", inherited},
  };
  for (const auto& c : cases) {
    std::string comm;
    stack_t stack{};
    std::optional<std::thread> thread = spawn_thread(c.name, [&] {
      comm = read_file("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
      ::sigaltstack(nullptr, &stack);
    });
    ASSERT_TRUE(thread) << c.name;
    thread->join();
    EXPECT_EQ(comm, c.comm + "\n") << c.name;
    EXPECT_EQ(stack.ss_flags & SS_DISABLE, 0) << c.name;
    EXPECT_NE(stack.ss_sp, nullptr) << c.name;
    EXPECT_GE(stack.ss_size, 64u * 1024) << c.name;
  }
}

// ---- Real-time priority

// A stand-in for RealtimeKit on a bus of its own: it answers the two limits
// it was started with and records each grant as "thread priority", or
// refuses every request.
constexpr const char* kFakeRtkit = R"py(
import os, sys
from gi.repository import Gio, GLib
address, record, highest, cpu, mode = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
XML = """<node><interface name="org.freedesktop.RealtimeKit1">
<method name="MakeThreadRealtime"><arg type="t" direction="in"/><arg type="u" direction="in"/></method>
<property name="MaxRealtimePriority" type="i" access="read"/>
<property name="RTTimeUSecMax" type="x" access="read"/>
</interface></node>"""
def call(connection, sender, path, interface, method, parameters, invocation):
    if mode == "refuse":
        invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "refused")
        return
    thread, priority = parameters.unpack()
    with open(record + ".tmp", "w") as f:
        f.write(f"{thread} {priority}\n")
    os.rename(record + ".tmp", record)
    invocation.return_value(None)
def get(connection, sender, path, interface, name):
    return GLib.Variant("i", highest) if name == "MaxRealtimePriority" else GLib.Variant("x", cpu)
flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
bus.register_object("/org/freedesktop/RealtimeKit1", Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], call, get, None)
bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
              GLib.Variant("(su)", ("org.freedesktop.RealtimeKit1", 4)), None, Gio.DBusCallFlags.NONE, -1, None)
open(record + ".ready", "w").close()
GLib.MainLoop().run()
)py";

// A bus and the fake service on it, both ended with the scope.
class FakeRtkit {
 public:
  // Each in a folder of its own under `parent`, named by its mode.
  FakeRtkit(const fs::path& parent, int highest, long long cpu_us, const char* mode) : dir_(parent / mode) {
    const fs::path& dir = dir_;
    fs::create_directories(dir);
    std::ofstream(dir / "rtkit.py") << kFakeRtkit;
    bus_ = test_support::spawn({"dbus-daemon", "--session", "--nofork", "--address=" + address()}, dir / "bus.out",
                               dir / "bus.out");
    if (bus_ < 0 || !test_support::eventually([&] { return fs::exists(dir / "bus"); })) return;
    service_ = test_support::spawn({"/usr/bin/python3", (dir / "rtkit.py").string(), address(), record().string(),
                                    std::to_string(highest), std::to_string(cpu_us), mode},
                                   dir / "rtkit.out", dir / "rtkit.out");
    ready_ = service_ > 0 && test_support::eventually([&] { return fs::exists(record().string() + ".ready"); });
  }
  ~FakeRtkit() {
    for (const pid_t pid : {service_, bus_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      test_support::reap(pid);
    }
  }
  FakeRtkit(const FakeRtkit&) = delete;
  FakeRtkit& operator=(const FakeRtkit&) = delete;

  bool ready() const { return ready_; }
  std::string address() const { return "unix:path=" + (dir_ / "bus").string(); }
  fs::path record() const { return dir_ / "granted"; }
  std::string log() const { return read_file(dir_ / "bus.out") + read_file(dir_ / "rtkit.out"); }

 private:
  fs::path dir_;
  pid_t bus_ = -1;
  pid_t service_ = -1;
  bool ready_ = false;
};

// What the call gave on a thread of its own, and that thread's id.
std::pair<bool, pid_t> rtkit_from_a_thread(int priority) {
  std::pair<bool, pid_t> result{false, 0};
  std::thread([&] { result = {realtime_through_rtkit(priority), ::gettid()}; }).join();
  return result;
}

TEST(Realtime, AsksRealtimeKitWithinItsLimitsAndOnlyForTheCallingThread) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_RTTIME, &before), 0);
  TempDir dir;
  {
    FakeRtkit rtkit(dir.path(), 9, 150000, "grant");
    if (!rtkit.ready()) GTEST_SKIP() << "no private bus with a fake service here: " << rtkit.log();
    const ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", rtkit.address());
    const auto [granted, thread] = rtkit_from_a_thread(20);
    EXPECT_TRUE(granted) << rtkit.log();
    EXPECT_EQ(read_file(rtkit.record()), std::to_string(thread) + " 9\n") << "capped at the service's highest";
    rlimit bounded{};
    ASSERT_EQ(::getrlimit(RLIMIT_RTTIME, &bounded), 0);
    EXPECT_LE(bounded.rlim_max, 150000u) << "the service's own bound, below ours";
    EXPECT_LE(bounded.rlim_cur, bounded.rlim_max);
  }
  {
    FakeRtkit rtkit(dir.path(), 9, 150000, "refuse");
    ASSERT_TRUE(rtkit.ready()) << rtkit.log();
    const ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", rtkit.address());
    EXPECT_FALSE(rtkit_from_a_thread(5).first) << "a refusal";
  }
  {
    const ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
    EXPECT_FALSE(rtkit_from_a_thread(5).first) << "no bus";
  }
  // Only a privileged test process can lift its hard limit again.
  ::setrlimit(RLIMIT_RTTIME, &before);
}

// ---- Where the instance listens

TEST(InstanceAddress, UsesAPrivateRuntimeDirectoryOrElseAnAbstractName) {
  TempDir root;
  const fs::path good = root.path() / "run";
  fs::create_directory(good);
  fs::permissions(good, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path shared = root.path() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  const fs::path link = root.path() / "link";
  fs::create_directory_symlink(good, link);
  const fs::path deep = good / std::string(100, 'd');
  fs::create_directory(deep);
  fs::permissions(deep, fs::perms::owner_all, fs::perm_options::replace);

  const InstanceAddress abstract{"brelvin.quaverly." + std::to_string(::geteuid()), true};
  const struct {
    const char* what;
    std::optional<std::string> runtime_dir;
    InstanceAddress expected;
  } cases[] = {
      {"private", good.string(), {(good / "brelvin.quaverly").string(), false}},
      {"unset", std::nullopt, abstract},
      {"empty", "", abstract},
      {"missing", (root.path() / "none").string(), abstract},
      {"readable by the group", shared.string(), abstract},
      {"a symbolic link", link.string(), abstract},
      {"relative", "run", abstract},
      {"too long for a socket address", deep.string(), abstract},
  };
  for (const auto& c : cases) {
    ScopedEnv env("XDG_RUNTIME_DIR", c.runtime_dir);
    EXPECT_EQ(instance_address(), c.expected) << c.what;
  }
}

// ---- Hand-off over a real socket

class HandOff : public ::testing::Test {
 protected:
  TempDir runtime_dir;
  ScopedEnv env{"XDG_RUNTIME_DIR", runtime_dir.path().string()};
  InstanceAddress address = instance_address();
};

TEST_F(HandOff, PostsEachMessageTrimmedAndDecodedLeniently) {
  ASSERT_FALSE(address.abstract);
  RunningServer server(address);
  ASSERT_TRUE(server.running());
  const struct {
    const char* what;
    std::string sent;
    std::optional<std::string> posted;  // nullopt: nothing
  } cases[] = {
      {"plain", "open", "open"},
      {"spaces and CR LF", "   open\r\n", "open"},
      {"Unicode white space", "\xE3\x80\x80quit\xC2\xA0\xE2\x80\xA8", "quit"},
      {"inner space kept", " a b ", "a b"},
      {"invalid byte", "\xFFopen", "\xEF\xBF\xBDopen"},
      {"sequence cut short", "\xE2\x82open", "\xEF\xBF\xBDopen"},
      {"overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"broken sequence at the end is not trimmed", "ok \xF0\x9F", "ok \xEF\xBF\xBD"},
      {"valid multi-byte", "caf\xC3\xA9 \xF0\x9F\x8E\xB9", "caf\xC3\xA9 \xF0\x9F\x8E\xB9"},
      {"20,000 bytes keep three pieces", std::string(20000, 'x'), std::string(12288, 'x')},
      {"8192 bytes are all kept", std::string(8192, 'y'), std::string(8192, 'y')},
      {"empty", "", std::nullopt},
      {"only white space", " \t\r\n\xC2\x85", std::nullopt},
  };
  int round = 0;
  for (const auto& c : cases) {
    server.inbox().clear();
    // Connections are served independently, so a marker sent after each case
    // shows that the case's connection has been dealt with as well.
    const std::string marker = "marker " + std::to_string(round++);
    ASSERT_EQ(hand_off_message(c.sent), HandOffResult::delivered) << c.what;
    if (c.posted) server.inbox().wait_for(*c.posted);
    ASSERT_EQ(hand_off_message(marker), HandOffResult::delivered) << c.what;
    std::vector<std::string> expected{marker};
    if (c.posted) expected.push_back(*c.posted);
    std::ranges::sort(expected);
    EXPECT_EQ(server.inbox().wait_for(marker), expected) << c.what;
  }
}

TEST_F(HandOff, ReturnsAtOnceWhenNoInstanceListens) {
  // A socket file whose listener is gone, as an instance that was killed
  // leaves it.
  const InstanceAddress stale{(runtime_dir.path() / "stale").string(), false};
  raw_listen(stale, 1);
  ASSERT_TRUE(fs::is_socket(stale.name));

  const struct {
    const char* what;
    InstanceAddress address;
  } cases[] = {
      {"no socket file", address},
      {"a stale socket file", stale},
      {"an unused abstract name", unique_abstract_address()},
  };
  for (const auto& c : cases) {
    PauseLog log;
    EXPECT_EQ(hand_off_message("quit", c.address, log.pause()), HandOffResult::no_instance) << c.what;
    EXPECT_TRUE(log.pauses.empty()) << c.what;
  }
}

// Connections queued at a listener that never accepts them, until its queue
// is full.
std::vector<UniqueFd> fill_listen_queue(const InstanceAddress& a) {
  socklen_t length = 0;
  const sockaddr_un address = socket_address_of(a, length);
  std::vector<UniqueFd> queued;
  for (int i = 0; i < 64; ++i) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) break;
    queued.push_back(std::move(fd));
  }
  return queued;
}

TEST_F(HandOff, ABusyServerIsRetriedWithGrowingPausesAndCountsAsAlive) {
  // A backlog of 0 keeps the queue short: once filled, every further connect
  // finds the server busy.
  const UniqueFd listener = raw_listen(address, 0);
  ASSERT_TRUE(listener);
  const std::vector<UniqueFd> queued = fill_listen_queue(address);
  ASSERT_FALSE(queued.empty());

  PauseLog busy;
  EXPECT_EQ(hand_off_message("open", address, busy.pause()), HandOffResult::busy);
  EXPECT_EQ(busy.pauses, (std::vector<std::chrono::milliseconds>{150ms, 300ms, 600ms, 1000ms, 1000ms, 1000ms, 1000ms}));

  // The server takes what is queued during the second pause: the third
  // attempt gets through.
  PauseLog freed;
  freed.on_pause = [&] {
    if (freed.pauses.size() != 2) return;
    for (size_t i = 0; i < queued.size(); ++i) UniqueFd(::accept(listener.get(), nullptr, nullptr));
  };
  EXPECT_EQ(hand_off_message("open", address, freed.pause()), HandOffResult::delivered);
  EXPECT_EQ(freed.pauses, (std::vector<std::chrono::milliseconds>{150ms, 300ms}));
  const UniqueFd delivered(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(delivered);
  EXPECT_EQ(read_to_end(delivered.get()), "open");
}

TEST_F(HandOff, ReplacesOnlyAStaleSocketFile) {
  {
    // Left behind by an instance that ended without cleaning up.
    raw_listen(address, 1);
    ASSERT_TRUE(fs::is_socket(address.name));
    RunningServer server(address);
    ASSERT_TRUE(server.running());
    ASSERT_EQ(hand_off_message("open"), HandOffResult::delivered);
    EXPECT_EQ(server.inbox().wait_for("open"), std::vector<std::string>{"open"});

    // A live instance keeps its socket, and its messages.
    EXPECT_FALSE(listen_single_instance(address));
    ASSERT_EQ(hand_off_message("quit"), HandOffResult::delivered);
    EXPECT_EQ(server.inbox().wait_for("quit"), (std::vector<std::string>{"open", "quit"}));
  }

  fs::remove(address.name);
  std::ofstream(address.name) << "not a socket";
  EXPECT_FALSE(listen_single_instance(address));
  EXPECT_EQ(read_file(address.name), "not a socket");

  const InstanceAddress abstract = unique_abstract_address();
  const UniqueFd taken = raw_listen(abstract, 1);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(listen_single_instance(abstract));
}

TEST_F(HandOff, AStuckClientDoesNotHoldUpTheNext) {
  // With a time-out far beyond the patience of this test, the second message
  // can only arrive while the first connection is still open.
  RunningServer server(address, std::chrono::minutes(10));
  ASSERT_TRUE(server.running());
  const UniqueFd silent = raw_connect(address);
  ASSERT_TRUE(silent);
  const UniqueFd stalled = raw_connect(address);
  ASSERT_TRUE(stalled);
  ASSERT_EQ(::write(stalled.get(), "qu", 2), 2);

  ASSERT_EQ(hand_off_message("open"), HandOffResult::delivered);
  EXPECT_EQ(server.inbox().wait_for("open"), std::vector<std::string>{"open"});
}

TEST_F(HandOff, ATimedOutConnectionIsClosedWithWhatItSent) {
  RunningServer server(address, 50ms);
  ASSERT_TRUE(server.running());
  const UniqueFd stalled = raw_connect(address);
  ASSERT_TRUE(stalled);
  ASSERT_EQ(::write(stalled.get(), " quit", 5), 5);

  EXPECT_EQ(server.inbox().wait_for("quit"), std::vector<std::string>{"quit"});
  // The server has hung up although this end is still open.
  pollfd p{stalled.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 0), 1);
  char c;
  EXPECT_EQ(::read(stalled.get(), &c, 1), 0);
}

TEST_F(HandOff, StartSingleInstanceServerListensAtTheInstanceAddress) {
  // The server thread runs until its process ends, so it gets a process of
  // its own.
  const int status = run_in_child([] {
    Inbox* const inbox = new Inbox;
    if (!start_single_instance_server(inbox->poster())) ::_exit(2);
    Inbox second;
    if (start_single_instance_server(second.poster())) ::_exit(3);
    if (hand_off_message("open") != HandOffResult::delivered) ::_exit(4);
    if (inbox->wait_for("open") != std::vector<std::string>{"open"}) ::_exit(5);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- Other users

class OtherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  }
  // A user's name in the abstract namespace: the one place where another
  // user can reach or take our address.
  InstanceAddress address = unique_abstract_address();
};

TEST_F(OtherUser, ItsMessagesAreIgnored) {
  RunningServer server(address);
  ASSERT_TRUE(server.running());
  socklen_t length = 0;
  const sockaddr_un target = socket_address_of(address, length);

  const int status = run_in_child([&] {
    if (::setuid(kNobody) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), length) != 0) ::_exit(3);
    // The server may have closed its end already.
    ::send(fd, "quit", 4, MSG_NOSIGNAL);
    ::close(fd);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ASSERT_EQ(hand_off_message("marker", address, [](auto) {}), HandOffResult::delivered);
  EXPECT_EQ(server.inbox().wait_for("marker"), std::vector<std::string>{"marker"});
}

TEST_F(OtherUser, ItsServerIsNotWrittenTo) {
  socklen_t length = 0;
  const sockaddr_un target = socket_address_of(address, length);
  int ready[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);

  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setuid(kNobody) != 0) ::_exit(2);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&target), length) != 0 || ::listen(listener, 4) != 0) {
      ::_exit(3);
    }
    if (::write(ready[1], "r", 1) != 1) ::_exit(4);
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) ::_exit(5);
    const int fd = ::accept(listener, nullptr, nullptr);
    uint32_t received = 0;
    char buf[64];
    for (ssize_t n; (p = {fd, POLLIN, 0}, ::poll(&p, 1, 10000) == 1) && (n = ::read(fd, buf, sizeof buf)) > 0;) {
      received += static_cast<uint32_t>(n);
    }
    if (::write(report[1], &received, sizeof received) != sizeof received) ::_exit(6);
    ::_exit(0);
  }
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);

  PauseLog log;
  EXPECT_EQ(hand_off_message("open", address, log.pause()), HandOffResult::no_instance);
  EXPECT_TRUE(log.pauses.empty());

  uint32_t received = 1;
  EXPECT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0u);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {ready[0], ready[1], report[0], report[1]}) ::close(fd);
}

// ---- Ending the process

// Each case runs in a child of its own: the crash folder is published once
// per process, and the child ends in ways a test process must not.
class Ending : public ::testing::Test {
 protected:
  TempDir data;
  fs::path crash = data.path() / "Crash";

  bool has_running_marker() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(crash, ec)) {
      if (entry.path().filename().string().starts_with("running-")) return true;
    }
    return false;
  }
  // The marker is there in the child, or the child ends with code 3.
  void start_run() const {
    init_crash_folder(data.path());
    if (!has_running_marker()) ::_exit(3);
  }
};

TEST_F(Ending, SessionEndSignalsRemoveTheMarkerAndStillEndTheProcess) {
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    fs::remove_all(crash);
    const int status = run_in_child([&] {
      // As in a program started in the foreground of a terminal, whatever
      // the test runner was started with (a background job ignores SIGINT).
      ::signal(sig, SIG_DFL);
      start_run();
      install_session_end_handlers();
      ::kill(::getpid(), sig);
      ::_exit(4);
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << strsignal(sig) << ": " << status;
    EXPECT_FALSE(has_running_marker()) << strsignal(sig);
  }
}

TEST_F(Ending, SigkillLeavesTheMarker) {
  const int status = run_in_child([&] {
    start_run();
    install_session_end_handlers();
    ::kill(::getpid(), SIGKILL);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(has_running_marker());
}

TEST_F(Ending, ASignalIgnoredAtStartStaysIgnored) {
  const int status = run_in_child([&] {
    ::signal(SIGHUP, SIG_IGN);
    start_run();
    install_session_end_handlers();
    ::kill(::getpid(), SIGHUP);
    ::_exit(7);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  EXPECT_TRUE(has_running_marker());
}

TEST_F(Ending, TheExitHookRemovesTheMarker) {
  const int status = run_in_child([&] {
    start_run();
    std::atexit(exit_hook);
    std::exit(0);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(has_running_marker());
}

char exit_handler_file[4096];

void note_exit_handler() {
  if (FILE* f = std::fopen(exit_handler_file, "w")) std::fclose(f);
}

TEST_F(Ending, EndProcessRemovesTheMarkerFlushesAndSkipsExitHandlers) {
  const fs::path buffered = data.path() / "buffered.txt";
  const fs::path handler_ran = data.path() / "handler-ran";
  std::snprintf(exit_handler_file, sizeof exit_handler_file, "%s", handler_ran.c_str());
  const int status = run_in_child([&] {
    start_run();
    std::atexit(note_exit_handler);
    FILE* f = std::fopen(buffered.c_str(), "w");
    static char buffer[1 << 16];
    std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
    std::fputs("still in the buffer", f);
    end_process(5);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
  EXPECT_FALSE(has_running_marker());
  EXPECT_EQ(read_file(buffered), "still in the buffer");
  EXPECT_FALSE(fs::exists(handler_ran));
}

}  // namespace
