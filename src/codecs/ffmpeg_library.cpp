// The media library's one entry point.
#include "codecs/codec_library.h"
#include "codecs/ffmpeg_mp4_sink.h"
#include "codecs/ffmpeg_piano_decoder.h"

// Hands out the table of FFmpeg functions, unmangled and exported so a lookup by name finds it.
extern "C" [[gnu::visibility("default")]] const MediaLibrary *quaverly_media_library() {
  static const MediaLibrary library{ffmpeg_decode_piano_file, ffmpeg_mp4_sink};
  return &library;
}
