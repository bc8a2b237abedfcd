// Real-time priority, directly or through RealtimeKit. A refusal only costs
// the sound its priority, never the program its run.
#include "base/realtime.h"

#include <dbus/dbus.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

constexpr rlim_t kRealtimeCpuBoundUs = 200000;
constexpr int kBusTimeoutMs = 2000;
constexpr const char* kSystemBus = "unix:path=/run/dbus/system_bus_socket";
constexpr const char* kRtkitName = "org.freedesktop.RealtimeKit1";
constexpr const char* kRtkitPath = "/org/freedesktop/RealtimeKit1";

// Lowers RLIMIT_RTTIME to bound_us where it is above; never raises it.
bool bound_realtime_cpu(rlim_t bound_us) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_RTTIME, &limit) != 0) return false;
  limit.rlim_max = std::min(limit.rlim_max, bound_us);
  limit.rlim_cur = std::min(limit.rlim_cur, limit.rlim_max);
  return ::setrlimit(RLIMIT_RTTIME, &limit) == 0;
}

struct BusClose {
  void operator()(DBusConnection* bus) const {
    ::dbus_connection_close(bus);
    ::dbus_connection_unref(bus);
  }
};
struct MessageUnref {
  void operator()(DBusMessage* message) const { ::dbus_message_unref(message); }
};
using Bus = std::unique_ptr<DBusConnection, BusClose>;
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// The reply, none for an error reply, a time-out or a lost bus.
Message call(DBusConnection* bus, const Message& request) {
  DBusError error;
  ::dbus_error_init(&error);
  Message reply(::dbus_connection_send_with_reply_and_block(bus, request.get(), kBusTimeoutMs, &error));
  ::dbus_error_free(&error);
  return reply;
}

// One of the service's integer properties.
std::optional<int64_t> rtkit_property(DBusConnection* bus, const char* name) {
  Message request(::dbus_message_new_method_call(kRtkitName, kRtkitPath, "org.freedesktop.DBus.Properties", "Get"));
  const char* interface = kRtkitName;
  if (!request || !::dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                                              DBUS_TYPE_INVALID)) {
    return std::nullopt;
  }
  const Message reply = call(bus, request);
  DBusMessageIter answer, value;
  if (!reply || !::dbus_message_iter_init(reply.get(), &answer) ||
      ::dbus_message_iter_get_arg_type(&answer) != DBUS_TYPE_VARIANT) {
    return std::nullopt;
  }
  ::dbus_message_iter_recurse(&answer, &value);
  switch (::dbus_message_iter_get_arg_type(&value)) {
    case DBUS_TYPE_INT32: {
      dbus_int32_t v = 0;
      ::dbus_message_iter_get_basic(&value, &v);
      return v;
    }
    case DBUS_TYPE_INT64: {
      dbus_int64_t v = 0;
      ::dbus_message_iter_get_basic(&value, &v);
      return v;
    }
    default: return std::nullopt;
  }
}

// ---- Real-time priority

bool make_thread_realtime(int priority) {
  if (!bound_realtime_cpu(kRealtimeCpuBoundUs)) return false;
  sched_param param{};
  param.sched_priority = priority;
  // A child started from this thread does not inherit the policy.
  if (::sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0) return true;
  return realtime_through_rtkit(priority);
}

bool realtime_through_rtkit(int priority) {
  // Read here on every call: the client library reads it once per process.
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  DBusError error;
  ::dbus_error_init(&error);
  const Bus bus(::dbus_connection_open_private(address != nullptr ? address : kSystemBus, &error));
  const bool registered = bus && ::dbus_bus_register(bus.get(), &error);
  ::dbus_error_free(&error);
  if (!registered) return false;
  const std::optional<int64_t> highest = rtkit_property(bus.get(), "MaxRealtimePriority");
  const std::optional<int64_t> cpu_us = rtkit_property(bus.get(), "RTTimeUSecMax");
  if (!highest || !cpu_us || *highest < 1 || *cpu_us < 1) return false;
  // The service turns down a process whose real-time threads could run longer.
  if (!bound_realtime_cpu(std::min(kRealtimeCpuBoundUs, static_cast<rlim_t>(*cpu_us)))) return false;
  Message request(::dbus_message_new_method_call(kRtkitName, kRtkitPath, kRtkitName, "MakeThreadRealtime"));
  dbus_uint64_t thread = static_cast<dbus_uint64_t>(::gettid());
  dbus_uint32_t level = static_cast<dbus_uint32_t>(std::clamp<int64_t>(priority, 1, *highest));
  if (!request || !::dbus_message_append_args(request.get(), DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32, &level,
                                              DBUS_TYPE_INVALID)) {
    return false;
  }
  return call(bus.get(), request) != nullptr;
}
