// Piano files decoded by FFmpeg, inside the media library.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <limits>
#include <mutex>
#include <string>
#include <type_traits>

#include "codecs/ffmpeg_piano_decoder.h"
#include "codecs/ffmpeg_settings.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/mem.h>
}


namespace {

// Set while this thread decodes a piano file: unreadable files are skipped
// without a word, and FFmpeg would otherwise write its complaints to stderr.
thread_local bool t_decoding = false;

void quiet_while_decoding(void *context, int level, const char *format, va_list args) {
  if (t_decoding) return;
  av_log_default_callback(context, level, format, args);
}

class QuietScope {
 public:
  QuietScope() {
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(quiet_while_decoding); });
    t_decoding = true;
  }
  ~QuietScope() { t_decoding = false; }
  QuietScope(const QuietScope &) = delete;
  QuietScope &operator=(const QuietScope &) = delete;
};

// Plain FFmpeg demuxer names; "mov" is the MP4 family's demuxer and
// "matroska" also takes WebM, which is Matroska.
constexpr const char *kFormatWhitelist = "flac,mp3,aac,wav,aiff,caf,mov,matroska,ogg";

bool codec_accepted(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_ALAC:
    case AV_CODEC_ID_VORBIS:
      return true;
    default:
      // FFmpeg numbers its PCM codecs, then its ADPCM codecs, in two runs.
      return id >= AV_CODEC_ID_PCM_S16LE && id < AV_CODEC_ID_AMR_NB;
  }
}

// Every decoder of an accepted codec, as FFmpeg's whitelist text. The format
// layer gets it too, so that probing a stream opens no other decoder either.
const std::string &codec_whitelist() {
  static const std::string list = [] {
    std::string names;
    void *cursor = nullptr;
    while (const AVCodec *codec = av_codec_iterate(&cursor)) {
      if (!av_codec_is_decoder(codec) || !codec_accepted(codec->id)) continue;
      if (!names.empty()) names += ',';
      names += codec->name;
    }
    return names;
  }();
  return list;
}

// The open file behind FFmpeg's reads: we open it ourselves so that only a
// regular file is ever read and a FIFO cannot block the loader.
struct FileReader {
  int fd = -1;
  explicit FileReader(int f) : fd(f) {}
  FileReader(const FileReader &) = delete;
  FileReader &operator=(const FileReader &) = delete;
  ~FileReader() {
    if (fd >= 0) close(fd);
  }
};

int read_bytes(void *opaque, uint8_t *buffer, int size) {
  const int fd = static_cast<FileReader *>(opaque)->fd;
  ssize_t n = 0;
  do {
    n = read(fd, buffer, static_cast<size_t>(size));
  } while (n < 0 && errno == EINTR);
  if (n == 0) return AVERROR_EOF;
  if (n < 0) return AVERROR(errno);
  return static_cast<int>(n);
}

int64_t seek_bytes(void *opaque, int64_t offset, int whence) {
  const int fd = static_cast<FileReader *>(opaque)->fd;
  if ((whence & AVSEEK_SIZE) != 0) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  const off_t at = lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

constexpr int kIoBufferSize = 64 * 1024;

// Every FFmpeg object of one decode, released in the order they depend on.
struct Decode {
  AVIOContext *io = nullptr;
  AVFormatContext *format = nullptr;
  AVCodecContext *codec = nullptr;
  AVPacket *packet = nullptr;
  AVFrame *frame = nullptr;
  Decode() = default;
  Decode(const Decode &) = delete;
  Decode &operator=(const Decode &) = delete;
  ~Decode() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);  // a custom reader is left to us
    if (io != nullptr) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

template <class T>
float to_float(T v) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    return (static_cast<float>(v) - 128.0f) / 128.0f;
  } else if constexpr (std::is_integral_v<T>) {
    constexpr double full = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
    return static_cast<float>(static_cast<double>(v) / full);
  } else {
    return static_cast<float>(v);
  }
}

template <class T>
void take_channel(const AVFrame &frame, int channel, int channels, bool planar,
                  std::vector<float> &out) {
  const T *p = planar ? reinterpret_cast<const T *>(frame.extended_data[channel])
                      : reinterpret_cast<const T *>(frame.extended_data[0]) + channel;
  const size_t stride = planar ? 1 : static_cast<size_t>(channels);
  const auto frames = static_cast<size_t>(frame.nb_samples);
  for (size_t i = 0; i < frames; ++i) out.push_back(to_float(p[i * stride]));
}

template <class T>
void take_frame(const AVFrame &frame, bool planar, PianoSample &out) {
  const int channels = frame.ch_layout.nb_channels;
  take_channel<T>(frame, 0, channels, planar, out.left);
  take_channel<T>(frame, channels > 1 ? 1 : 0, channels, planar, out.right);
}

