// The product's MPEG-4 sink: libx264 (High profile) and FFmpeg's own AAC
// encoder into the mp4 muxer.
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "codecs/ffmpeg_mp4_sink.h"
#include "codecs/ffmpeg_settings.h"
#include "codecs/mp4_sink.h"
#include "codecs/video_format.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace {

constexpr int64_t kVideoBitRate = 10'000'000;
constexpr int64_t kAudioBitRate = 192'000;
constexpr AVRational kFrameTimeBase{1, static_cast<int>(kVideoFramesPerSecond)};
constexpr AVRational kAudioTimeBase{1, static_cast<int>(kVideoAudioRate)};

class FfmpegMp4Sink final : public Mp4Sink {
 public:
  FfmpegMp4Sink() = default;
  FfmpegMp4Sink(const FfmpegMp4Sink &) = delete;
  FfmpegMp4Sink &operator=(const FfmpegMp4Sink &) = delete;
  ~FfmpegMp4Sink() override {
    av_audio_fifo_free(fifo_);
    av_frame_free(&picture_);
    av_frame_free(&sound_);
    av_packet_free(&packet_);
    avcodec_free_context(&video_);
    avcodec_free_context(&audio_);
    if (format_ != nullptr) avio_closep(&format_->pb);
    avformat_free_context(format_);
  }

