// The audio output layer: a seam over the sound server, so that the output
// stream and its supervisor can run over a fake one in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct BufferSizeRange {
  uint32_t min_frames = 0;
  uint32_t max_frames = 0;
};

// A device's default output configuration.
struct OutputConfig {
  uint32_t sample_rate = 0;  // Hz
  uint16_t channels = 0;
  // The device's channel positions in the layer's own codes, one per channel;
  // a stream built with them goes out unmixed.
  std::vector<int32_t> channel_positions;
  std::optional<BufferSizeRange> buffer_range;  // none: the layer reports none
};

struct OutputDevice {
  std::string name;      // the layer's own name for the device
  std::string identity;  // stable per device; empty when it cannot be read
};

// Called on the layer's device thread with the interleaved buffer to fill and
// its length in samples.
using OutputDataFn = std::move_only_function<void(float *samples, size_t count)>;
// Called on the device thread with the display text of a running stream's error.
using OutputErrorFn = std::move_only_function<void(const std::string &text)>;

// A built stream. Destroying it stops the output and ends its device thread;
// it must not be destroyed on that thread.
class LayerStream {
 public:
  virtual ~LayerStream() = default;
  virtual std::expected<void, std::string> play() = 0;
  // How many times the device found the stream's buffer empty since it was
  // built; read from any thread.
  virtual uint64_t underruns() const = 0;
};

class AudioLayer {
 public:
  virtual ~AudioLayer() = default;
  // None when there is no default output device.
  virtual std::optional<OutputDevice> default_output_device() = 0;
  virtual std::expected<OutputConfig, std::string> default_output_config(
      const OutputDevice &device) = 0;
  // 32-bit float samples at the configuration's rate, channel count and
  // positions; fixed_frames asks for that buffer size, none for the default.
  virtual std::expected<std::unique_ptr<LayerStream>, std::string> build_output_stream(
      const OutputDevice &device, const OutputConfig &config,
      std::optional<uint32_t> fixed_frames, OutputDataFn data, OutputErrorFn error) = 0;
};
