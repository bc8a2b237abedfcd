// What the shell needs from the operating system beyond the window: starting
// threads the one way, the hand-off of a second start's message to the
// instance that already runs, and ending the process without leaving the run
// marker behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

// ---- Threads

// Starts `body` on a new thread named `name` (cut to the system's 15 bytes;
// an empty name keeps the name the thread inherits) with an alternate signal
// stack of its own, so that a fault from a stack overflow can still be
// handled. The stack is released when the body returns. Nothing when the
// system refuses the thread.
std::optional<std::thread> spawn_thread(std::string name, std::move_only_function<void()> body);

// Gives the calling thread an alternate signal stack for the rest of the
// process, as spawn_thread does for the threads it starts: for the main
// thread, which the system started. Repeated calls do nothing.
void keep_signal_stack();

// Asks for real-time scheduling (round robin at `priority`) of the calling
// thread: directly where the process may (RLIMIT_RTPRIO or the capability),
// else from the desktop's RealtimeKit service. False when neither grants it;
// the thread then runs on as it was. Either way the process's real-time
// threads are first bounded to 200 ms of processor time without a blocking
// call (RLIMIT_RTTIME), so that a runaway one cannot hold a core: the system
// ends the process instead.
bool make_thread_realtime(int priority);

// The RealtimeKit part of it on its own: the service on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS where set), at most its highest priority, with
// RLIMIT_RTTIME lowered to what it allows. Every call to the bus is bounded.
bool realtime_through_rtkit(int priority);

// ---- Single instance

// Where the running instance listens: a socket file, or a name in the
// abstract socket namespace (which has no file and no permissions).
struct InstanceAddress {
  std::string name;
  bool abstract = false;

  bool operator==(const InstanceAddress&) const = default;
};

// "$XDG_RUNTIME_DIR/brelvin.quaverly" when that variable names a directory
// of this user that nobody else may enter (mode 0700, no symbolic link) and
// the path fits a socket address; otherwise the abstract name
// "brelvin.quaverly.<uid>".
InstanceAddress instance_address();

// How long a connection to the server may take to deliver its message.
inline constexpr std::chrono::milliseconds kHandOffReadTimeout{2000};

enum class HandOffResult {
  delivered,
  // Nobody listens: this start may become the instance.
  no_instance,
  // An instance listens but its queue stayed full for the whole wait: it is
  // alive, so this start must not run beside it.
  busy,
};

// Gives `message` to the running instance at instance_address(). A server
// whose listen queue is full is tried again after pauses of 150 ms, doubling
// up to 1 s each, until the pauses have reached 5 s in all; anything else
// that fails the connection means there is no instance. An instance of
// another user is never written to (no_instance). A failed write after the
// connection is not reported.
HandOffResult hand_off_message(std::string_view message);

// The same at `address`, with the pauses between attempts left to `pause`.
HandOffResult hand_off_message(std::string_view message, const InstanceAddress& address,
                               const std::function<void(std::chrono::milliseconds)>& pause);

// A file descriptor owned by one object and closed with it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now, with the close's own result: a delayed write error shows here.
  bool close();

 private:
  int fd_ = -1;
};

// Writes all of bytes at the file's position; the errno of a failure.
std::expected<void, int> write_all(int fd, std::span<const uint8_t> bytes);

// Listens at `address`. A socket file left behind by an instance that ended
// is replaced, but only once a connection to it was refused; a live
// instance's socket, or any file that is not a socket, is left alone and
// nothing is returned.
std::optional<UniqueFd> listen_single_instance(const InstanceAddress& address);

// Body of the thread "single-instance". Serves every connection from a
// process of this user on its own, each for at most `read_timeout`: it reads
// in pieces of up to 4096 bytes until the client closes, the time is up, or
// the total passes 8192 bytes (so at most 12,288 are kept), decodes the bytes
// as UTF-8 with U+FFFD for each broken sequence, trims Unicode white space
// and hands a non-empty result to `post`. Connections from other users are
// closed unread. Returns when the listener fails or is shut down.
void single_instance_server(UniqueFd listener, std::function<void(std::string)> post,
                            std::chrono::milliseconds read_timeout = kHandOffReadTimeout);

// Listens at instance_address() and starts "single-instance" with `post`.
// False when another instance holds the address or the thread did not start.
bool start_single_instance_server(std::function<void(std::string)> post);

// ---- Ending the process

// SIGTERM, SIGHUP and SIGINT (log-out, shut-down, a closed terminal, Ctrl-C
// in the terminal that started it) remove the run marker and then end the
// process as the signal's default action would. A signal that was ignored
// when the program started stays ignored. Install once the marker exists.
void install_session_end_handlers();

// For std::atexit: removes the run marker when the process leaves through
// the normal exit path.
void exit_hook();

// The last step of main: removes the run marker, flushes the standard
// streams and ends the process with `code` without running exit handlers or
// static destructors, which other threads may still be using.
[[noreturn]] void end_process(int code);
