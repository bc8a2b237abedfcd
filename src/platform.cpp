// Threads, the single-instance socket and the ways out of the process.
// Nothing here reports a failure to the user: a missing server or signal
// handler only costs the program the feature, never its run.
#include "platform.h"

#include <dbus/dbus.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "crash.h"
#include "utf8.h"

namespace {

// ---- Threads

constexpr size_t kThreadNameBytes = 15;
// Room for the fault handler's back-trace and file writes.
constexpr size_t kSignalStackBytes = 64 * 1024;

// The calling thread's alternate signal stack for as long as this object
// lives. Whatever stack was set before (a sanitizer sets its own) is put
// back before the memory goes, so no signal can land on freed memory and the
// sanitizer frees only what it made.
class SignalStack {
 public:
  SignalStack() {
    const long least = ::sysconf(_SC_SIGSTKSZ);
    size_ = std::max(kSignalStackBytes, least > 0 ? static_cast<size_t>(least) : 0);
    void* memory = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size_;
    if (::sigaltstack(&stack, &previous_) != 0) {
      ::munmap(memory, size_);
      return;
    }
    memory_ = memory;
  }
  ~SignalStack() {
    if (memory_ == nullptr) return;
    ::sigaltstack(&previous_, nullptr);
    ::munmap(memory_, size_);
  }
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

 private:
  void* memory_ = nullptr;
  size_t size_ = 0;
  stack_t previous_{};
};

// ---- Socket addresses and peers

constexpr std::string_view kInstanceName = "brelvin.quaverly";
// A full queue clears as the server takes what waits in it. The pauses grow
// so that a server slowed down for longer still gets its time, within a wait
// that a user starting the program sits through.
constexpr std::chrono::milliseconds kFirstBusyPause{150};
constexpr std::chrono::milliseconds kLongestBusyPause{1000};
constexpr std::chrono::milliseconds kBusyWait{5000};
// How long a connect may wait for room in a busy server's queue, and how long
// a write may wait for room in the socket; a message is far smaller than the
// socket's buffer.
constexpr timeval kClientWait{0, 1000};
constexpr size_t kReadPiece = 4096;
constexpr size_t kReadLimit = 8192;
// Connections read at the same time; more wait in the listen queue.
constexpr size_t kMaxConnections = 16;

struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

std::optional<SocketAddress> socket_address(const InstanceAddress& instance) {
  SocketAddress out;
  out.address.sun_family = AF_UNIX;
  const std::string_view name = instance.name;
  // An abstract name starts with a zero byte and is not terminated; a path
  // needs its terminator.
  const size_t needed = name.size() + 1;
  if (name.empty() || needed > sizeof out.address.sun_path) return std::nullopt;
  if (instance.abstract) {
    std::memcpy(out.address.sun_path + 1, name.data(), name.size());
  } else {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    std::memcpy(out.address.sun_path, name.data(), name.size());
  }
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + needed);
  return out;
}

int connect_to(int fd, const SocketAddress& address) {
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length);
  } while (r != 0 && errno == EINTR);
  return r;
}

// The other end belongs to this user. Checked on both sides: otherwise any
// local user could send "quit", or take the abstract name first and collect
// what our starts send.
bool peer_is_this_user(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
         peer.uid == ::geteuid();
}

bool private_directory(const char* path) {
  struct stat st {};
  return path[0] == '/' && ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// A socket file at `path` that refuses connections: its instance has ended.
bool stale_socket_file(const std::string& path, const SocketAddress& address) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  return probe && connect_to(probe.get(), address) != 0 && errno == ECONNREFUSED;
}

// ---- Messages

std::string decoded_message(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  size_t begin = std::string::npos, end = 0;
  for (size_t i = 0; i < bytes.size();) {
    const DecodedChar c = decode_utf8_at(bytes, i);
    const size_t at = text.size();
    if (c.valid) {
      text.append(bytes.substr(i, c.length));
    } else {
      text += "\xEF\xBF\xBD";
    }
    if (!is_white_space(c.code)) {
      if (begin == std::string::npos) begin = at;
      end = text.size();
    }
    i += c.length;
  }
  return begin == std::string::npos ? std::string() : text.substr(begin, end - begin);
}

struct Connection {
  UniqueFd fd;
  std::string bytes;
  std::chrono::steady_clock::time_point deadline;
  bool done = false;
};

// One read; true when the connection has nothing more to give.
bool read_piece(Connection& c) {
  char piece[kReadPiece];
  const ssize_t n = ::recv(c.fd.get(), piece, sizeof piece, 0);
  if (n < 0) return errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK;
  if (n == 0) return true;
  c.bytes.append(piece, static_cast<size_t>(n));
  return c.bytes.size() > kReadLimit;
}

// Takes the connections waiting at the listener. False when the listener can
// no longer accept.
bool accept_waiting(int listener, std::vector<Connection>& open, std::chrono::steady_clock::time_point deadline) {
  while (open.size() < kMaxConnections) {
    UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
          return true;
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
          continue;
        default:
          return false;
      }
    }
    if (peer_is_this_user(fd.get())) open.push_back({std::move(fd), {}, deadline});
  }
  return true;
}

// ---- Session end

void on_session_end(int signal_number) {
  const int saved = errno;
  remove_running_marker();
  // With the default action back, the re-raised signal ends the process as
  // the sender meant (once this handler returns and unblocks it).
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  ::raise(signal_number);
  errno = saved;
}

}  // namespace

