// MIDI input: every attached keyboard plays the pads, its white keys playing
// degrees 0 to 6. A note-on becomes sound on the MIDI system's callback
// thread, straight through the engine's note map into the live instance; the
// main thread hears about it afterwards through the app's callback. The
// "midi-watch" thread opens new inputs and closes vanished ones once a second.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "music/model.h"
#include "sound/audio_shared.h"

// What the app's callback receives.
struct MidiEvent {
  struct NoteOn {
    uint32_t note = 0;      // 0..127
    uint32_t velocity = 0;  // 1..127
    int32_t degree = -1;    // 0..6, or -1 when the note plays no pad
    bool operator==(const NoteOn &) const = default;
  };
  struct Sources {
    uint64_t count = 0;  // the open inputs; 0 once the last one is gone
    bool operator==(const Sources &) const = default;
  };
  std::variant<NoteOn, Sources> value;
  bool operator==(const MidiEvent &) const = default;
};

// Called on the "midi-watch" thread and on every input's callback thread, so
// it must be thread-safe, and it must never block.
using MidiCallback = std::function<void(const MidiEvent &)>;

// What each open input delivers its messages to.
struct MidiInputHandler {
  std::shared_ptr<const MidiCallback> callback;
  std::shared_ptr<AudioShared> shared;
};

// One incoming message, on the system's callback thread. Only note-ons with a
// velocity (any channel) count: their chord is pushed into the live instance
// unless strum is on, a played chord keeps the output stream from idling,
// and the callback hears of every such note, also one that plays no pad.
void on_midi_message(const MidiInputHandler &handler, std::span<const uint8_t> bytes);

// ---------------------------------------------------------------------------
// The MIDI system seam

// An open input. Once its destructor has returned, no message reaches its
// handler any more.
class MidiInputConnection {
 public:
  virtual ~MidiInputConnection() = default;
};

class MidiSystem {
 public:
  virtual ~MidiSystem() = default;
  // The inputs' names in index order; an input whose name cannot be read is
  // left out. Nothing when the system cannot be reached.
  virtual std::vector<std::string> input_names() = 0;
  // Opens the first input listed under name; the handler then receives its
  // messages on the system's callback thread. Nothing half-open stays behind
  // a failure.
  virtual std::expected<std::unique_ptr<MidiInputConnection>, std::string> open_input(
      const std::string &name, MidiInputHandler handler) = 0;
};

enum class MidiBackend : uint8_t {
  Alsa,  // the program's: the ALSA sequencer, used only once it can be opened
  Jack,  // for tests against a JACK server of their own
};

// The system over RtMidi. Not for concurrent use: it lives on the thread that
// opens and closes the inputs. It never writes to standard error while the
// ALSA sequencer is missing or cannot be opened.
std::unique_ptr<MidiSystem> make_rtmidi_system(MidiBackend backend);

// Whether the name is an ALSA port of the system client (0) or of the kernel's
// through client (14) in RtMidi's "client:port client-number:port-number"
// form. The through port is always there and would count as a keyboard.
bool is_system_or_through_input(std::string_view name);

// The name of the source behind an input: the port name without the trailing
// " <client number>:<port number>" of RtMidi's ALSA names, which changes
// whenever a keyboard is plugged in again. Any other name is its own.
std::string_view midi_source_name(std::string_view port_name);

// ---------------------------------------------------------------------------
// "midi-watch"

// An open input and the port it was opened on.
struct OpenMidiInput {
  std::string port;
  std::unique_ptr<MidiInputConnection> connection;
};

// The open inputs by source name; its size is the count that Sources reports.
using MidiConnections = std::map<std::string, OpenMidiInput>;

struct MidiWatch {
  MidiSystem *system = nullptr;  // outlives the watch
  std::shared_ptr<const MidiCallback> callback;
  AudioHandle audio;
  MidiConnections connections;
};

// One round: closes the inputs whose port is no longer listed, opens the
// first listed port of each source name not yet open (a failed one is tried
// again next round; system and through ports never), logs
// "[midi] connected <source name>" for each,
// publishes midi_present, wakes the engine while an input is open and no
// stream runs, and sends Sources when the first input opened (with the count)
// or the last one closed (0).
void midi_watch_round(MidiWatch &watch);

// Starts the thread "midi-watch" over the ALSA sequencer: a round, then a
// second's sleep, for the rest of the process.
void spawn_midi_watch(MidiCallback callback, AudioHandle audio);

// ---------------------------------------------------------------------------
// The main thread's part

// A note the MIDI thread played (or, with strum on, left to be played here):
// lights its pad and shows its chord. A note without a degree does nothing.
// MIDI notes never hold a pad.
void on_midi_note(Model &model, const MidiEvent::NoteOn &note);

// Publishes whether any input is open and logs "[midi] <count> sources".
void on_midi_sources(Model &model, uint64_t count);

// Fills the engine's MIDI note map: the white keys C D E F G A B of every
// octave are the degrees 0..6, the black keys none.
void fill_midi_note_map();
