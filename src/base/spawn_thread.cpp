// Threads started the one way. Nothing here reports a failure to the user: a
// missing signal stack only costs the program the report of an overflow.
#include "base/spawn_thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <system_error>

namespace {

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

}  // namespace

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
