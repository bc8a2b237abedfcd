// The piano store: file names and the folder, the loader, the resampled
// cache and installing samples into instances.
#include "sound/piano_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "base/data_folder.h"
#include "codecs/piano_decoder.h"
#include "sound/offline_render.h"
#include "sound/piano_store.h"
#include "sound/resampler.h"
#include "support/test_support.h"
#include "support/wav_support.h"
#include "synth_internal.h"

namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_bytes;
using test_support::write_wav;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stereo note of the given length: a quiet ramp, so that files differ.
void write_note(const fs::path &path, size_t frames, uint32_t rate = 44100) {
  std::vector<int16_t> samples;
  for (size_t i = 0; i < frames; ++i) {
    samples.push_back(static_cast<int16_t>(i % 1000));
    samples.push_back(static_cast<int16_t>(-static_cast<int>(i % 1000)));
  }
  write_wav(path, rate, 2, samples);
}

struct InstanceDeleter {
  void operator()(SynthInstance *s) const { synth_destroy(s); }
};
using Instance = std::unique_ptr<SynthInstance, InstanceDeleter>;

// The frames of the slot installed for key, or -1 for none.
int32_t installed_frames(SynthInstance *s, uint32_t key) {
  SampleSlot *slot = sample_slot_swap(s, key, nullptr);
  const int32_t frames = slot != nullptr ? sample_slot_frames(slot) : -1;
  sample_slot_swap(s, key, slot);
  return frames;
}

// The first left sample of the note's slot and where its data lies; none
// without a slot.
std::optional<std::pair<int16_t, const int16_t *>> installed_data(SynthInstance *s, uint32_t key) {
  SampleSlot *slot = sample_slot_swap(s, key, nullptr);
  std::optional<std::pair<int16_t, const int16_t *>> data;
  if (slot != nullptr) data.emplace(slot->left[0], slot->left.get());
  sample_slot_swap(s, key, slot);
  return data;
}

int32_t frames_at(size_t frames, double from, double to) {
  return static_cast<int32_t>(std::ceil(to * static_cast<double>(frames) / from));
}

PianoSample note(int32_t key, size_t frames, double rate = 44100) {
  return PianoSample{key, std::vector<float>(frames, 0.25f), std::vector<float>(frames, -0.25f),
                     rate};
}

// Of decoded notes or of the cache's slots.
template <class Note>
std::vector<int32_t> keys_of(const std::vector<Note> &notes) {
  std::vector<int32_t> keys;
  for (const Note &n : notes) keys.push_back(n.key);
  return keys;
}

// How many frames the cache's first note has.
size_t first_cached_frames(const PianoCache &cache) {
  return static_cast<size_t>(sample_slot_frames(cache.samples.at(0).slot.get()));
}

