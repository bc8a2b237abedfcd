#include "sound/piano_loader.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/panic.h"
#include "base/spawn_thread.h"
#include "codecs/piano_decoder.h"
#include "saturate.hpp"
#include "sound/offline_render.h"
#include "sound/resampler.h"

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

// The note's slots at rate, appended.
void append_slots(std::vector<PianoSlot> &slots, PianoSample note, double rate, const PianoResampler &resample) {
  const int32_t key = note.key;
  std::vector<PianoSample> one;
  one.push_back(std::move(note));
  for (const PianoSample &s : resample(std::move(one), rate)) slots.push_back(make_piano_slot(key, s.left, s.right));
}

// One slot per note of the store at rate, each note read, resampled and
// converted alone: the floats of one note at a time are all that is held.
std::vector<PianoSlot> slots_at_rate(const PianoStore &store, double rate, const PianoResampler &resample,
                                     const std::function<bool(int32_t key)> &wanted = {}) {
  std::vector<PianoSlot> slots;
  store.each([&](PianoSample note) { append_slots(slots, std::move(note), rate, resample); }, wanted);
  // The notes' floats, each freed before the next one was decoded, leave
  // free pages between the slots, which the allocator keeps unless asked.
  malloc_trim(0);
  return slots;
}

// The cache at rate: the present one when it is within kSameRateHz of it,
// else the store resampled outside the cache lock and put in under it. A
// store published meanwhile makes the result stale: the new store is
// resampled instead.
std::shared_ptr<const PianoCache> cache_at_rate(AudioShared &shared, double rate,
                                                const PianoResampler &resample) {
  auto &cache = shared.piano_cache;
  for (;;) {
    uint64_t version = 0;
    {
      std::lock_guard lock(cache.mutex);
      if (cache.value && !(std::abs(cache.value->rate - rate) > kSameRateHz)) return cache.value;
      version = cache.store_version;
    }
    // Read after the version: the store is published before the version is
    // raised, so a store older than the version is never taken for current.
    auto built = std::make_shared<const PianoCache>(PianoCache{rate, slots_at_rate(shared.piano_samples, rate, resample)});
    std::shared_ptr<const PianoCache> replaced;  // freed after the lock is released
    {
      std::lock_guard lock(cache.mutex);
      if (cache.store_version != version) continue;
      replaced = std::exchange(cache.value, built);
    }
    return built;
  }
}

// One slot per cached note, in order, each over the cache's data.
std::vector<SampleSlot *> make_slots(const std::vector<PianoSlot> &samples) {
  std::vector<SampleSlot *> slots;
  slots.reserve(samples.size());
  for (const PianoSlot &s : samples) slots.push_back(sample_slot_share(s.slot.get()));
  return slots;
}

// What a round of swaps leaves to free.
struct Swapped {
  bool complete = true;
  std::vector<SampleSlot *> given_back;  // the audio thread may still read these
  std::vector<SampleSlot *> unused;      // never put in
};

// Puts each slot in under its sample's key, in order. With live given, stops
// before the first swap at which the instance is no longer the live one.
Swapped swap_slots(const std::vector<PianoSlot> &samples, const std::vector<SampleSlot *> &slots,
                   SynthInstance *instance, const std::atomic<SynthInstance *> *live) {
  Swapped out;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (live != nullptr && live->load() != instance) {
      out.complete = false;
      out.unused.assign(slots.begin() + static_cast<std::ptrdiff_t>(i), slots.end());
      break;
    }
    // A negative key wraps to a note far above 127, which installs nothing
    // and hands the slot straight back.
    SampleSlot *previous = sample_slot_swap(instance, static_cast<uint32_t>(samples[i].key), slots[i]);
    if (previous != nullptr) out.given_back.push_back(previous);
  }
  return out;
}

// Frees what a round of swaps left: the slots given back later on a thread
// of their own, the unused ones at once.
void release(Swapped swapped) {
  for (SampleSlot *slot : swapped.unused) sample_slot_free(slot);
  if (swapped.given_back.empty()) return;
  auto thread = spawn_thread("", [slots = std::move(swapped.given_back)]() mutable {
    free_slots_later(std::move(slots));
  });
  if (!thread) internal_error("the thread that frees replaced piano slots cannot start");
  thread->detach();
}

