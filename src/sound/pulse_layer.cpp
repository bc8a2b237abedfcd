#include "sound/pulse_layer.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "base/realtime.h"
#include "sound/output_buffer.h"
#include "sound/output_layer.h"

namespace {

// Every step that waits for the server gives up after this long, so that a
// stalled server never hangs "audio-control".
constexpr pa_usec_t kAnswerWait = 5 * PA_USEC_PER_SEC;
// The server offers no buffer-size range. A stream first asks for this many
// periods of kFixedBufferFrames (or of the fixed size asked for) ahead of the
// sink, and for a request every period: the shortest target that can play
// without gaps. The server may give more where its sink cannot go that low.
constexpr uint32_t kFirstTargetPeriods = 2;
// On a busy machine a sound server (or a kernel) that holds the stream up
// now and then for longer than that runs it dry: the target then grows (see
// BufferTarget), up to the server's usual target length. A stall comes with
// others, so it grows fast, and shrinks back once the machine is calm.
constexpr pa_usec_t kLongestTarget = 20 * PA_USEC_PER_MSEC;
// PulseAudio's own default for its sound threads.
constexpr int kSoundThreadPriority = 5;
constexpr const char *kNoAnswer = "the sound server did not answer";

std::string context_error(pa_context *context) { return pa_strerror(pa_context_errno(context)); }

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop *loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock &) = delete;
  LoopLock &operator=(const LoopLock &) = delete;

 private:
  pa_threaded_mainloop *loop_;
};

void signal_loop(void *loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(loop), 0); }

void on_context_state(pa_context *, void *loop) { signal_loop(loop); }

struct Expiry {
  pa_threaded_mainloop *loop;
  bool expired = false;
};

void on_expired(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *userdata) {
  auto *expiry = static_cast<Expiry *>(userdata);
  expiry->expired = true;
  signal_loop(expiry->loop);
}

