#include "shell/app_accessibility.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "display/a11y_tree.h"
#include "display/draw.h"
#include "music/controls.h"
#include "music/model.h"
#include "shell/app.h"
#include "shell/app_hooks.h"
#include "shell/pointer.h"

namespace {

// A reader's click presses and releases the pointer at the centre of the
// target's region, and only when the target is what lies on top there: the
// open picker covers pads that are still in the list.
void accessibility_click(App &app, const HitTarget &target) {
  const std::vector<HitRegion> &regions = app.draw_state.regions;
  const auto region = std::ranges::find(regions, target, &HitRegion::target);
  if (region == regions.end()) return;
  const Point centre{(region->rect.x0 + region->rect.x1) / 2.0, (region->rect.y0 + region->rect.y1) / 2.0};
  if (hit_test(regions, centre.x, centre.y) != target) return;
  const Point saved = app.pointer;
  app.pointer = centre;
  on_pointer_down(app.pointer_state, app.model, app.draw_state, pointer_hooks(app), pointer_window(app), centre,
                  PressButton::Left);
  on_pointer_up(app.pointer_state, app.model, app.draw_state, pointer_hooks(app));
  app.pointer = saved;
}

void accessibility_action(App &app, const AppEvent::Accessibility::Action &request) {
  const std::optional<HitTarget> target = a11y_node_target(request.node);
  if (!target) return;
  Model &model = app.model;
  const bool up = request.action == A11yAction::Increment;
  switch (request.action) {
    case A11yAction::Increment:
    case A11yAction::Decrement:
      if (target->kind == HitKind::Knob) {
        set_knob(model, model.saved.knob + (up ? 1 : -1));
      } else if (target->kind == HitKind::Bpm) {
        set_bpm(model, model.saved.bpm + (up ? 1 : -1));
      } else if (target->kind == HitKind::Volume) {
        set_volume(model, std::clamp(model.saved.volume + (up ? 0.1 : -0.1), 0.0, 1.0));
      }
      break;
    case A11yAction::Click: accessibility_click(app, *target); break;
    case A11yAction::Focus: app.a11y_focus = request.node; break;
  }
}

}  // namespace

void update_accessibility(App &app, bool forced) {
  if (!app.window || !app.a11y_adapter) return;
  const double scale = app.window->scale_factor() * app.ui_scale;
  const std::vector<HitRegion> &regions = app.draw_state.regions;
  std::string signature = a11y_signature(regions, app.model, scale, app.a11y_focus);
  if (!forced && signature == app.a11y_signature) return;
  bool built = false;
  app.a11y_adapter->update_if_active([&] {
    built = true;
    return build_a11y_tree(regions, app.model, scale, app.a11y_focus);
  });
  if (built) app.a11y_signature = std::move(signature);
}

void on_accessibility(App &app, const AppEvent::Accessibility &event) {
  if (std::holds_alternative<AppEvent::Accessibility::InitialTree>(event.kind)) {
    update_accessibility(app, true);
  } else if (std::holds_alternative<AppEvent::Accessibility::Deactivated>(event.kind)) {
    app.a11y_signature.clear();
  } else if (const auto *action = std::get_if<AppEvent::Accessibility::Action>(&event.kind)) {
    accessibility_action(app, *action);
  }
}