// A conversion that stops in its first call until the test opens the gate;
// every call converts with resample_piano.
class HeldResampler {
 public:
  PianoResampler resampler() {
    return [this](std::vector<PianoSample> samples, double rate) {
      hold();
      return resample_piano(std::move(samples), rate);
    };
  }
  // Whether the first call has come (within a minute).
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return held_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  void hold() {
    std::unique_lock lock(mutex_);
    if (held_) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool open_ = false;
};

// Whether f, run on a thread of its own, returns within a minute while a
// conversion is held. Otherwise the gate is opened, so that f can finish.
bool returns_while_held(HeldResampler &held, const std::function<void()> &f) {
  std::promise<void> returned;
  std::future<void> done = returned.get_future();
  std::thread thread([&] {
    f();
    returned.set_value();
  });
  const bool in_time = done.wait_for(60s) == std::future_status::ready;
  if (!in_time) held.open();
  thread.join();
  return in_time;
}

// ---------------------------------------------------------------------------
// File names and the folder

TEST(PianoKeyFromFileName, NoteNumbersOnly) {
  struct Case {
    const char *name;
    std::optional<int32_t> key;
  };
  const Case cases[] = {
      {"60.wav", 60},
      {"+61.flac", 61},
      {"062.mp3", 62},
      {"60", 60},  // no extension: the whole name
      {"60.", 60},
      {"-3.wav", -3},
      {"-0.wav", 0},
      {"2147483647.wav", 2147483647},
      {"-2147483648.wav", -2147483647 - 1},
      {"C4.wav", std::nullopt},
      {"60 (copy).wav", std::nullopt},
      {"2147483648.wav", std::nullopt},
      {"-2147483649.wav", std::nullopt},
      {"-.wav", std::nullopt},
      {"+.wav", std::nullopt},
      {".wav", std::nullopt},  // a leading dot is part of the stem
      {".60", std::nullopt},
      {"..", std::nullopt},
      {"+-5.wav", std::nullopt},
      {" 60.wav", std::nullopt},
      {"60.5.wav", std::nullopt},  // only the last extension goes
      {"60.wav.bak", std::nullopt},
      {"0x3c.wav", std::nullopt},
      {"\xd9\xa6\xd9\xa0.wav", std::nullopt},  // digits of another script
  };
  for (const Case &c : cases) {
    EXPECT_EQ(piano_key_from_file_name(c.name), c.key) << c.name;
  }
}

TEST(FindPianoFolder, AboveTheExecutablesFolderBeforeBesideIt) {
  TempDir dir;
  const fs::path exe = dir.path() / "bin" / "quaverly";
  const fs::path above = dir.path() / "Resources" / "Piano";
  const fs::path beside = dir.path() / "bin" / "Resources" / "Piano";
  fs::create_directories(above);
  fs::create_directories(beside);
  EXPECT_EQ(find_piano_folder(exe), above);
  fs::remove_all(dir.path() / "Resources");
  EXPECT_EQ(find_piano_folder(exe), beside);
  fs::remove_all(dir.path() / "bin" / "Resources");
  EXPECT_EQ(find_piano_folder(exe), std::nullopt);
  EXPECT_EQ(find_piano_folder(""), std::nullopt);
}

TEST(DecodePianoFolder, TakesNoteNamedFilesByContentInKeyOrder) {
  TempDir dir;
  // Every file is WAV inside: the extension is only a hint.
  for (const char *name : {"62.wav", "+61.flac", "062.mp3", "200.wav", "-3.wav", "C4.wav",
                           "60 (copy).wav", "2147483648.wav", "-.wav", ".wav"}) {
    write_note(dir.path() / name, 100);
  }
  write_note(dir.path() / "60.wav", 100);
  EXPECT_EQ(keys_of(decode_piano_folder(dir.path())), (std::vector<int32_t>{-3, 60, 61, 62, 62, 200}));
  EXPECT_TRUE(decode_piano_folder(dir.path() / "missing").empty());
}

// ---------------------------------------------------------------------------
// The cache and installing

// A store at 44100 Hz whose cache was built at 48000 Hz from other samples,
// so that a test can tell a reused cache from a rebuilt one.
struct CachedAt48k {
  std::shared_ptr<AudioShared> shared = std::make_shared<AudioShared>();
  Instance instance{synth_create(48000)};
  static constexpr size_t kCachedFrames = 4410;
  static constexpr size_t kStoreFrames = 2205;

