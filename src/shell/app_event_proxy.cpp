#include "shell/app_event_proxy.h"

#include <string>
#include <utility>
#include <variant>

#include "shell/app_events.h"

std::expected<void, AppEvent> EventProxy::send(AppEvent event) const { return link_->send(std::move(event)); }

void forward_midi_event(const EventProxy &proxy, const MidiEvent &event) {
  if (const auto *note = std::get_if<MidiEvent::NoteOn>(&event.value)) {
    send_or_drop(proxy, AppEvent{AppEvent::MidiNote{note->note, note->velocity, note->degree}});
  } else if (const auto *sources = std::get_if<MidiEvent::Sources>(&event.value)) {
    send_or_drop(proxy, AppEvent{AppEvent::MidiSources{sources->count}});
  }
}

void forward_tray_click(const EventProxy &proxy, TrayActivation activation, TrayRect rect) {
  if (activation != TrayActivation::LeftUp) return;
  send_or_drop(proxy, AppEvent{AppEvent::TrayClick{rect}});
}

void forward_menu_item(const EventProxy &proxy, std::string_view id) {
  send_or_drop(proxy, AppEvent{AppEvent::MenuItem{std::string(id)}});
}
