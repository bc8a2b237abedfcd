// The output buffer's length: the fixed size a stream asks the device for,
// and the target that grows when the stream runs dry and shrinks again once
// the machine is calm.
#pragma once

#include <chrono>
#include <cstdint>

// The device buffer asked for wherever the device's range allows it.
inline constexpr uint32_t kFixedBufferFrames = 128;

// How far ahead of the sink a stream keeps itself, in frames. It starts at
// `first`; each underrun doubles it, up to `longest`; once kBufferCalm has
// passed without an underrun or a change it halves again, down to `first`.
struct BufferTarget {
  uint32_t first = 0;
  uint32_t longest = 0;
  uint32_t frames = 0;
  std::chrono::steady_clock::time_point changed;  // or the last underrun

  // Each says whether `frames` changed.
  bool underrun(std::chrono::steady_clock::time_point now);
  bool calm(std::chrono::steady_clock::time_point now);
};

inline constexpr std::chrono::seconds kBufferCalm{20};

BufferTarget make_buffer_target(uint32_t first, uint32_t longest, std::chrono::steady_clock::time_point now);
