// The single instance: a second start hands its message to the instance that
// already runs, which serves such messages on a thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_handle.h"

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
