// Piano notes decoded from audio files, by the codec library (codec_library.h).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

// One decoded piano note.
struct PianoSample {
  int32_t key = 0;  // MIDI note number
  std::vector<float> left;
  std::vector<float> right;
  double rate = 0.0;  // Hz
};

// Decodes one audio file into a piano note for key. The format is found from
// the content, the file name's extension only helps. Only local regular files
// are read, and only FLAC, MPEG audio (layers I to III), AAC, ALAC, Vorbis,
// PCM and ADPCM, as plain FLAC, MPEG or ADTS streams or inside WAV, AIFF, CAF,
// MP4, Matroska or Ogg; anything else fails. Channel 0 gives left, channel 1
// right (channel 0 again for mono); further channels are dropped. A track
// without a rate is taken as 44100 Hz. Damaged packets are skipped; the file
// ends at the first packet that cannot be read. The error is a short reason
// ("no audio track", "no frames", ...), for tests: callers skip the file.
// The first call bounds every single FFmpeg allocation in the process to
// 176 MiB, so that a header cannot make FFmpeg take gigabytes.
std::expected<PianoSample, std::string> decode_piano_file(const std::filesystem::path &path,
                                                          int32_t key);
