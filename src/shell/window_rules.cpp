#include "shell/window_rules.h"

#include <algorithm>
#include <cmath>

#include "saturate.hpp"

namespace {

// Share of the work area's height the tall face may take.
constexpr double kMaxHeightShare = 0.75;
// Below this share of the scale factor the face would be too small to play.
constexpr double kMinPhysicalScale = 0.72;
constexpr double kSixteenths = 16.0;
constexpr double kBottomGap = 12.0;  // logical pixels above the work area's bottom
constexpr double kEdgeMargin = 8.0;  // logical pixels kept inside the work area

LayoutGeometry static_geometry(Layout layout) { return layout_geometry(layout, std::nullopt, 0.0, 0.0); }

}  // namespace

double choose_ui_scale(double scale_factor, const WorkArea &area) {
  const double f = scale_factor;
  if (!(f > 0.0)) return 1.0;
  const double available = (area.bottom - area.top) / f;
  if (!(available > 0.0)) return 1.0;
  const double tall_height = static_geometry(Layout::Tall).window_height;
  const double q = std::min(available * kMaxHeightShare / tall_height, 1.0);
  if (!(q < 1.0)) return 1.0;
  double v = std::floor(q * f * kSixteenths) / kSixteenths;
  if (kMinPhysicalScale * f > v) v = std::ceil(kMinPhysicalScale * f * kSixteenths) / kSixteenths;
  return std::min(v / f, 1.0);
}

LogicalSize show_size(Layout layout, double ui_scale) {
  const LayoutGeometry g = static_geometry(layout);
  return {sat::round(g.window_width * ui_scale), sat::round(g.window_height * ui_scale)};
}

WindowPosition show_position(Layout layout, double ui_scale, double scale_factor, const WorkArea &area,
                             std::optional<TrayRect> tray) {
  const LayoutGeometry g = static_geometry(layout);
  const double f = scale_factor;
  const double w = g.window_width * ui_scale * f;
  const double h = g.window_height * ui_scale * f;
  const double m = kBottomGap * f;
  double x = (area.left + area.right) / 2.0 - w / 2.0;
  double y = area.bottom - m - h;
  if (tray) {
    x = tray->x + tray->width / 2.0 - w / 2.0;
    if (tray->y >= area.bottom - 1.0) {
      // Taskbar at the bottom: centred on the icon, above the taskbar.
    } else if (area.top + 1.0 >= tray->y + tray->height) {
      y = area.top + m;
    } else if (tray->x >= area.right - 1.0) {
      x = area.right - m - w;
      y = tray->y + tray->height / 2.0 - h / 2.0;
    } else {
      x = area.left + m;
      y = tray->y + tray->height / 2.0 - h / 2.0;
    }
  }
  const double margin = kEdgeMargin * f;
  // The upper bound first, so that a window larger than the work area keeps
  // its left and top margins.
  x = std::max(std::min(x, area.right - w - margin), area.left + margin);
  y = std::max(std::min(y, area.bottom - h - margin), area.top + margin);
  return {sat::round(x), sat::round(y)};
}

std::optional<LogicalSize> fit_size(const LayoutGeometry &geometry, double ui_scale, double scale_factor,
                                    double inner_width, double inner_height) {
  const LogicalSize target{sat::round(geometry.window_width * ui_scale),
                           sat::round(geometry.window_height * ui_scale)};
  // Written so that a NaN difference counts as a different size.
  const bool same_width = std::abs(inner_width / scale_factor - target.width) < 0.25;
  const bool same_height = std::abs(inner_height / scale_factor - target.height) < 0.25;
  if (same_width && same_height) return std::nullopt;
  return target;
}

Point inside_work_area(Point top_left, double width, double height, const WorkArea &area) {
  // The upper bound first, as for the shown window's margins.
  return {std::max(std::min(top_left.x, area.right - width), area.left),
          std::max(std::min(top_left.y, area.bottom - height), area.top)};
}

bool tray_click_may_show(double now_ms, double hide_ms) { return now_ms - hide_ms > kTrayReopenGuardMs; }
