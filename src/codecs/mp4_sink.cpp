/*
 * Makes the sink through the media library's table, or passes the load error on.
 */
#include "codecs/mp4_sink.h"

#include "codecs/codec_library.h"

std::expected<std::unique_ptr<Mp4Sink>, std::string> make_ffmpeg_mp4_sink() {
  const auto library = media_library();
  if (!library) return std::unexpected(library.error());
  return (*library)->make_mp4_sink();
}