  CachedAt48k() {
    shared->piano_samples.set({note(60, kCachedFrames)});
    prepare_piano_at_rate(*shared, instance.get(), 48000);
    shared->piano_samples.set({note(60, kStoreFrames)});
  }
};

TEST(PreparePianoAtRate, ReusesTheCacheWithinHalfAHertzAndRebuildsItOtherwise) {
  struct Case {
    double rate;
    bool reused;
  };
  for (const Case c : {Case{48000, true}, Case{48000.4, true}, Case{48000.5, true},
                       Case{47999.5, true}, Case{48000.6, false}, Case{44100, false},
                       Case{96000, false}}) {
    SCOPED_TRACE(c.rate);
    CachedAt48k f;
    ASSERT_EQ(installed_frames(f.instance.get(), 60), frames_at(f.kCachedFrames, 44100, 48000));
    prepare_piano_at_rate(*f.shared, f.instance.get(), c.rate);
    const PianoCache &cache = *f.shared->piano_cache.value;
    if (c.reused) {
      EXPECT_EQ(cache.rate, 48000);
      EXPECT_EQ(installed_frames(f.instance.get(), 60), frames_at(f.kCachedFrames, 44100, 48000));
    } else {
      EXPECT_EQ(cache.rate, c.rate);
      EXPECT_EQ(installed_frames(f.instance.get(), 60), frames_at(f.kStoreFrames, 44100, c.rate));
    }
  }
}

TEST(PreparePianoAtRate, InstallsEverySampleAndTheLastOfEqualKeys) {
  AudioShared shared;
  shared.piano_samples.set({note(-3, 10), note(0, 100), note(60, 200), note(60, 300, 48000),
                            note(127, 400), note(128, 10), note(200, 10)});
  Instance instance(synth_create(48000));
  prepare_piano_at_rate(shared, instance.get(), 48000);
  EXPECT_EQ(installed_frames(instance.get(), 0), frames_at(100, 44100, 48000));
  // The second 60 is already at the rate: copied, not resampled.
  EXPECT_EQ(installed_frames(instance.get(), 60), 300);
  EXPECT_EQ(installed_frames(instance.get(), 127), frames_at(400, 44100, 48000));
  EXPECT_EQ(installed_frames(instance.get(), 1), -1);
  // The samples keep their keys and their order in the cache, out-of-range ones too.
  EXPECT_EQ(keys_of(shared.piano_cache.value->samples),
            (std::vector<int32_t>{-3, 0, 60, 60, 127, 128, 200}));
}

// The piano is held once at the output rate: instances at that rate play
// the cache's own data, which lasts while any of them still holds it.
TEST(PreparePianoAtRate, InstancesShareTheCachesDataWhichOutlivesThemAndTheCache) {
  AudioShared shared;
  shared.piano_samples.set({note(60, 4800, 48000)});
  Instance first(synth_create(48000));
  Instance second(synth_create(48000));
  prepare_piano_at_rate(shared, first.get(), 48000);
  prepare_piano_at_rate(shared, second.get(), 48000);
  const auto in_first = installed_data(first.get(), 60);
  const auto in_second = installed_data(second.get(), 60);
  ASSERT_TRUE(in_first && in_second);
  EXPECT_EQ(in_first->second, in_second->second) << "one copy for both instances";
  EXPECT_EQ(in_first->second, shared.piano_cache.value->samples.at(0).slot->left.get());

  // A rate change drops the cache; the instance destroyed with it goes too.
  prepare_piano_at_rate(shared, Instance(synth_create(44100)).get(), 44100);
  first.reset();
  const auto kept = installed_data(second.get(), 60);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->first, 8192) << "0.25 as 16 bits, still readable";
  EXPECT_EQ(kept->second, in_second->second);
}

TEST(RefreshPianoForDefaultDevice, BuildsTheCacheAtTheDevicesRateOnly) {
  AudioShared shared;
  shared.piano_samples.set({note(60, 1000)});
  int asked = 0;
  refresh_piano_for_default_device(shared, [&] {
    ++asked;
    return std::optional<double>();
  });
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(shared.piano_cache.value, nullptr);

  refresh_piano_for_default_device(shared, [] { return std::optional<double>(96000); });
  ASSERT_NE(shared.piano_cache.value, nullptr);
  EXPECT_EQ(shared.piano_cache.value->rate, 96000);
  EXPECT_EQ(first_cached_frames(*shared.piano_cache.value),
            static_cast<size_t>(frames_at(1000, 44100, 96000)));
}

// A stream that starts while the loader resamples the piano must not wait
// for it: the cache lock is free, and the stream builds its own rate's cache.
TEST(PianoCache, IsFreeWhileTheStoreIsResampled) {
  auto shared = std::make_shared<AudioShared>();
  shared->piano_samples.set({note(60, 1000)});
  HeldResampler held;
  std::thread loader([&] {
    refresh_piano_for_default_device(*shared, [] { return std::optional<double>(48000); },
                                     held.resampler());
  });
  EXPECT_TRUE(held.wait_until_held());
  Instance fresh(synth_create(96000));
  EXPECT_TRUE(returns_while_held(held, [&] {
    { std::lock_guard lock(shared->piano_cache.mutex); }
    prepare_piano_at_rate(*shared, fresh.get(), 96000);
  }));
  EXPECT_EQ(installed_frames(fresh.get(), 60), frames_at(1000, 44100, 96000));
  held.open();
  loader.join();
  // The held conversion came in last.
  EXPECT_EQ(shared->piano_cache.value->rate, 48000);
  EXPECT_EQ(first_cached_frames(*shared->piano_cache.value),
            static_cast<size_t>(frames_at(1000, 44100, 48000)));
}

