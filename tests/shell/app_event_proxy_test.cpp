/*
 * Checks how callbacks from the tray, the menu and the MIDI input turn into app events. Each test
 * builds a link around a lambda that stands in for the event loop, then forwards through a proxy
 * that shares the link. Once the link is detached, nothing reaches the lambda any more.
 */
#include "shell/app_event_proxy.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "music/midi_input.h"
#include "shell/app_events.h"
#include "shell/window_rules.h"

namespace {

TEST(Forwarding, OnlyTheReleaseOfALeftClickOfTheTrayIconIsATrayClick) {
  std::vector<AppEvent> posted;
  auto link = std::make_shared<EventLoopLink>([&](AppEvent e) { posted.push_back(std::move(e)); });
  const EventProxy proxy(link);
  // Every other activation is tried first, so the empty list proves that none of them posts. The
  // later release carries a different rectangle, which must arrive intact.
  for (TrayActivation a : {TrayActivation::LeftDown, TrayActivation::Context, TrayActivation::DoubleClick,
                           TrayActivation::Middle, TrayActivation::Other}) {
    forward_tray_click(proxy, a, TrayRect{1, 2, 3, 4});
  }
  EXPECT_TRUE(posted.empty());
  forward_tray_click(proxy, TrayActivation::LeftUp, TrayRect{1, 2, 24, 38});
  ASSERT_EQ(posted.size(), 1u);
  const auto *click = std::get_if<AppEvent::TrayClick>(&posted[0].value);
  ASSERT_NE(click, nullptr);
  EXPECT_EQ(click->rect, (TrayRect{1, 2, 24, 38}));
}

TEST(Forwarding, MidiAndMenuEventsBecomeTheirAppEvents) {
  std::vector<AppEvent> posted;
  auto link = std::make_shared<EventLoopLink>([&](AppEvent e) { posted.push_back(std::move(e)); });
  const EventProxy proxy(link);
  forward_midi_event(proxy, MidiEvent{MidiEvent::NoteOn{61, 100, -1}});
  forward_midi_event(proxy, MidiEvent{MidiEvent::Sources{2}});
  forward_menu_item(proxy, "wide");
  // Events arrive in the order they were forwarded, which the fixed indexes below rely on. A wrong
  // kind of event would make std::get throw.
  ASSERT_EQ(posted.size(), 3u);
  const auto &note = std::get<AppEvent::MidiNote>(posted[0].value);
  EXPECT_EQ(note.note, 61u);
  EXPECT_EQ(note.velocity, 100u);
  EXPECT_EQ(note.pad, -1);
  EXPECT_EQ(std::get<AppEvent::MidiSources>(posted[1].value).count, 2u);
  EXPECT_EQ(std::get<AppEvent::MenuItem>(posted[2].value).id, "wide");
}

TEST(Forwarding, SendsAfterTheLoopEndedGiveTheEventBackAndAreDropped) {
  int posts = 0;
  auto link = std::make_shared<EventLoopLink>([&](AppEvent) { ++posts; });
  const EventProxy proxy(link);
  ASSERT_TRUE(proxy.send(AppEvent{AppEvent::Message{"open"}}).has_value());
  // From here on, send() returns the event in its error, so a caller can still use it. The
  // forwarding functions have no result to pass on and drop it quietly, which leaves the count at
  // the one post made before.
  link->detach();
  const auto back = proxy.send(AppEvent{AppEvent::Message{"quit"}});
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(std::get<AppEvent::Message>(back.error().value).text, "quit");
  forward_menu_item(proxy, "quit");
  forward_midi_event(proxy, MidiEvent{MidiEvent::NoteOn{60, 100, 0}});
  EXPECT_EQ(posts, 1);
}

}  // namespace
