/*
 * Runs realtime_through_rtkit against a private D-Bus daemon and a Python service that plays
 * RealtimeKit, so nothing depends on the machine's own system bus. FakeRtkit starts the bus, then
 * the service, and learns from files they create that each is up. The test points
 * DBUS_SYSTEM_BUS_ADDRESS at that bus, makes the request on a fresh thread, and compares the file
 * the service wrote with that thread's id. RLIMIT_RTTIME belongs to the whole process, so the test
 * reads it first and puts it back at the end.
 */
#include "base/realtime.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

using test_support::read_file;

using test_support::ScopedEnv;

using test_support::TempDir;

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
    // The socket file appears once the daemon listens; the service connects only once at its start
    // and would fail before that. An early return leaves ready_ false, and the destructor still
    // ends a bus that did start.
    if (bus_ < 0 || !test_support::eventually([&] { return fs::exists(dir / "bus"); })) return;
    service_ = test_support::spawn({"/usr/bin/python3", (dir / "rtkit.py").string(), address(), record().string(),
                                    std::to_string(highest), std::to_string(cpu_us), mode},
                                   dir / "rtkit.out", dir / "rtkit.out");
    // The script creates this file after its name request has returned, so a call made from here
    // on finds the service on the bus.
    ready_ = service_ > 0 && test_support::eventually([&] { return fs::exists(record().string() + ".ready"); });
  }
  ~FakeRtkit() {
    // The service goes before the bus it is connected to. A pid of -1 must be skipped, because
    // kill(-1) signals every process the caller is allowed to signal.
    for (const pid_t pid : {service_, bus_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      test_support::reap(pid);
    }
  }
  // A copy would signal and reap the same two processes a second time.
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
  // gettid runs inside the new thread, so the id is that of the caller the request was made for.
  // The join comes before result is read, which makes the write by reference visible here.
  std::thread([&] { result = {realtime_through_rtkit(priority), ::gettid()}; }).join();
  return result;
}

TEST(Realtime, AsksRealtimeKitWithinItsLimitsAndOnlyForTheCallingThread) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_RTTIME, &before), 0);
  TempDir dir;
  {
    FakeRtkit rtkit(dir.path(), 9, 150000, "grant");
    // Only this first block skips. Once a fake service has worked here, the refusing one below is
    // required to start as well.
    if (!rtkit.ready()) GTEST_SKIP() << "no private bus with a fake service here: " << rtkit.log();
    const ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", rtkit.address());
    // Asks for 20 where the service allows 9, so the recorded grant has to read 9.
    const auto [granted, thread] = rtkit_from_a_thread(20);
    EXPECT_TRUE(granted) << rtkit.log();
    // The service renames its record into place before it replies, so the file is complete by the
    // time the call has returned.
    EXPECT_EQ(read_file(rtkit.record()), std::to_string(thread) + " 9\n") << "capped at the service's highest";
    rlimit bounded{};
    // Read on the main thread although the request ran on another one: resource limits are shared
    // by all threads of a process.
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
    // Nothing listens at this path, so the connection itself fails, before there is any service to
    // ask.
    const ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
    EXPECT_FALSE(rtkit_from_a_thread(5).first) << "no bus";
  }
  // Only a privileged test process can lift its hard limit again.
  ::setrlimit(RLIMIT_RTTIME, &before);
}

}  // namespace
