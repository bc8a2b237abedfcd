// A fake audio output layer and a shared record over it, for the tests of the
// output stream and its supervisor, with the log going to a crash folder of
// the test run's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/data_folder.h"
#include "sound/audio_shared.h"
#include "sound/output_layer.h"
#include "support/log_support.h"
#include "synth.h"

namespace {

namespace fs = std::filesystem;

// The log goes to a crash folder of this test run.
const testing::Environment *const log_folder = testing::AddGlobalTestEnvironment(new log_support::LogFolder);
using log_support::log_lines;

void clear_log() {
  std::error_code ec;
  fs::remove(*crash_dir() / "log.txt", ec);
}

class FakeLayer;

class FakeStream final : public LayerStream {
 public:
  FakeStream(FakeLayer &layer, OutputDataFn data, OutputErrorFn error);
  ~FakeStream() override;
  std::expected<void, std::string> play() override;
  uint64_t underruns() const override { return underrun_count; }

  OutputDataFn data;
  OutputErrorFn error;
  uint64_t underrun_count = 0;

 private:
  FakeLayer &layer_;
};

class FakeLayer final : public AudioLayer {
 public:
  std::optional<OutputDevice> default_output_device() override {
    ++device_queries;
    return device;
  }

  std::expected<OutputConfig, std::string> default_output_config(const OutputDevice &) override {
    if (!config_error.empty()) return std::unexpected(config_error);
    return config;
  }

  std::expected<std::unique_ptr<LayerStream>, std::string> build_output_stream(
      const OutputDevice &, const OutputConfig &, std::optional<uint32_t> fixed_frames,
      OutputDataFn data, OutputErrorFn error) override {
    ++builds;
    asked_fixed_frames = fixed_frames;
    if (!build_error.empty()) return std::unexpected(build_error);
    return std::make_unique<FakeStream>(*this, std::move(data), std::move(error));
  }

  std::optional<OutputDevice> device = OutputDevice{"speakers", "fake:speakers"};
  OutputConfig config{48000, 2, {}, std::nullopt};
  std::string config_error, build_error, play_error;  // empty: that step succeeds
  std::string error_while_playing;  // reported through the stream's callback during play()

  int device_queries = 0;
  int builds = 0;
  std::optional<uint32_t> asked_fixed_frames;
  std::vector<FakeStream *> live;  // built and not dropped yet, oldest first
};

FakeStream::FakeStream(FakeLayer &layer, OutputDataFn data_fn, OutputErrorFn error_fn)
    : data(std::move(data_fn)), error(std::move(error_fn)), layer_(layer) {
  layer_.live.push_back(this);
}

FakeStream::~FakeStream() { std::erase(layer_.live, this); }

std::expected<void, std::string> FakeStream::play() {
  if (!layer_.error_while_playing.empty()) error(layer_.error_while_playing);
  if (!layer_.play_error.empty()) return std::unexpected(layer_.play_error);
  return {};
}

// A shared record and a fake layer; the instance the tests leave behind is
// no longer live and is destroyed.
struct Rig {
  Rig() { clear_log(); }
  ~Rig() {
    synth_set_live_instance(nullptr);
    synth_destroy(shared->instance.exchange(nullptr));
  }

  std::shared_ptr<AudioShared> shared = std::make_shared<AudioShared>();
  FakeLayer layer;
};

}  // namespace
