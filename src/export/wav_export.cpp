/*
 * Turns the present take into a 16-bit stereo WAV file, and writes float channel pairs as such
 * files in general. The export checks the length, makes a folder, readies the piano cache, renders
 * all audio into memory and only then hands it to the writer. The writer streams header and
 * samples through one stack buffer and fills in the two size fields last.
 */
#include "export/wav_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/file_handle.h"
#include "export/takes_folder.h"
#include "music/take_playback.h"
#include "saturate.hpp"
#include "sound/audio_shared.h"
#include "sound/offline_render.h"
#include "sound/resampler.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kWavChannels = 2;
constexpr uint32_t kWavBytesPerFrame = 4;
constexpr size_t kWavBuffer = 8192;

// Shifts put the low byte first whatever the host's byte order, as WAV requires.
void put_u16(uint8_t *at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t *at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The header with both size fields 0: they are patched once the data is out.
std::array<uint8_t, kWavHeaderBytes> wav_header() {
  std::array<uint8_t, kWavHeaderBytes> h{};
  const auto rate = static_cast<uint32_t>(kWavRate);
  std::memcpy(h.data(), "RIFF", 4);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);  // integer PCM
  put_u16(h.data() + 22, kWavChannels);
  put_u32(h.data() + 24, rate);
  put_u32(h.data() + 28, rate * kWavBytesPerFrame);
  put_u16(h.data() + 32, kWavBytesPerFrame);
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  return h;
}

// pwrite takes its own offset, so patching the header does not depend on where the sequential
// writes ended. An interrupted call is repeated; a short write counts as failure.
bool write_u32_at(int fd, off_t offset, uint32_t v) {
  uint8_t bytes[4];
  put_u32(bytes, v);
  for (;;) {
    const ssize_t n = ::pwrite(fd, bytes, sizeof bytes, offset);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof bytes);
  }
}


}  // namespace

int16_t wav_sample(float value) {
  // This has to come first: clamp passes NaN through, and NaN has no integer value.
  if (std::isnan(value)) return 0;
  const float clamped = std::clamp(value, -1.0f, 1.0f);
  return sat::trunc<int16_t>(clamped * 32767.0f);
}

bool wav_frames_fit(uint64_t frames) {
  // The RIFF size counts 36 header bytes besides the data, so the limit is 1,073,741,814 frames,
  // about 6.7 hours at 44,100 Hz.
  constexpr uint64_t most = (std::numeric_limits<uint32_t>::max() - 36) / kWavBytesPerFrame;
  return frames <= most;
}

bool write_wav(const std::filesystem::path &path, std::span<const float> left,
               std::span<const float> right) {
  const size_t frames = std::min(left.size(), right.size());
  if (!wav_frames_fit(frames)) return false;
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return false;

  std::array<uint8_t, kWavBuffer> buffer;
  const std::array<uint8_t, kWavHeaderBytes> header = wav_header();
  // The header shares the buffer with the first samples: 44 + 2037 * 4 = 8192, so the first flush
  // carries 2037 frames and later full ones 2048.
  std::copy(header.begin(), header.end(), buffer.begin());
  size_t used = header.size();
  uint32_t data_bytes = 0;
  for (size_t i = 0; i < frames; ++i) {
    if (used + kWavBytesPerFrame > buffer.size()) {
      if (!write_all(file.get(), std::span(buffer.data(), used))) return false;
      used = 0;
    }
    put_u16(buffer.data() + used, static_cast<uint16_t>(wav_sample(left[i])));
    put_u16(buffer.data() + used + 2, static_cast<uint16_t>(wav_sample(right[i])));
    used += kWavBytesPerFrame;
    data_bytes += kWavBytesPerFrame;
  }
  if (!write_all(file.get(), std::span(buffer.data(), used))) return false;
  // Neither sum can wrap, because the frame count was checked before the file was opened.
  if (!write_u32_at(file.get(), 4, 36 + data_bytes) || !write_u32_at(file.get(), 40, data_bytes)) {
    return false;
  }
  return file.close();
}

std::optional<fs::path> export_wav(const Model &model, const DefaultRateQuery &default_rate) {
  if (model.record_state != RecordState::TakePresent) return std::nullopt;
  // Finalising gives both the same whole-bar length; a take without events
  // has only its own.
  const double take_length = model.take.empty() ? model.take_seconds : model.loop_seconds;
  // The last chord's 1.9 s and the reverb's tail.
  const double length = (take_length + 1.9) + 1.5;
  // Checked before the folder is made and the render starts, so an oversized take costs neither.
  // An 8 s take comes to 11.4 s, about 502,740 frames.
  if (!wav_frames_fit(sat::ceil<uint64_t>(length * kWavRate))) return std::nullopt;

  const std::optional<fs::path> folder = new_export_folder();
  if (!folder) return std::nullopt;
  fs::path path = *folder / kWavFileName;

  AudioShared &shared = *model.audio_handle.shared;
  refresh_piano_for_default_device(shared, default_rate);

  std::vector<RenderChord> chords;
  chords.reserve(model.take.size());
  for (const TakeEvent &event : model.take) chords.push_back(take_render_form(event));
  // The same squared curve set_volume applies to live sound: volume 0.5 gives gain 0.25.
  const auto gain = static_cast<float>(model.saved.volume * model.saved.volume);
  const StereoSample audio = render_take_with_slots(
      chords, length, piano_slots_for_keys(shared, take_keys(chords), kWavRate), gain, kWavRate);
  if (!write_wav(path, audio.left, audio.right)) return std::nullopt;
  return path;
}