// ---------------------------------------------------------------------------
// The loader

// Each loader test logs into a crash folder of its own, published for the
// test alone.
class Loader : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_);
    forget_crash_folder_for_tests();
    init_crash_folder(log_dir_.path());
  }
  void TearDown() override { forget_crash_folder_for_tests(); }
  // What the test logged.
  std::string log() const { return read_file(log_dir_.path() / "Crash" / "log.txt"); }

  TempDir log_dir_;
  TempDir dir_;
  const fs::path exe_ = dir_.path() / "bin" / "quaverly";
  const fs::path folder_ = dir_.path() / "Resources" / "Piano";
};

TEST_F(Loader, PublishesTheStoreReadiesTheCacheAndFillsTheRunningInstance) {
  write_note(folder_ / "60.wav", 4410);
  write_note(folder_ / "60.flac", 2205);  // WAV inside as well
  write_note(folder_ / "64.wav", 3000);
  write_bytes(folder_ / "notes.txt", "not a note");
  // Of two files for one key, the one listed later sounds.
  size_t later_frames = 0;
  for (const auto &entry : fs::directory_iterator(folder_)) {
    const std::string name = entry.path().filename().string();
    if (name == "60.wav") later_frames = 4410;
    if (name == "60.flac") later_frames = 2205;
  }

  auto shared = std::make_shared<AudioShared>();
  Instance running(synth_create(48000));
  shared->instance = running.get();
  int asked = 0;
  load_piano_samples(*shared, exe_, [&] {
    ++asked;
    return std::optional<double>(44100);
  });

  EXPECT_EQ(asked, 1);
  EXPECT_EQ(keys_of(shared->piano_samples.get()), (std::vector<int32_t>{60, 60, 64}));
  EXPECT_EQ(installed_frames(running.get(), 60), frames_at(later_frames, 44100, 48000));
  EXPECT_EQ(installed_frames(running.get(), 64), frames_at(3000, 44100, 48000));
  // The refresh built it at the device's rate, the running instance then at its own.
  EXPECT_EQ(shared->piano_cache.value->rate, 48000);
  const std::string text = log();
  EXPECT_NE(text.find("[audio] 3 piano notes decoded in "), std::string::npos) << text;
  EXPECT_NE(text.find("[audio] piano ready at 44100 Hz in "), std::string::npos) << text;
  EXPECT_NE(text.find("[audio] piano put into the running engine"), std::string::npos) << text;
}

TEST_F(Loader, WithoutAFolderPublishesAnEmptyStore) {
  fs::remove_all(folder_);
  AudioShared shared;
  shared.piano_samples.set({note(60, 10)});
  load_piano_samples(shared, exe_, [] { return std::optional<double>(); });
  EXPECT_TRUE(shared.piano_samples.get().empty());
  EXPECT_EQ(shared.piano_cache.value, nullptr);
  const std::string text = log();
  EXPECT_NE(text.find("[audio] 0 piano notes decoded in "), std::string::npos) << text;
  EXPECT_EQ(text.find("piano put into"), std::string::npos) << text;
}

// The output stream replaces the instance while the loader waits for the
// cache: the loader must fill the new one and never touch the old one, which
// is destroyed meanwhile. The exchange lands before the shared rate is
// updated, as it does in the stream's start.
TEST_F(Loader, FillsTheInstanceThatIsLiveOnceItHasTheCacheLock) {
  write_note(folder_ / "60.wav", 4410);
  auto shared = std::make_shared<AudioShared>();
  auto *old_instance = synth_create(48000);
  shared->instance = old_instance;
  Instance replacement(synth_create(44100));

  std::mutex m;
  std::condition_variable changed;
  bool grab = false, held = false;
  std::thread stream_start([&] {
    std::unique_lock lock(m);
    changed.wait(lock, [&] { return grab; });
    std::lock_guard cache_lock(shared->piano_cache.mutex);
    held = true;
    changed.notify_all();
    lock.unlock();
    // Room for a loader that read the instance before the lock to go wrong.
    std::this_thread::sleep_for(100ms);
    shared->instance = replacement.get();
    synth_destroy(old_instance);
  });
  // The device query is the last step before the loader turns to the instance.
  load_piano_samples(*shared, exe_, [&] {
    std::unique_lock lock(m);
    grab = true;
    changed.notify_all();
    changed.wait(lock, [&] { return held; });
    return std::optional<double>();
  });
  stream_start.join();

  EXPECT_EQ(installed_frames(replacement.get(), 60), 4410);
  EXPECT_EQ(shared->piano_cache.value->rate, 44100);
  EXPECT_NE(log().find("[audio] piano put into the running engine"), std::string::npos);
}

