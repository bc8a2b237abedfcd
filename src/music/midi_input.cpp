#include "music/midi_input.h"

#include <fcntl.h>
#include <pthread.h>
#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/panic.h"
#include "base/spawn_thread.h"
#include "music/chords.h"
#include "music/pads.h"
#include "synth.h"

namespace {

// The client name every RtMidi client of ours carries in the MIDI system.
constexpr const char *kClientName = "Quaverly";
constexpr const char *kSequencerDevice = "/dev/snd/seq";
// Fixed client numbers of the ALSA sequencer's own clients.
constexpr uint32_t kAlsaSystemClient = 0;
constexpr uint32_t kAlsaThroughClient = 14;

RtMidi::Api rtmidi_api(MidiBackend backend) {
  return backend == MidiBackend::Alsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
}

// Once an error callback is set, RtMidi neither prints its errors nor throws
// them: they only mark the object's last operation as failed.
void mark_failed(RtMidiError::Type, const std::string &, void *failed) {
  static_cast<std::atomic<bool> *>(failed)->store(true);
}

void deliver_message(double, std::vector<unsigned char> *message, void *handler) {
  on_midi_message(*static_cast<const MidiInputHandler *>(handler), *message);
}

// ALSA's library prints to standard error whenever it cannot make a
// sequencer client, and the watch asks once a second. Opening the device
// fails silently for the same reasons: no module, no node, no permission or
// a device cgroup that forbids it.
bool alsa_sequencer_opens() {
  const int fd = ::open(kSequencerDevice, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// An RtMidi input object whose failures are recorded instead of reported.
struct QuietInput {
  explicit QuietInput(RtMidi::Api api) : input(api, kClientName) {
    input.setErrorCallback(mark_failed, &failed);
  }
  std::atomic<bool> failed{false};
  RtMidiIn input;  // declared after the flag it reports into
};

class RtMidiConnection final : public MidiInputConnection {
 public:
  RtMidiConnection(RtMidi::Api api, MidiInputHandler handler)
      : handler_(std::move(handler)), quiet_(api) {}

  bool open(const std::string &name) {
    RtMidiIn &input = quiet_.input;
    const unsigned int count = input.getPortCount();
    for (unsigned int i = 0; i < count; ++i) {
      if (input.getPortName(i) != name) continue;
      if (quiet_.failed.load()) return false;
      input.setCallback(deliver_message, &handler_);
      input.openPort(i, "input");
      return !quiet_.failed.load() && input.isPortOpen();
    }
    return false;
  }

 private:
  MidiInputHandler handler_;
  QuietInput quiet_;  // last: closed (its callback thread ended) before the handler goes
};

class RtMidiSystem final : public MidiSystem {
 public:
  explicit RtMidiSystem(MidiBackend backend) : backend_(backend) {}

  std::vector<std::string> input_names() override {
    if (!lister_ && !make_lister()) return {};
    RtMidiIn &input = lister_->input;
    std::vector<std::string> names;
    const unsigned int count = input.getPortCount();
    for (unsigned int i = 0; i < count; ++i) {
      lister_->failed.store(false);
      std::string name = input.getPortName(i);
      // A port that went away since the count reads as an error or no name.
      if (lister_->failed.load() || name.empty()) continue;
      names.push_back(std::move(name));
    }
    return names;
  }

  std::expected<std::unique_ptr<MidiInputConnection>, std::string> open_input(
      const std::string &name, MidiInputHandler handler) override {
    // Inputs are only ever opened after a listing, so the lister has shown
    // that a client can be made.
    if (!lister_) return std::unexpected("no MIDI system");
    try {
      auto connection = std::make_unique<RtMidiConnection>(rtmidi_api(backend_), std::move(handler));
      if (!connection->open(name)) return std::unexpected("cannot open " + name);
      return connection;
    } catch (const RtMidiError &e) {
      return std::unexpected(e.getMessage());
    }
  }

 private:
  bool make_lister() {
    if (backend_ == MidiBackend::Alsa && !alsa_sequencer_opens()) return false;
    try {
      lister_ = std::make_unique<QuietInput>(rtmidi_api(backend_));
    } catch (const RtMidiError &) {
      return false;
    }
    return true;
  }

  MidiBackend backend_;
  std::unique_ptr<QuietInput> lister_;
};

// The decimal number that makes up the whole text, if it does.
std::optional<uint32_t> whole_number(std::string_view text) {
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The " <client number>:<port number>" that ends RtMidi's ALSA port names:
// where it starts and the client number's digits.
struct AlsaAddress {
  size_t at = 0;
  std::string_view client;
};

std::optional<AlsaAddress> alsa_address(std::string_view name) {
  const size_t space = name.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view address = name.substr(space + 1);
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view client = address.substr(0, colon);
  if (!all_digits(client) || !all_digits(address.substr(colon + 1))) return std::nullopt;
  return AlsaAddress{space, client};
}

// The ports listed under one source name, in index order.
struct ListedSource {
  std::string name;
  std::vector<std::string> ports;
};

}  // namespace

void on_midi_message(const MidiInputHandler &handler, std::span<const uint8_t> bytes) {
  if (bytes.size() < 3 || (bytes[0] >> 4) != 0x9) return;
  const uint32_t velocity = bytes[2] & 0x7Fu;
  if (velocity == 0) return;  // a note-off in note-on's clothing
  const uint32_t note = bytes[1] & 0x7Fu;
  const int32_t degree = midi_note_push(note, static_cast<int32_t>(velocity));
  if (degree >= 0) handler.shared->last_activity_ms = millis_since_start();
  (*handler.callback)(MidiEvent{MidiEvent::NoteOn{note, velocity, degree}});
}

std::unique_ptr<MidiSystem> make_rtmidi_system(MidiBackend backend) {
  return std::make_unique<RtMidiSystem>(backend);
}

bool is_system_or_through_input(std::string_view name) {
  const std::optional<AlsaAddress> address = alsa_address(name);
  if (!address) return false;
  const std::optional<uint32_t> client = whole_number(address->client);
  return client == kAlsaSystemClient || client == kAlsaThroughClient;
}

std::string_view midi_source_name(std::string_view port_name) {
  const std::optional<AlsaAddress> address = alsa_address(port_name);
  return address ? port_name.substr(0, address->at) : port_name;
}

void midi_watch_round(MidiWatch &watch) {
  std::vector<ListedSource> sources;
  for (std::string &port : watch.system->input_names()) {
    if (is_system_or_through_input(port)) continue;
    const std::string_view name = midi_source_name(port);
    const auto listed = std::ranges::find(sources, name, &ListedSource::name);
    if (listed != sources.end()) {
      listed->ports.push_back(std::move(port));
    } else {
      sources.push_back(ListedSource{std::string(name), {std::move(port)}});
    }
  }

  // An input whose port is gone closes even when its name is listed again
  // at another address: that is the keyboard plugged in again (or another
  // one of the same name), opened afresh below as the same source.
  std::erase_if(watch.connections, [&sources](const auto &entry) {
    const auto listed = std::ranges::find(sources, entry.first, &ListedSource::name);
    return listed == sources.end() || std::ranges::find(listed->ports, entry.second.port) == listed->ports.end();
  });
  for (const ListedSource &source : sources) {
    if (watch.connections.contains(source.name)) continue;
    // Of several inputs with one name only the first is ever opened.
    const std::string &port = source.ports.front();
    auto opened = watch.system->open_input(port, MidiInputHandler{watch.callback, watch.audio.shared});
    if (!opened) continue;  // tried again next round
    log_line("[midi] connected " + source.name);
    watch.connections.emplace(source.name, OpenMidiInput{port, std::move(*opened)});
  }

  AudioShared &shared = *watch.audio.shared;
  const bool present = !watch.connections.empty();
  const bool old = shared.midi_present.exchange(present);
  if (present) {
    if (!shared.stream_running.load()) wake_engine(watch.audio);
    if (!old) (*watch.callback)(MidiEvent{MidiEvent::Sources{watch.connections.size()}});
  } else if (old) {
    (*watch.callback)(MidiEvent{MidiEvent::Sources{0}});
  }
}

void spawn_midi_watch(MidiCallback callback, AudioHandle audio) {
  auto watch_thread = spawn_thread("midi-watch", [callback = std::make_shared<const MidiCallback>(std::move(callback)),
                                                  audio = std::move(audio)]() mutable {
    const std::unique_ptr<MidiSystem> system = make_rtmidi_system(MidiBackend::Alsa);
    MidiWatch watch{system.get(), std::move(callback), std::move(audio), {}};
    for (;;) {
      midi_watch_round(watch);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  if (!watch_thread) internal_error("midi-watch: the thread cannot start");
  watch_thread->detach();
}

void on_midi_note(Model &model, const MidiEvent::NoteOn &note) {
  if (note.degree < 0 || note.degree > 6) return;
  const auto pad = static_cast<uint64_t>(note.degree);
  model.options_shown = false;
  if (model.strum) {
    // The MIDI thread left strummed chords to us.
    play_pad_chord(model, pad, static_cast<int32_t>(note.velocity));
    model.pad_release_ms[pad] = millis_since_start();
    return;
  }
  wake_engine(model.audio_handle);
  const double now = millis_since_start();
  model.pad_release_ms[pad] = now;
  model.last_chord = chord_name(key_state(model), pad);
  model.last_press_ms = now;
  model.dirty = true;
}

void on_midi_sources(Model &model, uint64_t count) {
  model.audio_handle.shared->midi_present = count != 0;
  log_line("[midi] " + std::to_string(count) + " sources");
}

void fill_midi_note_map() {
  // Degree per pitch class from C; -1 for the black keys.
  constexpr std::array<int32_t, 12> kDegrees{0, -1, 1, -1, 2, 3, -1, 4, -1, 5, -1, 6};
  for (uint32_t note = 0; note < 128; ++note) {
    const int32_t degree = kDegrees[note % 12];
    midi_note_map_set(note, degree < 0 ? 255u : static_cast<uint32_t>(degree));
  }
}