// Gives the running instance the full piano. The instance and its rate are
// read under the cache lock, and the instance again under it before the
// slots go in: a stream may replace it, at another rate, while the cache is
// resampled. The new one is then served in its turn, and the replaced one,
// destroyed soon after, is left alone; one replaced during the swaps
// themselves outlives them by far. The generation tells a new instance made
// at a freed one's address from that one.
void install_into_running_instance(AudioShared &shared, const PianoResampler &resample) {
  for (;;) {
    SynthInstance *running = nullptr;
    uint64_t generation = 0;
    double rate = 0.0;
    {
      std::lock_guard lock(shared.piano_cache.mutex);
      // The instance first: the generation is raised before the exchange.
      running = shared.instance.load();
      generation = shared.instance_generation.load();
      if (running == nullptr) return;
      rate = synth_sample_rate(running);
    }
    const std::shared_ptr<const PianoCache> cache = cache_at_rate(shared, rate, resample);
    const std::vector<SampleSlot *> slots = make_slots(cache->samples);
    Swapped swapped{false, {}, slots};
    {
      std::lock_guard lock(shared.piano_cache.mutex);
      if (shared.instance.load() == running && shared.instance_generation.load() == generation) {
        swapped = swap_slots(cache->samples, slots, running, &shared.instance);
      }
    }
    const bool complete = swapped.complete;
    release(std::move(swapped));
    if (complete) {
      if (!cache->samples.empty()) log_line("[audio] piano put into the running engine");
      return;
    }
  }
}

}  // namespace

std::vector<PianoSample> resample_piano(std::vector<PianoSample> samples, double rate) {
  for (PianoSample &s : samples) {
    StereoSample at_rate =
        resample_to_rate(StereoSample{std::move(s.left), std::move(s.right), s.rate}, rate);
    s.left = std::move(at_rate.left);
    s.right = std::move(at_rate.right);
    s.rate = at_rate.rate;
  }
  return samples;
}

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

std::vector<PianoNoteSource> piano_folder_sources(const std::filesystem::path &folder) {
  std::vector<PianoNoteSource> notes;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::filesystem::path &path = it->path();
    const std::optional<int32_t> key = piano_key_from_file_name(path.filename().native());
    if (!key) continue;
    notes.push_back(PianoNoteSource{*key, [path, key = *key]() -> std::optional<PianoSample> {
      auto sample = decode_piano_file(path, key);
      if (!sample) return std::nullopt;
      // The resampler would refuse it, and the note would sound at a wrong pitch.
      if (!resample_rate_supported(sample->rate)) {
        log_line("[audio] piano file " + path.filename().string() + " skipped: its rate of " +
                 rate_text(sample->rate) + " Hz is outside " + rate_text(kLowestResampleRate) + " to " +
                 rate_text(kHighestResampleRate) + " Hz");
        return std::nullopt;
      }
      return std::move(*sample);
    }});
  }
  std::stable_sort(notes.begin(), notes.end(),
                   [](const PianoNoteSource &a, const PianoNoteSource &b) { return a.key < b.key; });
  return notes;
}

std::vector<PianoSample> decode_piano_folder(const std::filesystem::path &folder) {
  std::vector<PianoSample> samples;
  for (PianoNoteSource &note : piano_folder_sources(folder)) {
    if (std::optional<PianoSample> sample = note.read()) samples.push_back(std::move(*sample));
  }
  return samples;
}

