#include "export/mp4_encoder.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/panic.h"
#include "saturate.hpp"

namespace {

// Integer division, so frame n starts at 333,333 x n rather than at a
// rounded n / 30 s.
constexpr int64_t kFrameDuration = kMp4TimeUnitsPerSecond / kVideoFramesPerSecond;

// The audio frames that must be in the file before frame n: one second
// more than the video has reached.
uint64_t audio_ahead_of_frame(uint64_t n) {
  return sat::trunc<uint64_t>((static_cast<double>(n) / kVideoFramesPerSecond + 1.0) * kVideoAudioRate);
}

int16_t pcm16(float v) {
  return sat::round<int16_t>(static_cast<double>(std::clamp(v, -1.0f, 1.0f)) * 32767.0);
}

int64_t audio_time(uint64_t frames) {
  return static_cast<int64_t>(frames) * kMp4TimeUnitsPerSecond / kVideoAudioRate;
}

// Writes the audio from written up to target as one block; written moves
// only when the sink took the block.
bool write_audio_up_to(Mp4Sink &sink, std::span<const float> audio, uint64_t &written,
                       uint64_t target) {
  if (target <= written) return true;
  std::vector<int16_t> pcm(2 * (target - written));
  const std::span<const float> from = audio.subspan(2 * written, pcm.size());
  std::ranges::transform(from, pcm.begin(), pcm16);
  if (!sink.write_audio(audio_time(written), audio_time(target - written), pcm)) return false;
  written = target;
  return true;
}

}  // namespace

Mp4Result encode_take_mp4(const EncoderJob &in, Mp4Sink &sink) {
  if (in.audio_frames > in.audio.size() / 2) internal_error("video audio shorter than its frame count");
  const auto failed = [&sink] { return std::unexpected(sink.failure()); };
  if (!sink.open(in.path)) return failed();
  uint64_t audio_written = 0;
  // Frames that arrived before their turn.
  std::map<uint64_t, std::vector<uint8_t>> pending;
  uint64_t next = 0;
  while (next < in.total_frames) {
    const auto found = pending.find(next);
    if (found == pending.end()) {
      std::optional<VideoFrame> frame = in.receive_frame();
      // Every worker is gone before the last frame came.
      if (!frame) return std::unexpected("the video's pictures stopped before its end");
      pending.emplace(frame->index, std::move(frame->nv12));
      continue;
    }
    std::vector<uint8_t> nv12 = std::move(found->second);
    pending.erase(found);
    const uint64_t target = std::min(in.audio_frames, audio_ahead_of_frame(next));
    if (!write_audio_up_to(sink, in.audio, audio_written, target)) return failed();
    if (!sink.write_video(next, static_cast<int64_t>(next) * kFrameDuration, kFrameDuration, nv12)) {
      return failed();
    }
    in.return_buffer(std::move(nv12));
    ++next;
    in.progress.store(static_cast<uint32_t>(next * 1000 / in.total_frames), std::memory_order_relaxed);
  }
  // Usually nothing is left: the last frame pulled the audio a second ahead.
  // A failure here still fails the file, which would otherwise miss its end.
  if (!write_audio_up_to(sink, in.audio, audio_written, in.audio_frames)) return failed();
  if (!sink.finish()) return failed();
  return {};
}

Mp4Result video_writer_thread(const EncoderJob &in) {
  const std::expected<std::unique_ptr<Mp4Sink>, std::string> sink = make_ffmpeg_mp4_sink();
  if (!sink) return std::unexpected(sink.error());
  return encode_take_mp4(in, **sink);
}