// The stream replaces the instance, at another rate, while the loader
// resamples the cache for the old one: the loader must fill the new one at
// its own rate, and never touch the old one, destroyed meanwhile.
TEST_F(Loader, AnInstanceReplacedDuringTheResampleGetsItsOwnRate) {
  write_note(folder_ / "60.wav", 4410);
  auto shared = std::make_shared<AudioShared>();
  auto *old_instance = synth_create(48000);
  shared->instance = old_instance;
  Instance replacement(synth_create(44100));
  HeldResampler held;
  std::thread loader([&] {
    load_piano_samples(*shared, exe_, [] { return std::optional<double>(); }, held.resampler());
  });
  EXPECT_TRUE(held.wait_until_held());
  // As the stream's start does it: prepared, then published, the shared rate after.
  EXPECT_TRUE(returns_while_held(held, [&] {
    prepare_piano_at_rate(*shared, replacement.get(), 44100);
    shared->instance = replacement.get();
    shared->sample_rate.set(44100);
    synth_destroy(old_instance);
  }));
  held.open();
  loader.join();

  // At 44100 Hz the note is a copy; the 48000 Hz cache would give 4800 frames.
  EXPECT_EQ(installed_frames(replacement.get(), 60), 4410);
  EXPECT_EQ(shared->piano_cache.value->rate, 44100);
  EXPECT_NE(log().find("[audio] piano put into the running engine"), std::string::npos);
}

// A stream that starts before the store is published resamples the store
// it finds (here one note that no file holds; at a real start, no note at
// all); the loader publishes meanwhile. That cache must not stay, or the
// loader's own refresh at the same rate would find it and keep it.
TEST_F(Loader, ACacheResampledFromTheStoreBeforeItWasPublishedIsDropped) {
  write_note(folder_ / "60.wav", 4410);
  auto shared = std::make_shared<AudioShared>();
  shared->piano_samples.set({note(61, 100)});
  Instance early(synth_create(48000));
  HeldResampler held;
  std::thread stream([&] { prepare_piano_at_rate(*shared, early.get(), 48000, held.resampler()); });
  EXPECT_TRUE(held.wait_until_held());
  EXPECT_TRUE(returns_while_held(held, [&] {
    load_piano_samples(*shared, exe_, [] { return std::optional<double>(); });
  }));
  held.open();
  stream.join();

  EXPECT_EQ(installed_frames(early.get(), 60), frames_at(4410, 44100, 48000));
  EXPECT_EQ(installed_frames(early.get(), 61), -1);
  ASSERT_NE(shared->piano_cache.value, nullptr);
  EXPECT_EQ(keys_of(shared->piano_cache.value->samples), (std::vector<int32_t>{60}));
}

