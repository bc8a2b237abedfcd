// The single-instance socket. Nothing here reports a failure to the user: a
// missing server only costs the program the hand-off, never its run.
#include "shell/single_instance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/spawn_thread.h"
#include "base/utf8.h"

namespace {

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

}  // namespace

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
