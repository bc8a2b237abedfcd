#include "audio_piano.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "crash.h"
#include "engine.h"
#include "saturate.hpp"
#include "platform.h"

namespace {

// A replaced slot may still be playing on the audio thread for a while.
constexpr auto kReplacedSlotLifetime = std::chrono::seconds(40);
std::string whole_ms_since(double start_ms) {
  return std::to_string(sat::trunc<int64_t>(millis_since_start() - start_ms));
}

// The folder that p lies in; none for an empty path or a root.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path &p) {
  if (!p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

void free_slots_later(std::vector<SampleSlot *> slots) {
  std::this_thread::sleep_for(kReplacedSlotLifetime);
  for (SampleSlot *slot : slots) sample_slot_free(slot);
}

// The cache at rate, rebuilt from the store when it is missing or more than
// kSameRateHz off. The caller holds the cache lock.
const PianoCache &cache_at_rate(AudioShared &shared, double rate) {
  std::optional<PianoCache> &cache = shared.piano_cache.value;
  if (!cache || std::abs(cache->rate - rate) > kSameRateHz) {
    // A copy taken under the store's lock: the store is only ever replaced whole.
    std::vector<PianoSample> samples = shared.piano_samples.get();
    for (PianoSample &s : samples) {
      StereoSample at_rate =
          resample_to_rate(StereoSample{std::move(s.left), std::move(s.right), s.rate}, rate);
      s.left = std::move(at_rate.left);
      s.right = std::move(at_rate.right);
      s.rate = at_rate.rate;
    }
    cache = PianoCache{rate, std::move(samples)};
  }
  return *cache;
}

// Installs the samples into the instance in order; the slots they replace (and
// those of keys the engine has no place for) are freed later on a thread of
// their own. With live given, stops before the first swap at which the
// instance is no longer the live one. Returns whether every sample went in.
bool install(const std::vector<PianoSample> &samples, SynthInstance *instance,
             const std::atomic<SynthInstance *> *live) {
  std::vector<SampleSlot *> replaced;
  bool complete = true;
  for (const PianoSample &s : samples) {
    const auto frames = static_cast<int32_t>(
        std::min<size_t>(s.left.size(), std::numeric_limits<int32_t>::max()));
    SampleSlot *slot = sample_slot_make(s.left.data(), s.right.data(), frames);
    // Checked right before the swap: making the slot takes a while.
    if (live != nullptr && live->load() != instance) {
      sample_slot_free(slot);
      complete = false;
      break;
    }
    // A negative key wraps to a note far above 127, which installs nothing.
    SampleSlot *previous = sample_slot_swap(instance, static_cast<uint32_t>(s.key), slot);
    if (previous != nullptr) replaced.push_back(previous);
  }
  if (!replaced.empty()) {
    auto release = spawn_thread("", [replaced = std::move(replaced)]() mutable { free_slots_later(std::move(replaced)); });
    if (!release) internal_error("the thread that frees replaced piano slots cannot start");
    release->detach();
  }
  return complete;
}

// Gives the running instance the full piano. The instance is read under the
// cache lock, and its own rate with it: an instance that replaces it is
// prepared under this lock before it is published, so only one prepared
// earlier can take over meanwhile. That one is installed into in its turn,
// and the replaced one is left alone, as it is destroyed soon after.
void install_into_running_instance(AudioShared &shared) {
  std::lock_guard lock(shared.piano_cache.mutex);
  for (;;) {
    SynthInstance *running = shared.instance.load();
    if (running == nullptr) return;
    const PianoCache &cache = cache_at_rate(shared, synth_sample_rate(running));
    if (install(cache.samples, running, &shared.instance)) {
      log_line("[audio] piano put into the running engine");
      return;
    }
  }
}

}  // namespace

std::optional<int32_t> piano_key_from_file_name(std::string_view name) {
  std::string_view stem = name;
  const size_t dot = name.rfind('.');
  if (name != ".." && dot != std::string_view::npos && dot != 0) stem = name.substr(0, dot);
  std::string_view digits = stem;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars reads a minus sign but no plus sign.
  const std::string_view number = stem.front() == '+' ? digits : stem;
  int32_t key = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), key);
  if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return key;
}

std::optional<std::filesystem::path> find_piano_folder(const std::filesystem::path &exe) {
  std::vector<std::filesystem::path> candidates;
  if (const auto folder = parent_of(exe)) {
    if (const auto above = parent_of(*folder)) candidates.push_back(*above / "Resources" / "Piano");
    candidates.push_back(*folder / "Resources" / "Piano");
  }
  for (const std::filesystem::path &candidate : candidates) {
    std::error_code error;
    const auto status = std::filesystem::status(candidate, error);
    if (!error && std::filesystem::exists(status)) return candidate;
  }
  return std::nullopt;
}

std::vector<PianoSample> decode_piano_folder(const std::filesystem::path &folder) {
  std::vector<PianoSample> samples;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::filesystem::path &path = it->path();
    const std::optional<int32_t> key = piano_key_from_file_name(path.filename().native());
    if (!key) continue;
    if (auto sample = decode_piano_file(path, *key)) samples.push_back(std::move(*sample));
  }
  std::stable_sort(samples.begin(), samples.end(),
                   [](const PianoSample &a, const PianoSample &b) { return a.key < b.key; });
  return samples;
}

void load_piano_samples(AudioShared &shared, const std::filesystem::path &exe,
                        const DefaultRateQuery &default_rate) {
  const double start = millis_since_start();
  const std::optional<std::filesystem::path> folder = find_piano_folder(exe);
  std::vector<PianoSample> samples;
  if (folder) samples = decode_piano_folder(*folder);
  log_line("[audio] " + std::to_string(samples.size()) + " piano notes decoded in " +
           whole_ms_since(start) + " ms");
  shared.piano_samples.set(std::move(samples));
  {
    std::lock_guard lock(shared.piano_cache.mutex);
    shared.piano_cache.value.reset();
  }
  refresh_piano_for_default_device(shared, default_rate);
  install_into_running_instance(shared);
}

void spawn_piano_loader(std::shared_ptr<AudioShared> shared, DefaultRateQuery default_rate) {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) exe.clear();
  auto loader = spawn_thread("", [shared = std::move(shared), default_rate = std::move(default_rate),
                                  exe = std::move(exe)] { load_piano_samples(*shared, exe, default_rate); });
  if (!loader) internal_error("the piano loader cannot start");
  loader->detach();
}

void prepare_piano_at_rate(AudioShared &shared, SynthInstance *instance, double rate) {
  std::lock_guard lock(shared.piano_cache.mutex);
  install(cache_at_rate(shared, rate).samples, instance, nullptr);
}

void refresh_piano_for_default_device(AudioShared &shared, const DefaultRateQuery &default_rate) {
  const std::optional<double> rate = default_rate ? default_rate() : std::nullopt;
  if (!rate) return;
  const double start = millis_since_start();
  std::lock_guard lock(shared.piano_cache.mutex);
  cache_at_rate(shared, *rate);
  log_line("[audio] piano ready at " + rate_text(*rate) + " Hz in " + whole_ms_since(start) +
           " ms");
}

std::vector<PianoSample> clone_piano_samples(const std::vector<PianoSample> &samples) {
  return samples;
}
