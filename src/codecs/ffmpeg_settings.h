// What the piano decoder and the video writer share of FFmpeg.
#pragma once

extern "C" {
#include <libavutil/dict.h>
}

// An option list handed to one FFmpeg call, freed with it.
struct Dictionary {
  AVDictionary *entries = nullptr;
  Dictionary() = default;
  Dictionary(const Dictionary &) = delete;
  Dictionary &operator=(const Dictionary &) = delete;
  ~Dictionary() { av_dict_free(&entries); }
  bool set(const char *key, const char *value) { return av_dict_set(&entries, key, value, 0) >= 0; }
};

// Bounds FFmpeg's largest single allocation and keeps its log to warnings
// and worse, for the whole process; called before any file is opened with
// FFmpeg.
void set_up_ffmpeg();
