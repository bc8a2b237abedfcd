/*
 * Underruns lengthen the target and calm shortens it, both timed from one shared stamp.
 */
#include "sound/output_buffer.h"

#include <algorithm>

BufferTarget make_buffer_target(uint32_t first, uint32_t longest, std::chrono::steady_clock::time_point now) {
  return BufferTarget{first, std::max(first, longest), first, now};
}

bool BufferTarget::underrun(std::chrono::steady_clock::time_point now) {
  changed = now;
  if (frames >= longest) return false;
  // Comparing with half of longest keeps the doubling from overflowing: with longest 300, 100
  // becomes 200, then 300.
  frames = frames > longest / 2 ? longest : 2 * frames;
  return true;
}

bool BufferTarget::calm(std::chrono::steady_clock::time_point now) {
  if (frames <= first || now - changed < kBufferCalm) return false;
  frames = std::max(frames / 2, first);
  changed = now;
  return true;
}