void load_piano_samples(AudioShared &shared, const std::filesystem::path &exe,
                        const DefaultRateQuery &default_rate, const PianoResampler &resample) {
  const double start = millis_since_start();
  const std::optional<double> device_rate = default_rate ? default_rate() : std::nullopt;
  const bool at_rate = device_rate.has_value();
  const double rate = device_rate.value_or(0.0);
  const std::optional<std::filesystem::path> folder = find_piano_folder(exe);
  // Each note is decoded once: the decode that finds it usable also makes
  // its slot at the device's rate.
  std::vector<PianoNoteSource> notes;
  std::vector<PianoSlot> slots;
  if (folder) {
    for (PianoNoteSource &note : piano_folder_sources(*folder)) {
      std::optional<PianoSample> sample = note.read();
      if (!sample) continue;
      if (at_rate) append_slots(slots, std::move(*sample), rate, resample);
      notes.push_back(std::move(note));
    }
  }
  malloc_trim(0);
  const size_t decoded = notes.size();
  shared.piano_samples.set_sources(std::move(notes));
  log_line("[audio] " + std::to_string(decoded) + " piano notes decoded in " +
           whole_ms_since(start) + " ms");
  std::shared_ptr<const PianoCache> built;
  if (at_rate) built = std::make_shared<const PianoCache>(PianoCache{rate, std::move(slots)});
  std::shared_ptr<const PianoCache> replaced;  // freed after the lock is released
  {
    std::lock_guard lock(shared.piano_cache.mutex);
    ++shared.piano_cache.store_version;
    replaced = std::exchange(shared.piano_cache.value, std::move(built));
  }
  if (at_rate) log_line("[audio] piano ready at " + rate_text(rate) + " Hz in " + whole_ms_since(start) + " ms");
  install_into_running_instance(shared, resample);
}

void spawn_piano_loader(std::shared_ptr<AudioShared> shared, DefaultRateQuery default_rate,
                        std::shared_future<void> start) {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) exe.clear();
  auto loader = spawn_thread("", [shared = std::move(shared), default_rate = std::move(default_rate),
                                  exe = std::move(exe), start = std::move(start)] {
    start.wait();
    load_piano_samples(*shared, exe, default_rate);
  });
  if (!loader) internal_error("the piano loader cannot start");
  loader->detach();
}

void prepare_piano_at_rate(AudioShared &shared, SynthInstance *instance, double rate,
                           const PianoResampler &resample) {
  const std::shared_ptr<const PianoCache> cache = cache_at_rate(shared, rate, resample);
  release(swap_slots(cache->samples, make_slots(cache->samples), instance, nullptr));
}

bool prepare_piano_if_cached(AudioShared &shared, SynthInstance *instance, double rate) {
  std::shared_ptr<const PianoCache> cache;
  {
    std::lock_guard lock(shared.piano_cache.mutex);
    if (!shared.piano_cache.value || std::abs(shared.piano_cache.value->rate - rate) > kSameRateHz) return false;
    cache = shared.piano_cache.value;
  }
  release(swap_slots(cache->samples, make_slots(cache->samples), instance, nullptr));
  return true;
}

void fill_running_instance_later(std::shared_ptr<AudioShared> shared, PianoResampler resample) {
  auto filler = spawn_thread("", [shared = std::move(shared), resample = std::move(resample)] {
    install_into_running_instance(*shared, resample);
  });
  if (!filler) internal_error("the thread that fills the engine with the piano cannot start");
  filler->detach();
}

void refresh_piano_for_default_device(AudioShared &shared, const DefaultRateQuery &default_rate,
                                      const PianoResampler &resample) {
  const std::optional<double> rate = default_rate ? default_rate() : std::nullopt;
  if (!rate) return;
  const double start = millis_since_start();
  cache_at_rate(shared, *rate, resample);
  log_line("[audio] piano ready at " + rate_text(*rate) + " Hz in " + whole_ms_since(start) +
           " ms");
}

std::vector<PianoSlot> piano_slots_for_keys(AudioShared &shared, std::span<const int32_t> keys, double rate,
                                            const PianoResampler &resample) {
  std::shared_ptr<const PianoCache> cache;
  {
    std::lock_guard lock(shared.piano_cache.mutex);
    cache = shared.piano_cache.value;
  }
  const auto wanted = [keys](int32_t key) { return std::ranges::binary_search(keys, key); };
  if (!cache || std::abs(cache->rate - rate) > kSameRateHz) return slots_at_rate(shared.piano_samples, rate, resample, wanted);
  std::vector<PianoSlot> slots;
  for (const PianoSlot &s : cache->samples) {
    if (wanted(s.key)) slots.push_back(s);
  }
  return slots;
}

std::vector<PianoSample> clone_piano_samples(const std::vector<PianoSample> &samples) {
  return samples;
}
