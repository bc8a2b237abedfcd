// What the model keeps of a take's video: how far its writing has come and
// what the current one was made from.
#pragma once

#include <atomic>
#include <cstdint>

// Per-mille share of video frames written; shared with the video threads and
// only ever accessed with relaxed loads and stores.
using VideoProgress = std::atomic<uint32_t>;

// Everything a take's video is made from besides the take itself (which
// take_version stands for): a video is the current one only while all of it
// is as it was.
struct VideoKey {
  uint64_t take_version = 0;
  int32_t tonic = 0;
  bool minor = false;
  int32_t knob = 0;
  double volume = 0.0;
  double loop_seconds = 0.0;

  bool operator==(const VideoKey &) const = default;
};
