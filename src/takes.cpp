#include "takes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "engine.h"
#include "saturate.hpp"
#include "take_playback.h"

namespace fs = std::filesystem;

namespace {

uint64_t rotl(uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13) ^ v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = rotl(v1, 17) ^ v2;
    v2 = rotl(v2, 32);
  }

  void compress(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

uint64_t load_le(const uint8_t *p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// SipHash-1-3: one compression round per word, three finishing rounds.
uint64_t siphash13(uint64_t k0, uint64_t k1, const uint8_t *message, size_t length) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  size_t at = 0;
  for (; at + 8 <= length; at += 8) s.compress(load_le(message + at, 8));
  s.compress((static_cast<uint64_t>(length) << 56) | load_le(message + at, length - at));
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Drawn from the system's random source on a thread's first use; the first
// half moves on after every use, so one thread never hashes with a key twice.
struct HashKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

HashKey next_thread_key() {
  thread_local std::optional<HashKey> key;
  if (!key) {
    std::array<uint8_t, 16> bytes{};
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
      if (n < 0 && errno == EINTR) continue;
      // Without a random source the key stays partly zero; the names still
      // differ from call to call on this thread.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    key = HashKey{load_le(bytes.data(), 8), load_le(bytes.data() + 8, 8)};
  }
  const HashKey used = *key;
  key->k0 += 1;
  return used;
}

// Nanoseconds since 1970 on the system clock, 0 for a clock before then.
unsigned __int128 utc_nanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

std::string export_folder_name() {
  const unsigned __int128 t = utc_nanoseconds();
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(t >> (8 * i));
  const HashKey key = next_thread_key();
  const uint64_t h = siphash13(key.k0, key.k1, bytes.data(), bytes.size());
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(h));
  return text;
}

// The user's cache folder by the XDG rules: $XDG_CACHE_HOME when it is an
// absolute path (an empty or relative one is to be ignored), else
// $HOME/.cache; none without an absolute home.
std::optional<fs::path> cache_home() {
  if (const char *cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') return fs::path(cache);
  if (const char *home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home) / ".cache";
  return std::nullopt;
}

// On disk in the user's cache: exports are never deleted and videos run to
// tens of megabytes, too much for the small RAM-backed runtime folder. A
// shared temporary folder serves only when there is no home.
std::optional<fs::path> cache_folder_path(std::string_view name) {
  if (const std::optional<fs::path> cache = cache_home()) return *cache / "Quaverly" / name;
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  if (error) return std::nullopt;
  return temporary / ("Quaverly " + std::string(name) + "-" + std::to_string(geteuid()));
}

// Makes each missing folder of the path, private as the XDG rules ask for
// the folders a program makes in its cache; false when one cannot be made.
bool make_private_folders(const fs::path &path) {
  fs::path made;
  for (const fs::path &part : path) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> private_cache_folder(std::string_view name) {
  const std::optional<fs::path> base = cache_folder_path(name);
  if (!base) return std::nullopt;
  if (!make_private_folders(*base)) return std::nullopt;
  // Whoever made it first owns it: only our own private directory will do.
  struct stat st{};
  if (::lstat(base->c_str(), &st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0777) != 0700) return std::nullopt;
  return base;
}

std::optional<fs::path> takes_folder() { return private_cache_folder("Takes"); }

std::optional<fs::path> new_export_folder() {
  const std::optional<fs::path> base = takes_folder();
  if (!base) return std::nullopt;
  fs::path folder = *base / export_folder_name();
  // One that exists already is no error: only this user can have made it.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  return folder;
}

namespace {

// Held shared by every process that runs, exclusively by one that sweeps.
constexpr char kTakesLockName[] = ".in-use";

bool is_export_folder_name(std::string_view name) {
  return name.size() == 16 && std::ranges::all_of(name, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

int flock_retrying(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

// Empties and removes one export folder of an earlier run, by names inside
// the takes folder's descriptor, so that no link on the way is followed.
void remove_export_folder(int takes, const char *name) {
  const UniqueFd folder(::openat(takes, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return;
  for (const char *file : {kWavFileName, kMidiFileName, kVideoFileName, kVideoPartName}) {
    struct stat st{};
    if (::fstatat(folder.get(), file, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(folder.get(), file, 0);
    }
  }
  // Whatever else is there is not ours, and keeps its folder.
  ::unlinkat(takes, name, AT_REMOVEDIR);
}

void remove_leftovers(int takes) {
  const int listing = ::dup(takes);
  if (listing < 0) return;
  DIR *dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return;
  }
  std::vector<std::string> folders;
  while (const dirent *entry = ::readdir(dir)) {
    if (is_export_folder_name(entry->d_name)) folders.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string &name : folders) remove_export_folder(takes, name.c_str());
}

}  // namespace

std::optional<UniqueFd> claim_takes_folder() {
  const std::optional<fs::path> base = takes_folder();
  if (!base) return std::nullopt;
  const UniqueFd takes(::open(base->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!takes) return std::nullopt;
  UniqueFd lock(::openat(takes.get(), kTakesLockName, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return std::nullopt;
  // An instance running beside this one (a start that could not reach it)
  // holds its share: its exports are not leftovers, and all wait for a
  // start that finds the folder to itself.
  if (flock_retrying(lock.get(), LOCK_EX | LOCK_NB) == 0) remove_leftovers(takes.get());
  // Nothing of this process is there yet, so a sweep by another start in
  // the moment the exclusive lock turns shared takes nothing of it.
  if (flock_retrying(lock.get(), LOCK_SH) != 0) return std::nullopt;
  return lock;
}

std::optional<fs::path> export_wav(const Model &model, const DefaultRateQuery &default_rate) {
  if (model.record_state != RecordState::TakePresent) return std::nullopt;
  // Finalising gives both the same whole-bar length; a take without events
  // has only its own.
  const double take_length = model.take.empty() ? model.take_seconds : model.loop_seconds;
  // The last chord's 1.9 s and the reverb's tail.
  const double length = (take_length + 1.9) + 1.5;
  if (!wav_frames_fit(sat::ceil<uint64_t>(length * kWavRate))) return std::nullopt;

  const std::optional<fs::path> folder = new_export_folder();
  if (!folder) return std::nullopt;
  fs::path path = *folder / kWavFileName;

  AudioShared &shared = *model.audio_handle.shared;
  refresh_piano_for_default_device(shared, default_rate);

  std::vector<RenderChord> chords;
  chords.reserve(model.take.size());
  for (const TakeEvent &event : model.take) chords.push_back(take_render_form(event));
  const auto gain = static_cast<float>(model.saved.volume * model.saved.volume);
  const StereoSample audio = render_take_with_slots(
      chords, length, piano_slots_for_keys(shared, take_keys(chords), kWavRate), gain, kWavRate);
  if (!write_wav(path, audio.left, audio.right)) return std::nullopt;
  return path;
}

namespace {

constexpr int64_t kTicksPerBeat = 480;

// One note on or off of the track.
struct MidiFileEvent {
  int64_t tick = 0;
  uint8_t kind = 0;  // 0 note off, 1 note on: offs sort first at one tick
  uint8_t note = 0;
  uint8_t velocity = 0;
};

void put_be(std::vector<uint8_t> &out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Seven bits a byte, most significant first; every byte but the last has its
// top bit set.
void put_variable_length(std::vector<uint8_t> &out, uint64_t value) {
  uint8_t groups[10];
  int count = 0;
  do {
    groups[count++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (count > 1) out.push_back(static_cast<uint8_t>(groups[--count] | 0x80));
  out.push_back(groups[0]);
}

}  // namespace

std::vector<uint8_t> midi_file_bytes(std::span<const TakeEvent> take, int32_t bpm) {
  struct Chord {
    RenderChord render;
    uint8_t velocity;
  };
  std::vector<Chord> chords;
  chords.reserve(take.size());
  for (const TakeEvent &event : take) {
    chords.push_back(Chord{take_render_form(event), static_cast<uint8_t>(std::clamp(event.velocity, 1, 127))});
  }
  std::ranges::stable_sort(chords, {}, [](const Chord &c) { return c.render.time; });

  const double seconds_per_beat = 60.0 / bpm;
  const auto tick_at = [&](double seconds) {
    return sat::round<int64_t>(seconds / seconds_per_beat * kTicksPerBeat);
  };
  std::vector<MidiFileEvent> events;
  for (size_t c = 0; c < chords.size(); ++c) {
    const RenderChord &chord = chords[c].render;
    const double next = c + 1 < chords.size() ? chords[c + 1].render.time : std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < chord.notes.size(); ++k) {
      const int32_t note = chord.notes[k];
      if (note < 0 || note > 127) continue;
      const double on = chord.time + chord.onsets[k];
      const double off = std::min(on + chord.durations[k], next);
      const int64_t tick_on = tick_at(on);
      const int64_t tick_off = std::max(tick_at(off), sat::add(tick_on, int64_t{1}));
      events.push_back(MidiFileEvent{tick_on, 1, static_cast<uint8_t>(note), chords[c].velocity});
      events.push_back(MidiFileEvent{tick_off, 0, static_cast<uint8_t>(note), 0});
    }
  }
  std::ranges::stable_sort(events, [](const MidiFileEvent &a, const MidiFileEvent &b) {
    return a.tick != b.tick ? a.tick < b.tick : a.kind < b.kind;
  });

  std::vector<uint8_t> track = {0x00, 0xFF, 0x51, 0x03};
  put_be(track, sat::round<uint32_t>(60'000'000.0 / bpm), 3);
  track.insert(track.end(), {0x00, 0xC0, 0x00});
  int64_t previous = 0;
  for (const MidiFileEvent &e : events) {
    put_variable_length(track, static_cast<uint64_t>(e.tick - previous));
    previous = e.tick;
    track.insert(track.end(), {static_cast<uint8_t>(e.kind == 1 ? 0x90 : 0x80), e.note, e.velocity});
  }
  track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});

  std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0, 'M', 'T', 'r', 'k'};
  put_be(file, track.size(), 4);
  file.insert(file.end(), track.begin(), track.end());
  return file;
}

std::optional<fs::path> export_midi(const Model &model) {
  if (model.record_state != RecordState::TakePresent) return std::nullopt;
  const std::optional<fs::path> folder = new_export_folder();
  if (!folder) return std::nullopt;
  fs::path path = *folder / kMidiFileName;
  const std::vector<uint8_t> bytes = midi_file_bytes(model.take, model.saved.bpm);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return std::nullopt;
  return path;
}