// Around a gigahertz the resampler's blocks overflowed the transforms' sizes,
// near 1 Hz the output exhausted memory: such a file stops the loader at
// every start. It is skipped, with a line, and the rest of the folder loads.
TEST_F(Loader, SkipsFilesAtRatesOutsideWhatTheResamplerTakes) {
  struct File {
    const char *name;
    uint32_t rate;
    bool kept;
  };
  const File files[] = {{"60.wav", 44100, true},      {"61.wav", 1, false},
                        {"62.wav", 7999, false},      {"63.wav", 384001, false},
                        {"64.wav", 999999937, false}, {"65.wav", 8000, true},
                        {"66.wav", 384000, true}};
  for (const File &f : files) write_note(folder_ / f.name, 2000, f.rate);
  auto shared = std::make_shared<AudioShared>();
  Instance running(synth_create(48000));
  shared->instance = running.get();
  load_piano_samples(*shared, exe_, [] { return std::optional<double>(48000); });

  EXPECT_EQ(keys_of(shared->piano_samples.get()), (std::vector<int32_t>{60, 65, 66}));
  EXPECT_EQ(installed_frames(running.get(), 60), frames_at(2000, 44100, 48000));
  EXPECT_EQ(installed_frames(running.get(), 65), frames_at(2000, 8000, 48000));
  EXPECT_EQ(installed_frames(running.get(), 66), frames_at(2000, 384000, 48000));
  const std::string text = log();
  EXPECT_NE(text.find("[audio] 3 piano notes decoded in "), std::string::npos) << text;
  for (const File &f : files) {
    const std::string line = "[audio] piano file " + std::string(f.name) + " skipped: its rate of " +
                             std::to_string(f.rate) + " Hz is outside 8000 to 384000 Hz";
    EXPECT_EQ(text.find(line) != std::string::npos, !f.kept) << line << "\n" << text;
  }
}

// The store keeps no decoded notes: a new rate reads the files as they are
// then.
TEST_F(Loader, ANewRateDecodesTheFilesAgain) {
  write_note(folder_ / "60.wav", 4410);
  auto shared = std::make_shared<AudioShared>();
  load_piano_samples(*shared, exe_, [] { return std::optional<double>(44100); });
  ASSERT_EQ(first_cached_frames(*shared->piano_cache.value), 4410u);
  write_note(folder_ / "60.wav", 2205);
  Instance at_48k(synth_create(48000));
  prepare_piano_at_rate(*shared, at_48k.get(), 48000);
  EXPECT_EQ(installed_frames(at_48k.get(), 60), frames_at(2205, 44100, 48000));
  EXPECT_EQ(keys_of(shared->piano_samples.get()), (std::vector<int32_t>{60}));
}

// Bytes this process has read so far, from files and pipes alike.
uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string name;
  uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return 0;
}

// The check that a file decodes is the decode its slot is made from.
TEST_F(Loader, ReadsEachFileOnce) {
  uint64_t files = 0;
  for (const char *name : {"60.wav", "62.wav", "64.wav"}) {
    write_note(folder_ / name, 100000);
    files += fs::file_size(folder_ / name);
  }
  // The media library is loaded before counting.
  ASSERT_FALSE(decode_piano_file(dir_.path() / "none.wav", 60).has_value());
  auto shared = std::make_shared<AudioShared>();
  const uint64_t before = bytes_read();
  load_piano_samples(*shared, exe_, [] { return std::optional<double>(48000); });
  const uint64_t read = bytes_read() - before;
  ASSERT_NE(shared->piano_cache.value, nullptr);
  EXPECT_EQ(keys_of(shared->piano_cache.value->samples), (std::vector<int32_t>{60, 62, 64}));
  EXPECT_GE(read, files);
  EXPECT_LT(read, files + files / 2) << "every file read once, not twice";
}

// A store whose notes count their reads.
struct CountedStore {
  AudioShared shared;
  std::map<int32_t, int> reads;
  int resampled = 0;
  const PianoResampler resample = [this](std::vector<PianoSample> samples, double rate) {
    resampled += static_cast<int>(samples.size());
    return resample_piano(std::move(samples), rate);
  };

  explicit CountedStore(std::vector<int32_t> keys) {
    std::vector<PianoNoteSource> notes;
    for (const int32_t key : keys) {
      notes.push_back(PianoNoteSource{key, [this, key]() -> std::optional<PianoSample> {
                                        ++reads[key];
                                        return note(key, 400 + static_cast<size_t>(key));
                                      }});
    }
    shared.piano_samples.set_sources(std::move(notes));
  }
  void forget() {
    reads.clear();
    resampled = 0;
  }
};

