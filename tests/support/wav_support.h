// WAV files written byte by byte, for the tests that decode piano notes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace test_support {

// Appends v as its `bytes` low bytes, least significant first.
inline void put_le(std::string &out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A 16-bit PCM WAV file of interleaved samples.
inline void write_wav(const std::filesystem::path &path, uint32_t rate, uint16_t channels,
                      const std::vector<int16_t> &samples) {
  const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::string b = "RIFF";
  put_le(b, 36 + data_bytes, 4);
  b += "WAVEfmt ";
  put_le(b, 16, 4);
  put_le(b, 1, 2);  // PCM
  put_le(b, channels, 2);
  put_le(b, rate, 4);
  put_le(b, rate * channels * 2, 4);
  put_le(b, channels * 2u, 2);
  put_le(b, 16, 2);
  b += "data";
  put_le(b, data_bytes, 4);
  for (int16_t s : samples) put_le(b, static_cast<uint16_t>(s), 2);
  std::ofstream(path, std::ios::binary) << b;
}

// The file holds exactly bytes.
inline void write_bytes(const std::filesystem::path &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace test_support
