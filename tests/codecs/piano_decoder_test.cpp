// Decoding piano notes from audio files: the formats taken (files made with
// the ffmpeg tool), the ones refused, and damaged or hostile files.
#include "codecs/piano_decoder.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ios>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/wav_support.h"

namespace {

using test_support::TempDir;
using test_support::amplitude_at;
using test_support::put_le;
using test_support::write_bytes;
using test_support::write_wav;

namespace fs = std::filesystem;

const fs::path kFfmpeg = "/usr/bin/ffmpeg";

// Runs the ffmpeg tool quietly; true when it succeeded.
bool ffmpeg(const std::string &arguments) {
  const std::string command = kFfmpeg.string() + " -nostdin -v error -y " + arguments;
  return std::system(command.c_str()) == 0;
}

// One second of 440 Hz on the left and 660 Hz on the right.
std::string stereo_tone_input(int rate) {
  return "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*660*t):s=" +
         std::to_string(rate) + ":d=1'";
}

TEST(DecodePianoFile, MonoIsCopiedToBothSidesAndChannelsPastTwoAreDropped) {
  TempDir dir;
  write_wav(dir.path() / "60.wav", 22050, 1, {1000, -2000, 3000});
  const auto mono = decode_piano_file(dir.path() / "60.wav", 60);
  ASSERT_TRUE(mono.has_value()) << mono.error();
  EXPECT_EQ(mono->key, 60);
  EXPECT_EQ(mono->rate, 22050);
  EXPECT_EQ(mono->left, (std::vector<float>{1000 / 32768.0f, -2000 / 32768.0f, 3000 / 32768.0f}));
  EXPECT_EQ(mono->right, mono->left);

  // Two frames of four channels.
  write_wav(dir.path() / "61.wav", 48000, 4, {100, 200, 300, 400, -100, -200, -300, -400});
  const auto four = decode_piano_file(dir.path() / "61.wav", 61);
  ASSERT_TRUE(four.has_value()) << four.error();
  EXPECT_EQ(four->left, (std::vector<float>{100 / 32768.0f, -100 / 32768.0f}));
  EXPECT_EQ(four->right, (std::vector<float>{200 / 32768.0f, -200 / 32768.0f}));
}

TEST(DecodePianoFile, UnusableFilesFailWithoutAWord) {
  TempDir dir;
  const fs::path d = dir.path();
  write_bytes(d / "empty.wav", "");
  write_bytes(d / "garbage.mp3", std::string(5000, '\x5a'));
  write_bytes(d / "text.flac", "not a sound file at all\n");
  write_wav(d / "silent.wav", 44100, 2, {});
  std::string cut = "RIFF";
  put_le(cut, 1000, 4);
  write_bytes(d / "cut.wav", cut + "WAVEfm");
  fs::create_directory(d / "folder.wav");
  ASSERT_EQ(mkfifo((d / "fifo.wav").c_str(), 0600), 0);  // opening it must not block

  testing::internal::CaptureStderr();
  for (const char *name :
       {"empty.wav", "garbage.mp3", "text.flac", "silent.wav", "cut.wav", "folder.wav", "fifo.wav",
        "missing.wav"}) {
    EXPECT_FALSE(decode_piano_file(d / name, 60).has_value()) << name;
  }
  EXPECT_EQ(decode_piano_file(d / "silent.wav", 60).error(), "no frames");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Decodes the file in `folder` and ends the process: status 0 when its peak
// memory grew by less than limit_kib meanwhile, else 1. The folder is
// removed first: the process that runs this (a death test's child, which
// runs the test from its start) made it and ends without its destructors.
[[noreturn]] void decode_and_exit_on_peak_growth(const TempDir &folder, const fs::path &path, long limit_kib) {
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto decoded = decode_piano_file(path, 60);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const long grown_kib = after.ru_maxrss - before.ru_maxrss;
  std::fprintf(stderr, "%s; peak memory grew by %ld KiB\n",
               decoded ? "decoded" : decoded.error().c_str(), grown_kib);
  std::error_code ignored;
  fs::remove_all(folder.path(), ignored);
  std::_Exit(grown_kib < limit_kib ? 0 : 1);
}

// 8 KB of WAV whose LIST chunk claims 3.6 GB and holds a title entry that
// claims 1.4 GB: FFmpeg would allocate (and clear) the entry before reading
// it. The file is decoded in a process of its own, whose peak memory starts
// at what it holds at that point.
TEST(DecodePianoFile, SizesClaimedInAHeaderAreNotAllocated) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const fs::path path = dir.path() / "60.wav";
  std::string b = "RIFF";
  put_le(b, 8192 - 8, 4);
  b += "WAVEfmt ";
  put_le(b, 16, 4);
  put_le(b, 1, 2);  // PCM
  put_le(b, 1, 2);
  put_le(b, 44100, 4);
  put_le(b, 88200, 4);
  put_le(b, 2, 2);
  put_le(b, 16, 2);
  b += "LIST";
  put_le(b, 3600000000u, 4);
  b += "INFOINAM";
  put_le(b, 1400000000u, 4);
  b.resize(8192, 'x');
  write_bytes(path, b);
  EXPECT_EXIT(decode_and_exit_on_peak_growth(dir, path, 64 * 1024), testing::ExitedWithCode(0), "");
}

class WithFfmpeg : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kFfmpeg)) GTEST_SKIP() << "no ffmpeg tool";
  }
  TempDir dir_;
};