  bool open(const std::filesystem::path &path) override {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    // The file protocol by name, so that no part of the path is read as
    // another protocol's prefix.
    const std::string url = "file:" + path.string();
    if (!ok(avformat_alloc_output_context2(&format_, nullptr, "mp4", url.c_str()))) return false;
    packet_ = av_packet_alloc();
    picture_ = av_frame_alloc();
    sound_ = av_frame_alloc();
    fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, 1);
    if (!made(packet_ != nullptr && picture_ != nullptr && sound_ != nullptr && fifo_ != nullptr)) return false;
    if (!open_video() || !open_audio()) return false;
    if (!ok(avio_open(&format_->pb, url.c_str(), AVIO_FLAG_WRITE))) return false;
    // The index first, so that players can start before the whole file is read.
    Dictionary muxer;
    if (!made(muxer.set("movflags", "+faststart"))) return false;
    return ok(avformat_write_header(format_, &muxer.entries));
  }

  bool write_video(uint64_t index, int64_t, int64_t, std::span<const uint8_t> nv12) override {
    if (!ok(nv12.size() == kVideoNv12Bytes ? 0 : AVERROR(EINVAL)) || !ok(av_frame_make_writable(picture_))) {
      return false;
    }
    const uint8_t *from = nv12.data();
    for (uint32_t y = 0; y < kVideoHeight; ++y, from += kVideoWidth) {
      std::memcpy(picture_->data[0] + static_cast<ptrdiff_t>(y) * picture_->linesize[0], from, kVideoWidth);
    }
    for (uint32_t y = 0; y < kVideoHeight / 2; ++y, from += kVideoWidth) {
      std::memcpy(picture_->data[1] + static_cast<ptrdiff_t>(y) * picture_->linesize[1], from, kVideoWidth);
    }
    // The codec's time base is one frame.
    picture_->pts = static_cast<int64_t>(index);
    return encode(video_, video_stream_, picture_);
  }

  bool write_audio(int64_t, int64_t, std::span<const int16_t> samples) override {
    const size_t frames = samples.size() / 2;
    left_.resize(frames);
    right_.resize(frames);
    for (size_t i = 0; i < frames; ++i) {
      left_[i] = static_cast<float>(samples[2 * i]) / 32768.0f;
      right_[i] = static_cast<float>(samples[2 * i + 1]) / 32768.0f;
    }
    void *planes[2] = {left_.data(), right_.data()};
    if (!ok(av_audio_fifo_write(fifo_, planes, static_cast<int>(frames)))) return false;
    // The encoder takes whole frames of its own size; the rest waits for
    // the next block, or for finish.
    while (av_audio_fifo_size(fifo_) >= audio_->frame_size) {
      if (!encode_fifo(audio_->frame_size)) return false;
    }
    return true;
  }

  bool finish() override {
    // Only the very last audio frame may be short.
    if (av_audio_fifo_size(fifo_) > 0 && !encode_fifo(av_audio_fifo_size(fifo_))) return false;
    if (!encode(video_, video_stream_, nullptr) || !encode(audio_, audio_stream_, nullptr)) return false;
    if (!ok(av_write_trailer(format_))) return false;
    return ok(avio_closep(&format_->pb));
  }

  std::string failure() const override {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error_, text, sizeof text);
    return text;
  }

 private:
  bool open_video() {
    const AVCodec *codec = avcodec_find_encoder_by_name("libx264");
    if (!ok(codec != nullptr ? 0 : AVERROR_ENCODER_NOT_FOUND)) return false;
    if (!made((video_ = avcodec_alloc_context3(codec)) != nullptr)) return false;
    video_->width = kVideoWidth;
    video_->height = kVideoHeight;
    video_->pix_fmt = AV_PIX_FMT_NV12;
    video_->time_base = kFrameTimeBase;
    video_->framerate = {static_cast<int>(kVideoFramesPerSecond), 1};
    video_->sample_aspect_ratio = {1, 1};
    video_->bit_rate = kVideoBitRate;
    video_->color_primaries = AVCOL_PRI_BT709;
    video_->color_trc = AVCOL_TRC_BT709;
    video_->colorspace = AVCOL_SPC_BT709;
    video_->color_range = AVCOL_RANGE_MPEG;
    video_->field_order = AV_FIELD_PROGRESSIVE;
    if ((format_->oformat->flags & AVFMT_GLOBALHEADER) != 0) video_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    video_->thread_count = video_encoder_threads(usable_processors());
    // ultrafast would drop to Constrained Baseline whatever the profile says.
    Dictionary options;
    const std::string lookahead = "sync-lookahead=" + std::to_string(kVideoEncoderSyncLookahead);
    if (!made(options.set("preset", "veryfast") && options.set("profile", "high") &&
              options.set("x264-params", lookahead.c_str()))) {
      return false;
    }
    if (!ok(avcodec_open2(video_, codec, &options.entries))) return false;
    video_stream_ = avformat_new_stream(format_, nullptr);
    if (!made(video_stream_ != nullptr) || !ok(avcodec_parameters_from_context(video_stream_->codecpar, video_))) {
      return false;
    }
    video_stream_->time_base = kFrameTimeBase;
    video_stream_->avg_frame_rate = video_->framerate;
    picture_->format = AV_PIX_FMT_NV12;
    picture_->width = kVideoWidth;
    picture_->height = kVideoHeight;
    return ok(av_frame_get_buffer(picture_, 0));
  }

  bool open_audio() {
    const AVCodec *codec = avcodec_find_encoder_by_name("aac");
    if (!ok(codec != nullptr ? 0 : AVERROR_ENCODER_NOT_FOUND)) return false;
    if (!made((audio_ = avcodec_alloc_context3(codec)) != nullptr)) return false;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    if (!ok(av_channel_layout_copy(&audio_->ch_layout, &stereo))) return false;
    audio_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    audio_->sample_rate = kVideoAudioRate;
    audio_->time_base = kAudioTimeBase;
    audio_->bit_rate = kAudioBitRate;
    audio_->profile = FF_PROFILE_AAC_LOW;
    if ((format_->oformat->flags & AVFMT_GLOBALHEADER) != 0) audio_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (!ok(avcodec_open2(audio_, codec, nullptr))) return false;
    audio_stream_ = avformat_new_stream(format_, nullptr);
    if (!made(audio_stream_ != nullptr) || !ok(avcodec_parameters_from_context(audio_stream_->codecpar, audio_))) {
      return false;
    }
    audio_stream_->time_base = kAudioTimeBase;
    sound_->format = AV_SAMPLE_FMT_FLTP;
    sound_->sample_rate = kVideoAudioRate;
    sound_->nb_samples = audio_->frame_size;
    if (!ok(av_channel_layout_copy(&sound_->ch_layout, &audio_->ch_layout))) return false;
    return ok(av_frame_get_buffer(sound_, 0));
  }

  // Encodes the next count frames of the FIFO, count at most the
  // encoder's frame size.
  bool encode_fifo(int count) {
    if (!ok(av_frame_make_writable(sound_))) return false;
    sound_->nb_samples = count;
    if (!ok(av_audio_fifo_read(fifo_, reinterpret_cast<void **>(sound_->data), count))) return false;
    sound_->pts = audio_encoded_;
    audio_encoded_ += count;
    return encode(audio_, audio_stream_, sound_);
  }

  // Sends a frame (none: the end of the stream) and muxes every packet the
  // encoder has ready.
  bool encode(AVCodecContext *codec, AVStream *stream, const AVFrame *frame) {
    if (!ok(avcodec_send_frame(codec, frame))) return false;
    for (;;) {
      const int received = avcodec_receive_packet(codec, packet_);
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return true;
      if (!ok(received)) return false;
      // libx264 leaves packet durations unset; the muxer needs them for the
      // last sample's duration.
      if (packet_->duration == 0 && codec == video_) packet_->duration = 1;
      av_packet_rescale_ts(packet_, codec->time_base, stream->time_base);
      packet_->stream_index = stream->index;
      // Takes the packet's reference in every case. A failed write of the
      // file (a full disk) comes back here, or from the trailer or the close.
      if (!ok(av_interleaved_write_frame(format_, packet_))) return false;
    }
  }

  // Keeps the first failure's code for failure(); true when code is none.
  bool ok(int code) {
    if (code < 0 && error_ == 0) error_ = code;
    return code >= 0;
  }
  // An allocation that gave nothing.
  bool made(bool allocated) { return ok(allocated ? 0 : AVERROR(ENOMEM)); }

  AVFormatContext *format_ = nullptr;
  AVCodecContext *video_ = nullptr;
  AVCodecContext *audio_ = nullptr;
  AVStream *video_stream_ = nullptr;
  AVStream *audio_stream_ = nullptr;
  AVFrame *picture_ = nullptr;
  AVFrame *sound_ = nullptr;
  AVPacket *packet_ = nullptr;
  AVAudioFifo *fifo_ = nullptr;
  // Audio frames sent to the encoder, the next audio frame's time stamp.
  int64_t audio_encoded_ = 0;
  // One block's planes, kept for the next block.
  std::vector<float> left_;
  std::vector<float> right_;
  int error_ = 0;  // the first failure's AVERROR code
};

}  // namespace

std::unique_ptr<Mp4Sink> ffmpeg_mp4_sink() {
  set_up_ffmpeg();
  return std::make_unique<FfmpegMp4Sink>();
}
