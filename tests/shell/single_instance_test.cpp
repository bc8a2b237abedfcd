/*
 * Drives the single-instance hand-off over real Unix sockets: choosing an address, listening on
 * it, delivering one message per connection, and telling a busy server from an absent one.
 * RunningServer runs the server loop on its own thread and gathers what it posts in an Inbox, on
 * which the test thread waits. The raw_ helpers make bare sockets, so a test can play a silent
 * client, a dead listener or a full queue. PauseLog takes the place of sleeping between retries,
 * so the back-off is checked without waiting for it. Steps that change user or leave a server
 * thread running happen in a forked child.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file_handle.h"
#include "base/spawn_thread.h"
#include "support/fork_support.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using fork_support::run_in_child;

using test_support::read_file;

using test_support::ScopedEnv;

using test_support::TempDir;

// Far longer than anything here takes; reaching it means the test failed.
constexpr auto kPatience = 10s;

// A name in the abstract namespace that no other test process uses.
InstanceAddress unique_abstract_address() {
  // The process id keeps test processes apart and the counter keeps calls within one process
  // apart; a name handed out twice could make the second bind fail.
  static std::atomic<int> counter{0};
  return {"quaverly-test." + std::to_string(::getpid()) + "." + std::to_string(counter++), true};
}

// An abstract name starts with a zero byte and ends where the length says, while a path is counted
// with its terminating zero. On Linux the name "abc" gives 2 + 1 + 3 + 0 = 6 bytes as an abstract
// name and 2 + 0 + 3 + 1 = 6 as a path. A length that is off by one would address a different
// abstract name. The caller must pass a name that fits sun_path, as memcpy copies all of it.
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
  // Failure comes back as an empty UniqueFd, which the tests catch with ASSERT_TRUE before they
  // use the descriptor.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return UniqueFd();
  return fd;
}

// A listening socket that nobody serves.
UniqueFd raw_listen(const InstanceAddress& a, int backlog) {
  socklen_t length = 0;
  const sockaddr_un address = socket_address_of(a, length);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Binding a path creates its socket file, and closing the socket does not remove it. Tests that
  // drop the returned handle rely on this to leave a stale file behind.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(fd.get(), backlog) != 0) {
    return UniqueFd();
  }
  return fd;
}

// Blocks until the peer has closed its end, so it suits only a connection whose sender is done. A
// read error ends the loop just like the end of the stream.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// What the server posted, in the order it posted it.
class Inbox {
 public:
  // The callable keeps a pointer to this Inbox and is run by server threads, so the Inbox must
  // stay in place for as long as a server may post.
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
    // A time-out is not reported separately: the messages present are returned anyway, and the
    // caller's comparison then fails and prints them.
    changed_.wait_for(lock, kPatience, [&] { return std::ranges::find(messages_, text) != messages_.end(); });
    // Sorted because connections may post in any order. The messages are copied, not taken out, so
    // a later call still sees the earlier ones unless clear() came between.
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
    // If the address cannot be listened on, thread_ stays empty and running() is false; tests
    // assert running() before they send anything.
    if (!listener) return;
    // The number is noted before ownership moves into the thread's lambda, because the destructor
    // needs it to reach the listener.
    listener_fd_ = listener->get();
    thread_ = spawn_thread("single-instance",
                           [this, listener = std::move(*listener), read_timeout]() mutable {
                             single_instance_server(std::move(listener), inbox_.poster(), read_timeout);
                           });
  }
  // Shutting the listener down is what gets the server out of waiting for connections; without it
  // the join would block for good. The join comes before the members are destroyed, as the server
  // thread posts into inbox_.
  ~RunningServer() {
    if (!thread_) return;
    ::shutdown(listener_fd_, SHUT_RDWR);
    thread_->join();
  }
  // The thread's lambda holds this object's address, so a copy would not be the one the server
  // posts to.
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  bool running() const { return thread_.has_value(); }
  Inbox& inbox() { return inbox_; }

 private:
  Inbox inbox_;
  // Not owned: the server thread holds the UniqueFd. Stays -1 when listening failed.
  int listener_fd_ = -1;
  std::optional<std::thread> thread_;
};

// Records the pauses that hand_off_message asks for and returns from them at once. The entry is
// added before on_pause runs, so pauses.size() inside the callback is the number of the current
// pause, counted from 1.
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

// The user a child process switches to, so that its peer, the test running as root, sees a
// different user id.
constexpr uid_t kNobody = 65534;

// ---- Where the instance listens

TEST(InstanceAddress, UsesAPrivateRuntimeDirectoryOrElseAnAbstractName) {
  TempDir root;
  const fs::path good = root.path() / "run";
  fs::create_directory(good);
  // Set explicitly, since the mode create_directory gives depends on the umask of whoever runs the
  // tests.
  fs::permissions(good, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path shared = root.path() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  // The link leads to the directory that the first case accepts, so only its being a link can
  // disqualify it.
  const fs::path link = root.path() / "link";
  fs::create_directory_symlink(good, link);
  // Private like the first directory, but the part below the root alone, "/run/" + 100 letters +
  // "/brelvin.quaverly", is 122 bytes, and sun_path on Linux holds 108.
  const fs::path deep = good / std::string(100, 'd');
  fs::create_directory(deep);
  fs::permissions(deep, fs::perms::owner_all, fs::perm_options::replace);

  // Abstract names are shared between users and have no owner or permissions, so the user id in
  // the name keeps the instances of two users apart.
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
  // The order of these members matters: the variable is set from the directory, and
  // instance_address() then reads the variable.
  TempDir runtime_dir;
  ScopedEnv env{"XDG_RUNTIME_DIR", runtime_dir.path().string()};
  InstanceAddress address = instance_address();
};

TEST_F(HandOff, PostsEachMessageTrimmedAndDecodedLeniently) {
  ASSERT_FALSE(address.abstract);
  RunningServer server(address);
  ASSERT_TRUE(server.running());
  // Decoding comes before trimming: a broken sequence turns into U+FFFD, which is not white space,
  // so the space in front of it survives. A sequence that is merely cut short yields one U+FFFD,
  // while the overlong form and the surrogate yield one for each of their bytes. Of 20,000 bytes,
  // 3 x 4096 = 12,288 are kept, and the sender is still told that the message was delivered.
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
    // The marker travels on its own connection and could overtake the case's message, so that
    // message must be in before the inbox is compared.
    if (c.posted) server.inbox().wait_for(*c.posted);
    ASSERT_EQ(hand_off_message(marker), HandOffResult::delivered) << c.what;
    // The whole inbox is compared, so an unexpected post, such as an empty string for a case with
    // nullopt, fails the test too.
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
  // The returned handle is dropped at the end of this statement, which closes the listener and
  // leaves its file.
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
    // Only a busy server is worth retrying; a missing or refused socket settles the matter at the
    // first attempt.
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
    // Non-blocking, because a blocking connect to a full queue would wait for an accept that does
    // not come. Here it fails instead, and that failure marks the queue as full.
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
  // The pause doubles from 150 ms and is capped at one second: 150, 300, 600, then 1000 where
  // doubling would give 1200. The seven pauses add up to 5.05 s, which the test does not spend.
  EXPECT_EQ(busy.pauses, (std::vector<std::chrono::milliseconds>{150ms, 300ms, 600ms, 1000ms, 1000ms, 1000ms, 1000ms}));

  // The server takes what is queued during the second pause: the third
  // attempt gets through.
  PauseLog freed;
  freed.on_pause = [&] {
    // The listener is blocking, so accepting again once the queue is empty would hang; the queue
    // is therefore drained in one pause only.
    if (freed.pauses.size() != 2) return;
    for (size_t i = 0; i < queued.size(); ++i) UniqueFd(::accept(listener.get(), nullptr, nullptr));
  };
  EXPECT_EQ(hand_off_message("open", address, freed.pause()), HandOffResult::delivered);
  EXPECT_EQ(freed.pauses, (std::vector<std::chrono::milliseconds>{150ms, 300ms}));
  // Everything queued earlier has been accepted, so the next connection is the hand-off. Its bytes
  // stay readable although the sender has already closed.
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
    // Delivery after the refused attempt shows that the attempt neither replaced the socket file
    // nor disturbed the server behind it.
    ASSERT_EQ(hand_off_message("quit"), HandOffResult::delivered);
    EXPECT_EQ(server.inbox().wait_for("quit"), (std::vector<std::string>{"open", "quit"}));
  }

  fs::remove(address.name);
  // An ordinary file at the address may belong to someone else, so listening has to fail and leave
  // its content as it is.
  std::ofstream(address.name) << "not a socket";
  EXPECT_FALSE(listen_single_instance(address));
  EXPECT_EQ(read_file(address.name), "not a socket");

  const InstanceAddress abstract = unique_abstract_address();
  // An abstract name disappears with its socket, so there is no stale case to clean up: a name in
  // use means a live owner, even one that accepts nothing.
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

  // Neither earlier client has closed its end, so "qu" is still an unfinished message and must not
  // show up next to "open".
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
  // With a zero time-out the hang-up must be visible already when the message arrives, so the
  // server has to close the connection before it posts.
  ASSERT_EQ(::poll(&p, 1, 0), 1);
  char c;
  EXPECT_EQ(::read(stalled.get(), &c, 1), 0);
}

TEST_F(HandOff, StartSingleInstanceServerListensAtTheInstanceAddress) {
  // The server thread runs until its process ends, so it gets a process of
  // its own.
  const int status = run_in_child([] {
    // Allocated and not freed, since the server thread may use it until the process ends. Each
    // failing step below exits with its own code; code 3, for instance, is printed by the parent
    // as the wait status 3 x 256 = 768.
    Inbox* const inbox = new Inbox;
    if (!start_single_instance_server(inbox->poster())) ::_exit(2);
    Inbox second;
    // The first server holds the address, so a second start must report failure.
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
    // Done in a child because a process that has given up root with setuid cannot take it back.
    if (::setuid(kNobody) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The connect itself succeeds, as abstract sockets have no file permissions; turning the
    // stranger away is up to the server.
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
  // The first pipe tells the parent that the listener is up; the second carries back how many
  // bytes the child received.
  int ready[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child leaves through _exit on each path, so it does not run the parent's remaining tests
    // or exit handlers.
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
    // The comma expression points the poll at the accepted connection before each read, so a peer
    // that neither sends nor closes ends the loop after ten seconds.
    for (ssize_t n; (p = {fd, POLLIN, 0}, ::poll(&p, 1, 10000) == 1) && (n = ::read(fd, buf, sizeof buf)) > 0;) {
      received += static_cast<uint32_t>(n);
    }
    if (::write(report[1], &received, sizeof received) != sizeof received) ::_exit(6);
    ::_exit(0);
  }
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);

  PauseLog log;
  // A server of another user counts as no instance, and at once: it is neither retried nor sent
  // the message.
  EXPECT_EQ(hand_off_message("open", address, log.pause()), HandOffResult::no_instance);
  EXPECT_TRUE(log.pauses.empty());

  // Starts at 1 so that a failed read cannot pass for a count of zero.
  uint32_t received = 1;
  EXPECT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0u);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {ready[0], ready[1], report[0], report[1]}) ::close(fd);
}

}  // namespace
