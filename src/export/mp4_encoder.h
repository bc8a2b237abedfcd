// The video export's MPEG-4 file: the encoder thread's body, which puts the
// frames the workers deliver in any order back into frame order, keeps the
// audio one second ahead of the video and reports progress, over the sink
// seam of mp4_sink.h.
#pragma once

#include <expected>
#include <string>

#include "codecs/mp4_sink.h"
#include "export/video_pipeline.h"

// Why a video file was not made, for the player.
using Mp4Result = std::expected<void, std::string>;

// Writes the whole file through sink: before frame n goes in, the audio up
// to min(audio_frames, a(n)) frames is in the file, where a(n) is
// (n / 30 + 1) x 48000 computed in double and truncated. Done only when the
// sink finished the file, else the sink's reason. When this returns, on any
// path, neither callback is called again, so the caller drops the channel
// ends and the workers notice; a failed frame or audio write returns at
// once. Audio shorter than audio_frames is an internal error.
Mp4Result encode_take_mp4(const EncoderJob &in, Mp4Sink &sink);

// The encoder thread's work: encode_take_mp4 into an FFmpeg sink.
Mp4Result video_writer_thread(const EncoderJob &in);