TEST(PianoSlotsForKeys, ReadOnlyTheNotesAskedForAndShareTheCacheAtItsRate) {
  CountedStore store({48, 60, 62, 64, 67});
  const std::vector<int32_t> keys{60, 64, 71};

  // Without a cache, and with one at another rate: the notes asked for alone.
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached);
    const std::vector<PianoSlot> slots = piano_slots_for_keys(store.shared, keys, 44100, store.resample);
    EXPECT_EQ(keys_of(slots), (std::vector<int32_t>{60, 64}));
    EXPECT_EQ(store.reads, (std::map<int32_t, int>{{60, 1}, {64, 1}}));
    EXPECT_EQ(store.resampled, 2);
    EXPECT_EQ(sample_slot_frames(slots.at(1).slot.get()), 464);
    refresh_piano_for_default_device(store.shared, [] { return std::optional<double>(48000); }, store.resample);
    store.forget();
  }

  // At the cache's rate: its own slots, nothing read or resampled.
  const std::vector<PianoSlot> shared = piano_slots_for_keys(store.shared, keys, 48000, store.resample);
  EXPECT_TRUE(store.reads.empty());
  EXPECT_EQ(store.resampled, 0);
  const PianoCache &cache = *store.shared.piano_cache.value;
  ASSERT_EQ(keys_of(shared), (std::vector<int32_t>{60, 64}));
  EXPECT_EQ(shared[0].slot, cache.samples[1].slot);
  EXPECT_EQ(shared[1].slot, cache.samples[3].slot);
}

// An export renders from the device's slots when the rates match and from
// its own otherwise; either way it sounds as rendering from every note.
TEST(PianoSlotsForKeys, ATakeRenderedFromThemSoundsAsFromTheWholeStore) {
  std::vector<PianoSample> piano;
  for (const int32_t key : {55, 60, 64, 67}) {
    PianoSample s{key, {}, {}, 44100};
    for (size_t i = 0; i < 20000; ++i) {
      const double t = static_cast<double>(i) / 44100.0;
      s.left.push_back(static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * (200.0 + key) * t)));
      s.right.push_back(static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * (300.0 + key) * t)));
    }
    piano.push_back(std::move(s));
  }
  RenderChord chord;
  chord.notes = {60, 67};
  chord.onsets = {0.0, 0.05};
  chord.durations = {0.3, 0.3};
  const std::vector<RenderChord> chords{chord};
  for (const double rate : {48000.0, 44100.0}) {
    SCOPED_TRACE(rate);
    AudioShared shared;
    shared.piano_samples.set(piano);
    refresh_piano_for_default_device(shared, [] { return std::optional<double>(48000); });
    const StereoSample whole = render_take_offline(chords, 0.5, shared.piano_samples.get(), 0.64f, rate);
    const StereoSample from_slots = render_take_with_slots(
        chords, 0.5, piano_slots_for_keys(shared, take_keys(chords), rate), 0.64f, rate);
    ASSERT_GT(*std::max_element(whole.left.begin(), whole.left.end()), 0.01f);
    EXPECT_EQ(from_slots.left, whole.left);
    EXPECT_EQ(from_slots.right, whole.right);
  }
}

TEST(SpawnPianoLoader, RunsTheLoaderOnItsOwnThread) {
  auto shared = std::make_shared<AudioShared>();
  shared->piano_samples.set({note(60, 10)});
  std::promise<std::thread::id> asked_on;
  std::promise<void> start;
  spawn_piano_loader(shared, [&] {
    asked_on.set_value(std::this_thread::get_id());
    return std::optional<double>();
  }, start.get_future().share());
  std::future<std::thread::id> asked = asked_on.get_future();
  EXPECT_NE(asked.wait_for(0s), std::future_status::ready) << "the loader waits to be let go";
  EXPECT_EQ(shared->piano_samples.get().size(), 1u);
  start.set_value();
  ASSERT_EQ(asked.wait_for(60s), std::future_status::ready);
  EXPECT_NE(asked.get(), std::this_thread::get_id());
  // The rate is asked before the folder is read, so the store is published
  // some time after.
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard lock(shared->piano_cache.mutex);
    return shared->piano_cache.store_version > 0;
  }));
  // Whatever it found near the test program (nothing, or the piano folder
  // that tools/run links into the build tree) replaced the store.
  const std::vector<PianoSample> published = shared->piano_samples.get();
  EXPECT_FALSE(published.size() == 1 && published[0].left.size() == 10);
}

}  // namespace
