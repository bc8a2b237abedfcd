#include "shell/about_window.h"

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "base/version.h"
#include "display/about_view.h"
#include "display/draw.h"
#include "display/text.h"
#include "saturate.hpp"
#include "shell/about_shell.h"
#include "shell/app.h"
#include "shell/window_event.h"
#include "shell/window_rules.h"
#include "sound/audio_shared.h"

namespace {

// The link's rectangle widened by this much on every side takes the click.
constexpr double kLinkSlack = 2.0;

void draw_and_present(App &app, double now_ms) {
  DrawList list;
  app.about.link_rect = draw_about(list, app_text(app), app.about.opened_ms, now_ms);
  app.about.window->present(list);
}

bool on_link(const Rect &r, Point p) {
  return r.x0 - kLinkSlack <= p.x && p.x < r.x1 + kLinkSlack && r.y0 - kLinkSlack <= p.y && p.y < r.y1 + kLinkSlack;
}

void open_maker_page(const AboutShell &shell) {
  if (!shell.open_url) return;
  if (const std::optional<std::string> url = maker_page_url(kMakerWebAddress)) shell.open_url(*url);
}

}  // namespace

void show_about_window(App &app) {
  AboutWindow &about = app.about;
  if (!about.window) {
    if (!app.about_shell.create_window) return;
    const LogicalSize size{sat::round(kAboutWidth), sat::round(about_window_height(app_text(app)))};
    std::shared_ptr<AboutShellWindow> window = app.about_shell.create_window(size);
    if (!window) return;
    about = AboutWindow{.window = std::move(window), .opened_ms = 0.0, .pointer = {}, .link_rect = {}};
  }
  const double now = millis_since_start();
  about.opened_ms = now;
  draw_and_present(app, now);
  about.window->set_visible(true);
  about.window->focus();
}

void about_window_event(App &app, const WindowEvent &event) {
  AboutWindow &about = app.about;
  if (!about.window) return;
  std::visit(
      [&](const auto &e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, WindowEvent::CloseRequested>) {
          about.window->set_visible(false);
          about.window->release_surface();
          about.window.reset();
        } else if constexpr (std::is_same_v<E, WindowEvent::CursorMoved>) {
          const double f = about.window->scale_factor();
          about.pointer = Point{e.x / f, e.y / f};
        } else if constexpr (std::is_same_v<E, WindowEvent::MouseButton>) {
          if (e.button == PointerButton::Left && e.pressed && on_link(about.link_rect, about.pointer)) {
            open_maker_page(app.about_shell);
          }
        } else if constexpr (std::is_same_v<E, WindowEvent::RedrawRequested>) {
          draw_and_present(app, millis_since_start());
        }
      },
      event.value);
}
