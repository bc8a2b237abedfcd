// The events other threads send the App, and the link that carries them to
// the loop while it runs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <variant>

#include "display/a11y_tree.h"
#include "shell/app.h"
#include "shell/app_event_proxy.h"
#include "shell/window_rules.h"

struct AppEvent {
  // Work that must change the App, run on the main thread.
  struct Run {
    std::move_only_function<void(App &)> run;
  };
  struct MidiNote {
    uint32_t note = 0;      // 0..127
    uint32_t velocity = 0;  // 1..127
    int32_t pad = -1;       // scale degree 0..6, -1 for a note without one
  };
  // From the accessibility adapter.
  struct Accessibility {
    struct InitialTree {};
    struct Deactivated {};
    struct Action {
      A11yAction action = A11yAction::Click;
      uint64_t node = 0;
    };
    std::variant<InitialTree, Deactivated, Action> kind;
  };
  struct MidiSources {
    uint64_t count = 0;
  };
  struct TrayClick {
    TrayRect rect;  // physical pixels
  };
  struct MenuItem {
    std::string id;
  };
  // From a second instance: "open" or "quit".
  struct Message {
    std::string text;
  };
  std::variant<Run, MidiNote, Accessibility, MidiSources, TrayClick, MenuItem, Message> value;
};

// Where a proxy's events go while the loop runs. The loop's side detaches it
// when the loop has ended; from then on every send gives its event back.
class EventLoopLink {
 public:
  // post hands an event to the loop and wakes it, from any thread, without
  // blocking.
  explicit EventLoopLink(std::function<void(AppEvent)> post);
  EventLoopLink(const EventLoopLink &) = delete;
  EventLoopLink &operator=(const EventLoopLink &) = delete;

  std::expected<void, AppEvent> send(AppEvent event);
  // After it returns no post is running and none starts again.
  void detach();

 private:
  std::mutex mutex_;
  std::function<void(AppEvent)> post_;  // empty once detached
};

// Sends the event, and drops it when the loop has ended.
void send_or_drop(const EventProxy &proxy, AppEvent event);
