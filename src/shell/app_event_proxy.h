// The way to send the App events, from any thread: the proxy and the
// forwarding closures of the MIDI input, the tray icon and its menu.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <utility>

#include "music/midi_input.h"
#include "shell/window_rules.h"

struct AppEvent;
class EventLoopLink;

// Copies may be used from any thread.
class EventProxy {
 public:
  explicit EventProxy(std::shared_ptr<EventLoopLink> link) : link_(std::move(link)) {}
  // Hands the event to the loop; gives it back when the loop has ended.
  std::expected<void, AppEvent> send(AppEvent event) const;

 private:
  std::shared_ptr<EventLoopLink> link_;
};

// The forwarding closures of the MIDI input, the tray icon and its menu: each
// only sends its event, and an event that cannot be sent is dropped.
void forward_midi_event(const EventProxy &proxy, const MidiEvent &event);

// How the tray reports a click on its icon.
enum class TrayActivation : uint8_t {
  LeftDown,     // the left button went down on the icon
  LeftUp,       // and came up again: the click
  DoubleClick,  // the second press of a double click
  Context,      // the right button
  Middle,
  Other,
};
// Only the left button's release becomes TrayClick.
void forward_tray_click(const EventProxy &proxy, TrayActivation activation, TrayRect rect);
void forward_menu_item(const EventProxy &proxy, std::string_view id);