// A threaded main loop with one context on it, connected to the default
// server. Destroying it disconnects and joins the loop thread, so it must
// not be destroyed on that thread.
class Connection {
 public:
  // The loop thread is named `thread`.
  static std::expected<std::unique_ptr<Connection>, std::string> open(const char *thread) {
    std::unique_ptr<Connection> c(new Connection);
    c->loop = pa_threaded_mainloop_new();
    if (c->loop == nullptr) return std::unexpected(std::string(pa_strerror(PA_ERR_INTERNAL)));
    pa_threaded_mainloop_set_name(c->loop, thread);
    c->context = pa_context_new(pa_threaded_mainloop_get_api(c->loop), "Quaverly");
    if (c->context == nullptr) return std::unexpected(std::string(pa_strerror(PA_ERR_INTERNAL)));
    pa_context_set_state_callback(c->context, on_context_state, c->loop);
    if (pa_context_connect(c->context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
      return std::unexpected(context_error(c->context));
    }
    if (pa_threaded_mainloop_start(c->loop) < 0) return std::unexpected(std::string(pa_strerror(PA_ERR_INTERNAL)));
    LoopLock lock(c->loop);
    const bool settled = c->wait([&] {
      const pa_context_state_t state = pa_context_get_state(c->context);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (pa_context_get_state(c->context) != PA_CONTEXT_READY) {
      return std::unexpected(settled ? context_error(c->context) : std::string(kNoAnswer));
    }
    return c;
  }

  ~Connection() {
    if (loop == nullptr) return;
    if (context != nullptr) {
      LoopLock lock(loop);
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }

  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  bool ready() {
    LoopLock lock(loop);
    return pa_context_get_state(context) == PA_CONTEXT_READY;
  }

  // With the loop's lock held: waits until done() holds or kAnswerWait has
  // passed, and returns done(). Whatever changes what done() reads signals
  // the loop.
  template <class Done>
  bool wait(Done done) {
    Expiry expiry{loop};
    pa_time_event *timer =
        pa_context_rttime_new(context, pa_rtclock_now() + kAnswerWait, on_expired, &expiry);
    if (timer == nullptr) return done();
    while (!done() && !expiry.expired) pa_threaded_mainloop_wait(loop);
    pa_threaded_mainloop_get_api(loop)->time_free(timer);
    return done();
  }

  // With the lock held: waits for an operation whose callback sets done,
  // while alive() holds. An operation that did not finish is cancelled, so
  // that its callback can no longer reach the caller's answer.
  template <class Alive>
  bool finish(pa_operation *operation, const bool &done, Alive alive) {
    if (operation == nullptr) return false;
    wait([&] { return done || !alive(); });
    if (!done) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return done;
  }

  bool context_good() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); }

  pa_threaded_mainloop *loop = nullptr;
  pa_context *context = nullptr;

 private:
  Connection() = default;
};

struct ServerAnswer {
  pa_threaded_mainloop *loop;
  bool done = false;
  std::string default_sink{};
};

void on_server_info(pa_context *, const pa_server_info *info, void *userdata) {
  auto *answer = static_cast<ServerAnswer *>(userdata);
  if (info != nullptr && info->default_sink_name != nullptr) answer->default_sink = info->default_sink_name;
  answer->done = true;
  signal_loop(answer->loop);
}

struct SinkAnswer {
  pa_threaded_mainloop *loop;
  bool done = false;
  std::optional<OutputConfig> config{};
};

void on_sink_info(pa_context *, const pa_sink_info *info, int eol, void *userdata) {
  auto *answer = static_cast<SinkAnswer *>(userdata);
  if (eol == 0 && info != nullptr) {
    OutputConfig config;
    config.sample_rate = info->sample_spec.rate;
    config.channels = info->sample_spec.channels;
    for (uint8_t i = 0; i < info->channel_map.channels; ++i) {
      config.channel_positions.push_back(info->channel_map.map[i]);
    }
    answer->config = std::move(config);
    return;  // the end of the list comes as a further call
  }
  answer->done = true;
  signal_loop(answer->loop);
}

struct SuccessAnswer {
  pa_threaded_mainloop *loop;
  bool done = false;
  bool success = false;
};

void on_success(pa_stream *, int success, void *userdata) {
  auto *answer = static_cast<SuccessAnswer *>(userdata);
  answer->success = success != 0;
  answer->done = true;
  signal_loop(answer->loop);
}

// One playback stream on its own connection: its loop thread is the device
// thread that runs both callbacks.
class PulseStream final : public LayerStream {
 public:
  PulseStream(OutputDataFn data, OutputErrorFn error) : data_(std::move(data)), error_(std::move(error)) {}

  ~PulseStream() override {
    if (!connection_) return;
    if (stream_ != nullptr) {
      LoopLock lock(connection_->loop);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    connection_.reset();
  }

  PulseStream(const PulseStream &) = delete;
  PulseStream &operator=(const PulseStream &) = delete;

  std::expected<void, std::string> open(const OutputDevice &device, const OutputConfig &config,
                                        std::optional<uint32_t> fixed_frames) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = config.sample_rate;
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX) {
      return std::unexpected(std::string(pa_strerror(PA_ERR_INVALID)));
    }
    spec.channels = static_cast<uint8_t>(config.channels);
    if (pa_sample_spec_valid(&spec) == 0) return std::unexpected(std::string(pa_strerror(PA_ERR_INVALID)));
    pa_channel_map map{};
    if (config.channel_positions.size() == config.channels) {
      map.channels = spec.channels;
      for (uint8_t i = 0; i < spec.channels; ++i) {
        map.map[i] = static_cast<pa_channel_position_t>(config.channel_positions[i]);
      }
    }
    if (pa_channel_map_valid(&map) == 0) pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    frame_bytes_ = pa_frame_size(&spec);

    auto connection = Connection::open("audio-output");
    if (!connection) return std::unexpected(connection.error());
    connection_ = std::move(*connection);
    Connection &c = *connection_;
    LoopLock lock(c.loop);
    // Busy programs then cannot hold the sound thread past the short
    // buffer; where the system refuses, the stream plays all the same.
    pa_threaded_mainloop_once_unlocked(
        c.loop, [](pa_threaded_mainloop *, void *) { (void)make_thread_realtime(kSoundThreadPriority); }, nullptr);
    stream_ = pa_stream_new(c.context, "Quaverly", &spec, &map);
    if (stream_ == nullptr) return std::unexpected(context_error(c.context));
    pa_stream_set_state_callback(stream_, on_state, this);
    pa_stream_set_write_callback(stream_, on_write, this);
    pa_stream_set_underflow_callback(stream_, on_underflow, this);

    period_frames_ = fixed_frames.value_or(kFixedBufferFrames);
    const auto longest = static_cast<uint32_t>(pa_usec_to_bytes(kLongestTarget, &spec) / frame_bytes_);
    target_ = make_buffer_target(kFirstTargetPeriods * period_frames_, longest, std::chrono::steady_clock::now());
    const pa_buffer_attr attr = buffer_attr();
    // An explicit sink that the server may not move elsewhere: a change of
    // the default device is the supervisor's to notice and act on.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_START_CORKED);
    if (pa_stream_connect_playback(stream_, device.name.c_str(), &attr, flags, nullptr, nullptr) < 0) {
      return std::unexpected(context_error(c.context));
    }
    const bool settled = c.wait([&] {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return std::unexpected(settled ? context_error(c.context) : std::string(kNoAnswer));
    }
    reporting_ = true;
    return {};
  }

  std::expected<void, std::string> play() override {
    Connection &c = *connection_;
    LoopLock lock(c.loop);
    SuccessAnswer answer{c.loop};
    const bool done = c.finish(pa_stream_cork(stream_, 0, on_success, &answer), answer.done,
                               [&] { return PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); });
    if (done && answer.success) return {};
    return std::unexpected(done || !c.context_good() ? context_error(c.context) : std::string(kNoAnswer));
  }

  uint64_t underruns() const override { return underruns_.load(std::memory_order_relaxed); }

 private:
  static void on_state(pa_stream *stream, void *userdata) {
    auto *self = static_cast<PulseStream *>(userdata);
    signal_loop(self->connection_->loop);
    // A failure while opening is the opener's to report; afterwards the
    // first one goes to the error callback (a dead connection fails the
    // stream as well).
    if (self->reporting_ && !self->reported_ && pa_stream_get_state(stream) == PA_STREAM_FAILED) {
      self->reported_ = true;
      self->error_(context_error(self->connection_->context));
    }
  }

  pa_buffer_attr buffer_attr() const {
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = target_.frames * static_cast<uint32_t>(frame_bytes_);
    // After an underrun the server plays again as soon as a period is back,
    // not once the whole target is: waiting for all of it could leave the
    // stream silent for tens of milliseconds on a busy machine.
    attr.prebuf = period_frames_ * static_cast<uint32_t>(frame_bytes_);
    attr.minreq = attr.prebuf;
    attr.fragsize = static_cast<uint32_t>(-1);
    return attr;
  }

  // Nothing waits for the answer: the server asks for more data through
  // the write callback, or takes less.
  void ask_for_target(pa_stream *stream) const {
    const pa_buffer_attr attr = buffer_attr();
    if (pa_operation *operation = pa_stream_set_buffer_attr(stream, &attr, nullptr, nullptr)) {
      pa_operation_unref(operation);
    }
  }

  static void on_underflow(pa_stream *stream, void *userdata) {
    auto *self = static_cast<PulseStream *>(userdata);
    self->underruns_.fetch_add(1, std::memory_order_relaxed);
    if (self->target_.underrun(std::chrono::steady_clock::now())) self->ask_for_target(stream);
  }

  static void on_write(pa_stream *stream, size_t bytes, void *userdata) {
    auto *self = static_cast<PulseStream *>(userdata);
    if (self->target_.calm(std::chrono::steady_clock::now())) self->ask_for_target(stream);
    while (bytes >= self->frame_bytes_) {
      void *buffer = nullptr;
      size_t length = bytes;
      if (pa_stream_begin_write(stream, &buffer, &length) < 0 || buffer == nullptr) return;
      length -= length % self->frame_bytes_;
      if (length == 0) {
        pa_stream_cancel_write(stream);
        return;
      }
      self->data_(static_cast<float *>(buffer), length / sizeof(float));
      if (pa_stream_write(stream, buffer, length, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      bytes -= std::min(length, bytes);
    }
  }

  std::unique_ptr<Connection> connection_;
  pa_stream *stream_ = nullptr;
  size_t frame_bytes_ = 0;
  OutputDataFn data_;
  OutputErrorFn error_;
  bool reporting_ = false;  // these two only under the loop's lock
  bool reported_ = false;
  std::atomic<uint64_t> underruns_{0};
  uint32_t period_frames_ = 0;
  BufferTarget target_;  // changed on the loop thread only
};

class PulseLayer final : public AudioLayer {
 public:
  std::optional<OutputDevice> default_output_device() override {
    Connection *c = query_connection();
    if (c == nullptr) return std::nullopt;
    ServerAnswer answer{c->loop};
    bool done = false;
    {
      LoopLock lock(c->loop);
      done = c->finish(pa_context_get_server_info(c->context, on_server_info, &answer), answer.done,
                       [&] { return c->context_good(); });
    }
    if (!done) {
      // A connection that stopped answering is opened afresh next time.
      query_.reset();
      return std::nullopt;
    }
    if (answer.default_sink.empty()) return std::nullopt;
    return OutputDevice{answer.default_sink, "pulse:" + answer.default_sink};
  }

  std::expected<OutputConfig, std::string> default_output_config(const OutputDevice &device) override {
    Connection *c = query_connection();
    if (c == nullptr) return std::unexpected(query_error_);
    SinkAnswer answer{c->loop};
    std::string error;
    {
      LoopLock lock(c->loop);
      const bool done = c->finish(pa_context_get_sink_info_by_name(c->context, device.name.c_str(),
                                                                   on_sink_info, &answer),
                                  answer.done, [&] { return c->context_good(); });
      if (answer.config) return std::move(*answer.config);
      error = done || !c->context_good() ? context_error(c->context) : std::string(kNoAnswer);
    }
    if (error == kNoAnswer) query_.reset();
    return std::unexpected(error);
  }

  std::expected<std::unique_ptr<LayerStream>, std::string> build_output_stream(
      const OutputDevice &device, const OutputConfig &config, std::optional<uint32_t> fixed_frames,
      OutputDataFn data, OutputErrorFn error) override {
    auto stream = std::make_unique<PulseStream>(std::move(data), std::move(error));
    if (auto opened = stream->open(device, config, fixed_frames); !opened) {
      return std::unexpected(opened.error());
    }
    return std::unique_ptr<LayerStream>(std::move(stream));
  }

 private:
  // The connection for queries, opened again when it broke; null (with
  // query_error_ set) when the server cannot be reached.
  Connection *query_connection() {
    if (query_ && !query_->ready()) query_.reset();
    if (!query_) {
      auto opened = Connection::open("audio-query");
      if (!opened) {
        query_error_ = opened.error();
        return nullptr;
      }
      query_ = std::move(*opened);
    }
    return query_.get();
  }

  std::unique_ptr<Connection> query_;
  std::string query_error_;
};

}  // namespace

std::unique_ptr<AudioLayer> make_pulse_layer() { return std::make_unique<PulseLayer>(); }
