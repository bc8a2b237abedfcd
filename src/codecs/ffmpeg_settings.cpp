#include "codecs/ffmpeg_settings.h"

#include <cstddef>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace {

// FFmpeg allocates what a file's header claims before it reads what the
// claim describes: an 8 KB WAV file whose LIST chunk claims gigabytes gets
// them. No real file needs more in one buffer than a whole long note, 60 s of
// 384 kHz stereo float (184,320,000 bytes, should a container hold it as one
// packet); a 1080x1920 video frame, the largest thing the exports hand to
// FFmpeg, needs 8 MB. The bound is those 176 MiB.
constexpr size_t kLargestFfmpegAllocation = 176u << 20;

}  // namespace

// Both settings are process-wide, as FFmpeg keeps them in globals, so they
// are made once, before the first file is opened, and hold for everything
// else in the process that uses FFmpeg. The encoders' info lines (a score
// per video export) would otherwise fill standard error and so the log.
void set_up_ffmpeg() {
  static std::once_flag set;
  std::call_once(set, [] {
    av_max_alloc(kLargestFfmpegAllocation);
    av_log_set_level(AV_LOG_WARNING);
  });
}
