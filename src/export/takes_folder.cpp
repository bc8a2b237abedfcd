#include "export/takes_folder.h"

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
#include <string>
#include <string_view>
#include <vector>

#include "base/private_folder.h"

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

}  // namespace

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
