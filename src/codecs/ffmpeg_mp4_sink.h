// Inside the media library: the FFmpeg sink behind the table's
// make_mp4_sink (codec_library.h).
#pragma once

#include <memory>

#include "codecs/mp4_sink.h"

std::unique_ptr<Mp4Sink> ffmpeg_mp4_sink();
