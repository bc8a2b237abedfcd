/*
 * Has threads started by spawn_thread read back their own kernel name and alternate signal stack.
 */
#include "base/spawn_thread.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace {

using test_support::read_file;

// ---- Threads

TEST(SpawnThread, NamesTheThreadAndGivesItAnAlternateSignalStack) {
  // A new Linux thread starts with its creator's name, which is what an empty name should leave in
  // place.
  const std::string inherited = [] {
    std::string comm = read_file("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
    if (comm.ends_with('\n')) comm.pop_back();
    return comm;
  }();
  // Linux keeps 15 bytes of a thread name, so the 28 characters of the second case are cut to 15.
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
    // The thread writes comm and stack without a lock, so they may be read only after the join.
    thread->join();
    EXPECT_EQ(comm, c.comm + "\n") << c.name;
    EXPECT_EQ(stack.ss_flags & SS_DISABLE, 0) << c.name;
    EXPECT_NE(stack.ss_sp, nullptr) << c.name;
    EXPECT_GE(stack.ss_size, 64u * 1024) << c.name;
  }
}

}  // namespace