TEST_F(WithFfmpeg, EveryListedFormatDecodesAtItsRateLengthAndPitch) {
  struct Case {
    const char *file;
    const char *codec;
    int rate;
    int length_slack;  // frames that a lossy or block codec may add or drop
  };
  const Case cases[] = {
      {"1.flac", "-c:a flac", 44100, 0},
      {"2.mp3", "-c:a libmp3lame -b:a 192k", 44100, 1152},
      {"3.m4a", "-c:a aac -b:a 192k", 48000, 1024},
      {"4.aac", "-c:a aac -b:a 192k -f adts", 44100, 2048},
      {"5.caf", "-c:a alac", 44100, 0},
      {"6.ogg", "-c:a libvorbis", 44100, 256},
      {"7.wav", "-c:a adpcm_ima_wav", 22050, 1024},
      {"8.wav", "-c:a pcm_s16le", 32000, 0},
      {"9.wav", "-c:a pcm_u8", 8000, 0},
      {"10.wav", "-c:a pcm_s24le", 96000, 0},
      {"11.wav", "-c:a pcm_s64le", 44100, 0},
      {"12.wav", "-c:a pcm_f32le", 44100, 0},
      {"13.wav", "-c:a pcm_f64le", 44100, 0},
      {"14.aiff", "-c:a pcm_s16be", 44100, 0},
      {"15.mkv", "-c:a flac", 48000, 0},
      {"16.mp2", "-c:a mp2 -b:a 256k", 48000, 1152},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = dir_.path() / c.file;
    ASSERT_TRUE(ffmpeg(stereo_tone_input(c.rate) + " " + c.codec + " '" + path.string() + "'"));
    const auto sample = decode_piano_file(path, 7);
    ASSERT_TRUE(sample.has_value()) << sample.error();
    EXPECT_EQ(sample->rate, c.rate);
    EXPECT_NEAR(static_cast<double>(sample->left.size()), c.rate, c.length_slack);
    ASSERT_EQ(sample->right.size(), sample->left.size());
    // The middle half second holds whole periods of both tones.
    const auto from = static_cast<size_t>(c.rate / 4), count = static_cast<size_t>(c.rate / 2);
    ASSERT_GE(sample->left.size(), from + count);
    const double r = c.rate;
    EXPECT_NEAR(amplitude_at(sample->left, 440, r, from, count), 0.5, 0.05);
    EXPECT_LT(amplitude_at(sample->left, 660, r, from, count), 0.02);
    EXPECT_NEAR(amplitude_at(sample->right, 660, r, from, count), 0.5, 0.05);
    EXPECT_LT(amplitude_at(sample->right, 440, r, from, count), 0.02);
  }
}

TEST_F(WithFfmpeg, OtherFormatsAndCodecsAreRefused) {
  const fs::path d = dir_.path();
  ASSERT_TRUE(ffmpeg(stereo_tone_input(48000) + " -c:a libopus '" + (d / "opus.ogg").string() + "'"));
  ASSERT_TRUE(ffmpeg(stereo_tone_input(44100) + " -c:a wavpack '" + (d / "pack.wv").string() + "'"));
  // Sun audio holding plain PCM, named like a WAV file: the content decides.
  ASSERT_TRUE(ffmpeg(stereo_tone_input(44100) + " -c:a pcm_s16be -f au '" +
                     (d / "sun.wav").string() + "'"));
  ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=32x32:rate=5:d=0.4 -c:v ffv1 '" +
                     (d / "video.mkv").string() + "'"));
  for (const char *name : {"opus.ogg", "pack.wv", "sun.wav", "video.mkv"}) {
    EXPECT_FALSE(decode_piano_file(d / name, 60).has_value()) << name;
  }
  EXPECT_EQ(decode_piano_file(d / "video.mkv", 60).error(), "no audio track");
}

TEST_F(WithFfmpeg, DamagedPacketsAreSkippedQuietly) {
  const fs::path path = dir_.path() / "60.flac";
  ASSERT_TRUE(ffmpeg("-f lavfi -i 'sine=f=440:r=44100:d=2' -c:a flac '" + path.string() + "'"));
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(path) / 2));
    const std::string damage(3000, '\xa5');
    f.write(damage.data(), static_cast<std::streamsize>(damage.size()));
  }
  testing::internal::CaptureStderr();
  const auto sample = decode_piano_file(path, 60);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(sample.has_value()) << sample.error();
  EXPECT_GT(sample->left.size(), 44100u);
  EXPECT_LT(sample->left.size(), 2 * 44100u);
}

}  // namespace
