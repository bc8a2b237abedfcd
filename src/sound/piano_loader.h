// The piano sample store: decoding the piano folder once, the copy resampled
// to the output rate, and installing samples into engine instances.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codecs/piano_decoder.h"
#include "sound/audio_shared.h"
#include "sound/piano_store.h"
#include "synth.h"

// The default output device's sample rate, or none without a device. Asked
// on the loader's thread.
using DefaultRateQuery = std::function<std::optional<double>()>;

// The store's samples converted to a rate, keys and order kept. The program
// uses resample_piano; tests hold a conversion where they need to.
using PianoResampler = std::function<std::vector<PianoSample>(std::vector<PianoSample>, double)>;

// Every sample through resample_to_rate.
std::vector<PianoSample> resample_piano(std::vector<PianoSample> samples, double rate);

// The note number that a piano file's name gives: its stem (the name up to
// its last dot; the whole name when it has no dot or only a leading one) as a
// decimal i32 with an optional sign and leading zeros. None otherwise.
std::optional<int32_t> piano_key_from_file_name(std::string_view name);

// "Resources/Piano" in the folder above the executable's folder, else in the
// executable's own folder: the first that exists. None when neither does.
std::optional<std::filesystem::path> find_piano_folder(const std::filesystem::path &exe);

// Every file of the folder whose name is a note number, in ascending key
// order (equal keys in listing order), each decoded when it is read. Other
// files and an unlistable folder are skipped silently; a file that does not
// decode reads as none, one at a rate the resampler does not take with a
// line in the log.
std::vector<PianoNoteSource> piano_folder_sources(const std::filesystem::path &folder);

// Every note of piano_folder_sources that decodes, decoded.
std::vector<PianoSample> decode_piano_folder(const std::filesystem::path &folder);

// The piano loader's whole run, given the executable's path (empty when
// unknown): decodes the folder, publishes the store, readies the cache at the
// default device's rate and installs the piano into a running instance.
void load_piano_samples(AudioShared &shared, const std::filesystem::path &exe,
                        const DefaultRateQuery &default_rate,
                        const PianoResampler &resample = resample_piano);

// Starts a thread of its own that runs load_piano_samples for this
// executable once start is ready.
void spawn_piano_loader(std::shared_ptr<AudioShared> shared, DefaultRateQuery default_rate,
                        std::shared_future<void> start);

// Makes sure the cache is at rate and installs every cached sample into the
// instance. Called for every new instance before it sounds, so nothing else
// touches the instance meanwhile.
void prepare_piano_at_rate(AudioShared &shared, SynthInstance *instance, double rate,
                           const PianoResampler &resample = resample_piano);

// Installs the cache into a new instance when it is already at the
// instance's rate; false, installing nothing, when it is not.
bool prepare_piano_if_cached(AudioShared &shared, SynthInstance *instance, double rate);

// On a thread of its own: brings the cache to the live instance's rate and
// installs it there. For an instance that started before its cache was
// ready: resampling takes a while, and nobody should wait for it.
void fill_running_instance_later(std::shared_ptr<AudioShared> shared,
                                 PianoResampler resample = resample_piano);

// Brings the cache to the default device's rate, installing nothing; without
// a device it does nothing.
void refresh_piano_for_default_device(AudioShared &shared, const DefaultRateQuery &default_rate,
                                      const PianoResampler &resample = resample_piano);

// The slots of the store's notes of keys (ascending) at rate, for an offline
// render: the cache's own, shared, when it is at rate, else only those notes
// read and resampled, theirs alone: no copy of the piano outlives the render.
std::vector<PianoSlot> piano_slots_for_keys(AudioShared &shared, std::span<const int32_t> keys, double rate,
                                            const PianoResampler &resample = resample_piano);

// A full copy: every record and both sample lists.
std::vector<PianoSample> clone_piano_samples(const std::vector<PianoSample> &samples);