// Appends channels 0 and 1 of a decoded frame; a frame in a sample format that
// is not plain integers or floats adds nothing.
void append_frame(const AVFrame &frame, PianoSample &out) {
  if (frame.ch_layout.nb_channels < 1 || frame.nb_samples < 1) return;
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: take_frame<uint8_t>(frame, planar, out); break;
    case AV_SAMPLE_FMT_S16: take_frame<int16_t>(frame, planar, out); break;
    case AV_SAMPLE_FMT_S32: take_frame<int32_t>(frame, planar, out); break;
    case AV_SAMPLE_FMT_S64: take_frame<int64_t>(frame, planar, out); break;
    case AV_SAMPLE_FMT_FLT: take_frame<float>(frame, planar, out); break;
    case AV_SAMPLE_FMT_DBL: take_frame<double>(frame, planar, out); break;
    default: break;
  }
}

// Takes every frame the decoder has ready; a decoding error ends only this
// packet's frames.
void drain_decoder(Decode &d, PianoSample &out) {
  while (avcodec_receive_frame(d.codec, d.frame) >= 0) {
    append_frame(*d.frame, out);
    av_frame_unref(d.frame);
  }
}

}  // namespace

std::expected<PianoSample, std::string> ffmpeg_decode_piano_file(const std::filesystem::path &path,
                                                                 int32_t key) {
  set_up_ffmpeg();
  const QuietScope quiet;
  // Non-blocking only for the open itself, so that a FIFO cannot hang it.
  FileReader file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) return std::unexpected("cannot open");
  struct stat st {};
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected("not a file");
  const int flags = fcntl(file.fd, F_GETFL);
  if (flags >= 0) fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);

  Decode d;
  auto *buffer = static_cast<unsigned char *>(av_malloc(kIoBufferSize));
  if (buffer == nullptr) return std::unexpected("out of memory");
  d.io = avio_alloc_context(buffer, kIoBufferSize, 0, &file, read_bytes, nullptr, seek_bytes);
  if (d.io == nullptr) {
    av_free(buffer);
    return std::unexpected("out of memory");
  }
  d.format = avformat_alloc_context();
  if (d.format == nullptr) return std::unexpected("out of memory");
  d.format->pb = d.io;

  // The name goes in only as the extension hint for probing; nothing opens it.
  const std::string hint = path.filename().string();
  Dictionary options;
  av_dict_set(&options.entries, "protocol_whitelist", "file", 0);
  av_dict_set(&options.entries, "format_whitelist", kFormatWhitelist, 0);
  av_dict_set(&options.entries, "codec_whitelist", codec_whitelist().c_str(), 0);
  // On failure FFmpeg frees the context and clears the pointer.
  if (avformat_open_input(&d.format, hint.c_str(), nullptr, &options.entries) < 0) {
    return std::unexpected("unknown format");
  }
  // Raw streams learn their rate and channels only from their first frames;
  // a failure here leaves what the header gave.
  avformat_find_stream_info(d.format, nullptr);

  const AVStream *track = nullptr;
  for (unsigned i = 0; i < d.format->nb_streams && track == nullptr; ++i) {
    const AVCodecParameters *p = d.format->streams[i]->codecpar;
    if (p->codec_type == AVMEDIA_TYPE_AUDIO && p->codec_id != AV_CODEC_ID_NONE) {
      track = d.format->streams[i];
    }
  }
  if (track == nullptr) return std::unexpected("no audio track");
  const double rate = track->codecpar->sample_rate > 0 ? track->codecpar->sample_rate : 44100.0;

  const AVCodec *codec = avcodec_find_decoder(track->codecpar->codec_id);
  if (codec == nullptr || !codec_accepted(codec->id)) return std::unexpected("unknown codec");
  d.codec = avcodec_alloc_context3(codec);
  d.packet = av_packet_alloc();
  d.frame = av_frame_alloc();
  if (d.codec == nullptr || d.packet == nullptr || d.frame == nullptr) {
    return std::unexpected("out of memory");
  }
  if (avcodec_parameters_to_context(d.codec, track->codecpar) < 0) {
    return std::unexpected("bad codec parameters");
  }
  Dictionary codec_options;
  av_dict_set(&codec_options.entries, "codec_whitelist", codec_whitelist().c_str(), 0);
  if (avcodec_open2(d.codec, codec, &codec_options.entries) < 0) {
    return std::unexpected("no decoder");
  }

  PianoSample out;
  out.key = key;
  out.rate = rate;
  while (av_read_frame(d.format, d.packet) >= 0) {
    if (d.packet->stream_index == track->index && avcodec_send_packet(d.codec, d.packet) >= 0) {
      drain_decoder(d, out);
    }
    av_packet_unref(d.packet);
  }
  // Frames the decoder still holds back.
  if (avcodec_send_packet(d.codec, nullptr) >= 0) drain_decoder(d, out);
  if (out.left.empty()) return std::unexpected("no frames");
  return out;
}

