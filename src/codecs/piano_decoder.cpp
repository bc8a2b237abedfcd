/*
 * Decodes through the media library's table; when loading failed, every call returns that same
 * error instead.
 */
#include "codecs/piano_decoder.h"

#include "codecs/codec_library.h"

std::expected<PianoSample, std::string> decode_piano_file(const std::filesystem::path &path, int32_t key) {
  const auto library = media_library();
  if (!library) return std::unexpected(library.error());
  return (*library)->decode_piano_file(path, key);
}