// ---- Threads

std::optional<std::thread> spawn_thread(std::string name, std::move_only_function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      if (!name.empty()) ::pthread_setname_np(::pthread_self(), name.substr(0, kThreadNameBytes).c_str());
      const SignalStack stack;
      body();
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

void keep_signal_stack() {
  // Never destroyed: the thread may fault until the process is gone.
  static const SignalStack* const stack = new SignalStack;
  (void)stack;
}

// ---- Real-time priority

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

// ---- Single instance

InstanceAddress instance_address() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0' && private_directory(runtime)) {
    InstanceAddress file{std::string(runtime) + "/" + std::string(kInstanceName), false};
    if (socket_address(file)) return file;
  }
  return {std::string(kInstanceName) + "." + std::to_string(::geteuid()), true};
}

HandOffResult hand_off_message(std::string_view message) {
  return hand_off_message(message, instance_address(),
                          [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
}

HandOffResult hand_off_message(std::string_view message, const InstanceAddress& address,
                               const std::function<void(std::chrono::milliseconds)>& pause) {
  const std::optional<SocketAddress> target = socket_address(address);
  if (!target) return HandOffResult::no_instance;
  std::chrono::milliseconds waited{0}, next = kFirstBusyPause;
  for (;;) {
    const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return HandOffResult::no_instance;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &kClientWait, sizeof kClientWait);
    if (connect_to(fd.get(), *target) == 0) {
      if (!peer_is_this_user(fd.get())) return HandOffResult::no_instance;
      for (std::string_view rest = message; !rest.empty();) {
        // MSG_NOSIGNAL: a server that closed early must not kill this
        // process with SIGPIPE.
        const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      return HandOffResult::delivered;
    }
    // A full listen queue is a busy server; anything else (no socket, a
    // socket nobody listens on) means there is no instance to wait for.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return HandOffResult::no_instance;
    if (waited >= kBusyWait) return HandOffResult::busy;
    pause(next);
    waited += next;
    next = std::min(next * 2, kLongestBusyPause);
  }
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool UniqueFd::close() { return ::close(std::exchange(fd_, -1)) == 0; }

std::expected<void, int> write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(EIO);
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

std::optional<UniqueFd> listen_single_instance(const InstanceAddress& address) {
  const std::optional<SocketAddress> target = socket_address(address);
  if (!target) return std::nullopt;
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::nullopt;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&target->address), target->length) == 0) {
      if (::listen(fd.get(), SOMAXCONN) != 0) return std::nullopt;
      return fd;
    }
    if (errno != EADDRINUSE || address.abstract || attempt > 0) return std::nullopt;
    if (!stale_socket_file(address.name, *target)) return std::nullopt;
    ::unlink(address.name.c_str());
  }
  return std::nullopt;
}

void single_instance_server(UniqueFd listener, std::function<void(std::string)> post,
                            std::chrono::milliseconds read_timeout) {
  using Clock = std::chrono::steady_clock;
  std::vector<Connection> open;
  std::vector<pollfd> polled;
  for (;;) {
    polled.clear();
    for (const Connection& c : open) polled.push_back({c.fd.get(), POLLIN, 0});
    const bool accepting = open.size() < kMaxConnections;
    if (accepting) polled.push_back({listener.get(), POLLIN, 0});

    int wait_ms = -1;
    if (!open.empty()) {
      const auto first = std::min_element(open.begin(), open.end(), [](const Connection& a, const Connection& b) {
                           return a.deadline < b.deadline;
                         })->deadline;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
    }
    if (::poll(polled.data(), polled.size(), wait_ms) < 0) {
      if (errno == EINTR) continue;
      return;
    }

    const auto now = Clock::now();
    for (size_t i = 0; i < open.size(); ++i) {
      Connection& c = open[i];
      if (polled[i].revents != 0) c.done = read_piece(c);
      // A silent or stalled client gets no more than its time: what it sent
      // until then is its message.
      if (now >= c.deadline) c.done = true;
      if (!c.done) continue;
      c.fd = UniqueFd();
      std::string text = decoded_message(c.bytes);
      if (!text.empty()) post(std::move(text));
    }
    std::erase_if(open, [](const Connection& c) { return c.done; });

    if (accepting) {
      const short events = polled.back().revents;
      // A listener that was shut down reports a hang-up and never accepts
      // again.
      if ((events & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
      if ((events & POLLIN) != 0 && !accept_waiting(listener.get(), open, Clock::now() + read_timeout)) return;
    }
  }
}

bool start_single_instance_server(std::function<void(std::string)> post) {
  std::optional<UniqueFd> listener = listen_single_instance(instance_address());
  if (!listener) return false;
  std::optional<std::thread> thread =
      spawn_thread("single-instance", [listener = std::move(*listener), post = std::move(post)]() mutable {
        single_instance_server(std::move(listener), std::move(post));
      });
  if (!thread) return false;
  // It serves until the process ends, which ends it with everything else.
  thread->detach();
  return true;
}

// ---- Ending the process

void install_session_end_handlers() {
  for (const int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    struct sigaction old {};
    // Whoever started us with the signal ignored (nohup) asked for it to be.
    if (::sigaction(signal_number, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 &&
        old.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = on_session_end;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
  }
}

void exit_hook() { remove_running_marker(); }

void end_process(int code) {
  remove_running_marker();
  std::cout.flush();
  std::clog.flush();
  std::fflush(nullptr);
  ::_exit(code);
}
