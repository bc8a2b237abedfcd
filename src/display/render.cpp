// The rasteriser is QtGui's painter on premultiplied RGBA8 images. No
// application object is needed for it, and every call owns its images and
// painters, so calls on several threads do not meet.
#include "display/render.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <unordered_map>

#include "base/panic.h"
#include "display/render_device.h"
#include "display/render_rect.h"
#include "display/text.h"

namespace {

QTransform to_qt(const Transform2D &t) { return QTransform(t.a, t.b, t.c, t.d, t.e, t.f); }

QColor to_qt(const Rgba &c) {
  auto channel = [](float v) { return std::clamp(std::isnan(v) ? 0.0f : v, 0.0f, 1.0f); };
  return QColor::fromRgbF(channel(c.r), channel(c.g), channel(c.b), channel(c.a));
}

// Each point through map, which takes a Point and gives one.
template <class Map>
void append(QPainterPath &out, const Path &path, const Map &map) {
  for (const PathElement &e : path) {
    std::visit(
        [&](const auto &el) {
          using E = std::decay_t<decltype(el)>;
          if constexpr (std::is_same_v<E, MoveTo>) {
            const Point p = map(el.p);
            out.moveTo(p.x, p.y);
          } else if constexpr (std::is_same_v<E, LineTo>) {
            const Point p = map(el.p);
            out.lineTo(p.x, p.y);
          } else if constexpr (std::is_same_v<E, QuadTo>) {
            const Point p1 = map(el.p1), p2 = map(el.p2);
            out.quadTo(p1.x, p1.y, p2.x, p2.y);
          } else if constexpr (std::is_same_v<E, CurveTo>) {
            const Point p1 = map(el.p1), p2 = map(el.p2), p3 = map(el.p3);
            out.cubicTo(p1.x, p1.y, p2.x, p2.y, p3.x, p3.y);
          } else {
            out.closeSubpath();
          }
        },
        e);
  }
}

QPainterPath to_qt(const Path &path, FillRule rule = FillRule::NonZero) {
  QPainterPath out;
  // Qt's default is even-odd; non-zero has to be asked for.
  out.setFillRule(rule == FillRule::EvenOdd ? Qt::OddEvenFill : Qt::WindingFill);
  append(out, path, [](Point p) { return p; });
  return out;
}

// The path in logical pixels, painted under device_transform.
QPainterPath logical_path(const Path &path, FillRule rule, const Transform2D &own) {
  QPainterPath out;
  out.setFillRule(rule == FillRule::EvenOdd ? Qt::OddEvenFill : Qt::WindingFill);
  append(out, path, [&own](Point p) { return to_logical(own, p); });
  return out;
}

// A path made in a command's own space (a stroke's outline, a run's
// outlines), moved point by point into logical pixels; an affine map takes
// curves' control points to the mapped curve's.
QPainterPath in_logical_pixels(QPainterPath path, const Transform2D &own) {
  for (int i = 0; i < path.elementCount(); ++i) {
    const QPainterPath::Element e = path.elementAt(i);
    const Point p = to_logical(own, {e.x, e.y});
    path.setElementPositionAt(i, p.x, p.y);
  }
  return path;
}

QTransform device_transform(const DeviceMap &m) { return QTransform(m.scale, 0.0, 0.0, m.scale, -m.x, -m.y); }

Qt::PenJoinStyle to_qt(LineJoin j) {
  switch (j) {
    case LineJoin::Bevel:
      return Qt::BevelJoin;
    case LineJoin::Miter:
      return Qt::SvgMiterJoin;  // Qt's MiterJoin clips at the limit instead of bevelling
    case LineJoin::Round:
      break;
  }
  return Qt::RoundJoin;
}

Qt::PenCapStyle to_qt(LineCap c) {
  switch (c) {
    case LineCap::Butt:
      return Qt::FlatCap;
    case LineCap::Square:
      return Qt::SquareCap;
    case LineCap::Round:
      break;
  }
  return Qt::RoundCap;
}

// The outline of a stroke, made in the path's own coordinates. Filling it
// paints exactly what stroking would, but without the painter's shortcuts
// for strokes (dashes and curves cut at the device's edge), which would make
// a tile differ from the same part of the whole picture.
QPainterPath stroke_outline(const QPainterPath &path, double width, Qt::PenJoinStyle join, Qt::PenCapStyle cap,
                            double miter_limit, const std::vector<double> &dashes = {}, double dash_offset = 0.0) {
  QPainterPathStroker stroker;
  stroker.setWidth(width);
  stroker.setJoinStyle(join);
  stroker.setCapStyle(cap);
  stroker.setMiterLimit(miter_limit);
  stroker.setCurveThreshold(0.05);
  if (!dashes.empty()) {
    // Qt measures dashes in stroke widths.
    QList<qreal> pattern;
    for (double d : dashes) pattern.append(d / width);
    if (pattern.size() % 2 == 1) pattern.append(pattern);
    stroker.setDashPattern(pattern);
    stroker.setDashOffset(dash_offset / width);
  }
  QPainterPath outline = stroker.createStroke(path);
  outline.setFillRule(Qt::WindingFill);
  return outline;
}

// A width of 0 (Qt's one-pixel cosmetic pen) paints nothing here, as any
// other degenerate stroke; one cap serves both ends, the face never mixes them.
std::optional<QPainterPath> stroke_outline(const Path &path, const StrokeStyle &s) {
  if (!(s.width > 0.0) || !std::isfinite(s.width)) return std::nullopt;
  return stroke_outline(to_qt(path), s.width, to_qt(s.join), to_qt(s.start_cap), s.miter_limit, s.dashes,
                        s.dash_offset);
}

QImage blank(int width, int height) {
  QImage image(width, height, QImage::Format_RGBA8888_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

// One painting surface: the target, or an offscreen layer that is composited
// into the surface below it through its clip and opacity when popped.
struct Surface {
  // Held by pointer: the painter keeps the image's address.
  std::unique_ptr<QImage> image;
  PixelRows rows;  // the image's pixels, for what is painted without the painter
  std::unique_ptr<QPainter> painter;
  QPainterPath clip;  // in pixels of the surface
  double opacity = 1.0;
  // The surface's top-left corner in pixels of the rendered rectangle.
  int x = 0;
  int y = 0;

  Surface(int width, int height) : Surface(std::make_unique<QImage>(blank(width, height))) {}
  // Paints straight into transparent pixels the caller owns, rows stride
  // bytes apart, which outlive the surface.
  Surface(uint8_t *pixels, int width, int height, size_t stride)
      : Surface(std::make_unique<QImage>(pixels, width, height, static_cast<qsizetype>(stride),
                                         QImage::Format_RGBA8888_Premultiplied)) {}

 private:
  explicit Surface(std::unique_ptr<QImage> target)
      : image(std::move(target)),
        rows{image->bits(), image->width(), image->height(), static_cast<size_t>(image->bytesPerLine())},
        painter(std::make_unique<QPainter>(image.get())) {
    painter->setRenderHint(QPainter::Antialiasing, true);
  }
};

void composite(Surface &layer, Surface &below) {
  layer.painter->end();
  // Antialiased clip: keep the layer's pixels only where the clip path covers.
  QImage mask = blank(layer.image->width(), layer.image->height());
  {
    QPainter p(&mask);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.fillPath(layer.clip, Qt::white);
  }
  {
    QPainter p(layer.image.get());
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    p.drawImage(0, 0, mask);
  }
  QPainter &p = *below.painter;
  p.save();
  p.resetTransform();
  p.setOpacity(layer.opacity);
  p.drawImage(layer.x - below.x, layer.y - below.y, *layer.image);
  p.restore();
}

// The map of the rendered rectangle moved to the surface's corner; exact,
// the shift being whole pixels.
DeviceMap on_surface(DeviceMap m, const Surface &surface) {
  m.x += surface.x;
  m.y += surface.y;
  return m;
}

// A layer holds only the pixels its clip (in pixels of the rendered
// rectangle) can reach: the clip's box with a pixel around it, inside the
// rectangle. Whatever lies outside would be masked away when the layer is
// composited, and inside, points move by whole pixels exactly, so the layer
// holds what a layer of the whole rectangle would. None when the clip
// reaches no pixel of the rectangle.
std::optional<Surface> clipped_layer(const QPainterPath &clip, double opacity, int width, int height) {
  const QRectF box = clip.controlPointRect();
  double x0 = 0.0, y0 = 0.0, x1 = width, y1 = height;
  if (std::isfinite(box.left()) && std::isfinite(box.right()) && std::isfinite(box.top()) &&
      std::isfinite(box.bottom())) {
    x0 = std::clamp(std::floor(box.left()) - 1.0, 0.0, x1);
    y0 = std::clamp(std::floor(box.top()) - 1.0, 0.0, y1);
    x1 = std::clamp(std::ceil(box.right()) + 1.0, x0, x1);
    y1 = std::clamp(std::ceil(box.bottom()) + 1.0, y0, y1);
  }
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  Surface layer(static_cast<int>(x1 - x0), static_cast<int>(y1 - y0));
  layer.x = static_cast<int>(x0);
  layer.y = static_cast<int>(y0);
  layer.clip = clip.translated(-x0, -y0);
  layer.opacity = opacity;
  return layer;
}

// The box of a glyph run's origins, widened by the run's size so that it holds
// every glyph; none when no origin is a number.
std::optional<Rect> glyph_box(const GlyphRun &run) {
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  for (const Glyph &g : run.glyphs) {
    if (!std::isnan(g.x)) x0 = std::min<double>(x0, g.x), x1 = std::max<double>(x1, g.x);
    if (!std::isnan(g.y)) y0 = std::min<double>(y0, g.y), y1 = std::max<double>(y1, g.y);
  }
  if (!(x0 <= x1) || !(y0 <= y1)) return std::nullopt;
  const double size = run.font_size;
  return Rect{x0 - size, y0 - 1.5 * size, x1 + 1.5 * size, y1 + size};
}

QPainterPath glyph_outlines(const GlyphRun &run) {
  QPainterPath out;
  out.setFillRule(Qt::WindingFill);
  for (const Glyph &g : run.glyphs) {
    const auto outline = glyph_outline(run.font, g.id);
    if (!outline || outline->empty()) continue;
    const Transform2D t = translate(g.x, g.y) * scale(run.font_size);
    append(out, *outline, [&t](Point p) { return apply(t, p); });
  }
  return out;
}

// A run's outlines and the outline of their stroke, made in the run's own
// space and kept in logical pixels: the face draws the same
// labels at the same places frame after frame, and building and stroking
// them costs more than filling them. Exactly the paths made afresh, so the
// pixels are the same.
struct RunPaths {
  QPainterPath fill;
  QPainterPath stroke;  // empty without an outline width
};

// Everything that goes into a run's paths, each number as its bits.
struct RunKey {
  uint64_t blob_id = 0;
  uint32_t face_index = 0;
  uint32_t font_size = 0;
  uint64_t outline_width = 0;
  std::array<uint64_t, 6> own{};  // the run's transform
  std::vector<uint32_t> glyphs;     // id, x, y per glyph

  bool operator==(const RunKey &) const = default;
};

struct RunKeyHash {
  size_t operator()(const RunKey &k) const {
    uint64_t h = k.blob_id * 0x9E3779B97F4A7C15u ^ k.face_index ^ (uint64_t{k.font_size} << 32) ^ k.outline_width;
    for (uint64_t v : k.own) h = (h ^ v) * 0x100000001B3u + (h >> 29);
    for (uint32_t v : k.glyphs) h = (h ^ v) * 0x100000001B3u;
    return static_cast<size_t>(h);
  }
};

// A missed run that finds this many entries empties the cache first.
constexpr size_t kRunCacheEntries = 256;

// Per thread: the painter fills a path through lazily built data inside the
// path, so one path is never shared between threads.
const RunPaths &run_paths(const GlyphRun &run) {
  const Transform2D &own = run.transform;
  thread_local std::unordered_map<RunKey, RunPaths, RunKeyHash> cache;
  RunKey key{run.font.blob_id, run.font.face_index, std::bit_cast<uint32_t>(run.font_size),
             std::bit_cast<uint64_t>(run.outline_width),
             {std::bit_cast<uint64_t>(own.a), std::bit_cast<uint64_t>(own.b), std::bit_cast<uint64_t>(own.c),
              std::bit_cast<uint64_t>(own.d), std::bit_cast<uint64_t>(own.e), std::bit_cast<uint64_t>(own.f)},
             {}};
  key.glyphs.reserve(run.glyphs.size() * 3);
  for (const Glyph &g : run.glyphs) {
    key.glyphs.insert(key.glyphs.end(), {g.id, std::bit_cast<uint32_t>(g.x), std::bit_cast<uint32_t>(g.y)});
  }
  if (const auto found = cache.find(key); found != cache.end()) return found->second;
  if (cache.size() >= kRunCacheEntries) cache.clear();
  const QPainterPath fill = glyph_outlines(run);
  RunPaths paths{in_logical_pixels(fill, own), {}};
  if (run.outline_width > 0.0) {
    paths.stroke =
        in_logical_pixels(stroke_outline(fill, run.outline_width, Qt::RoundJoin, Qt::RoundCap, 4.0), own);
  }
  return cache.emplace(std::move(key), std::move(paths)).first->second;
}

// m is the rendered rectangle's map.
void draw_glyph_run(Surface &target, const GlyphRun &run, const DeviceMap &m, std::vector<Surface> &layers, int width,
                    int height) {
  const bool outlined = run.outline_width > 0.0;
  const bool grouped = outlined && run.colour.a < 1.0f;
  QColor paint = to_qt(run.colour);
  Surface *surface = &target;
  if (grouped) {
    // Fill and outline overlap: composite them once, so their alpha does not double.
    const auto box = glyph_box(run);
    if (!box) return;
    const Path clip{MoveTo{{box->x0, box->y0}}, LineTo{{box->x1, box->y0}}, LineTo{{box->x1, box->y1}},
                    LineTo{{box->x0, box->y1}}, ClosePath{}};
    std::optional<Surface> layer = clipped_layer(device_transform(m).map(logical_path(clip, FillRule::NonZero, m.own)),
                                                 std::clamp<double>(run.colour.a, 0.0, 1.0), width, height);
    if (!layer) return;
    layers.push_back(std::move(*layer));
    surface = &layers.back();
    paint = to_qt(Rgba{run.colour.r, run.colour.g, run.colour.b, 1.0f});
  }
  const RunPaths &paths = run_paths(run);
  QPainter &p = *surface->painter;
  p.setTransform(device_transform(on_surface(m, *surface)));
  p.fillPath(paths.fill, paint);
  if (outlined) p.fillPath(paths.stroke, paint);
  if (grouped) {
    Surface layer = std::move(layers.back());
    layers.pop_back();
    composite(layer, layers.empty() ? target : layers.back());
  }
}

// Extremes of one coordinate of a cubic (or a quadratic raised to one) with
// control values a, b, c, d over 0 < t < 1.
void cubic_extrema(double a, double b, double c, double d, double &lo, double &hi) {
  // Derivative / 3: (b - a)(1-t)^2 + 2 (c - b)(1-t) t + (d - c) t^2.
  const double p = b - a, q = c - b, r = d - c;
  const double qa = p - 2 * q + r, qb = 2 * (q - p), qc = p;
  auto at = [&](double t) {
    if (!(t > 0.0 && t < 1.0)) return;
    const double u = 1 - t;
    const double v = u * u * u * a + 3 * u * u * t * b + 3 * u * t * t * c + t * t * t * d;
    lo = std::min(lo, v), hi = std::max(hi, v);
  };
  if (std::fabs(qa) < 1e-12) {
    if (std::fabs(qb) > 1e-12) at(-qc / qb);
    return;
  }
  const double disc = qb * qb - 4 * qa * qc;
  if (disc < 0) return;
  const double root = std::sqrt(disc);
  at((-qb + root) / (2 * qa));
  at((-qb - root) / (2 * qa));
}

// The path's exact box, curve extrema included; none for an empty path.
std::optional<Rect> path_box(const Path &path) {
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  Point current{};
  auto add = [&](Point p) {
    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  };
  bool any = false;
  for (const PathElement &e : path) {
    std::visit(
        [&](const auto &el) {
          using E = std::decay_t<decltype(el)>;
          if constexpr (std::is_same_v<E, MoveTo> || std::is_same_v<E, LineTo>) {
            add(el.p);
            current = el.p;
            any = true;
          } else if constexpr (std::is_same_v<E, QuadTo>) {
            // As a cubic: control points p0 + 2/3 (p1 - p0) and p2 + 2/3 (p1 - p2).
            const Point c1{current.x + 2.0 / 3.0 * (el.p1.x - current.x), current.y + 2.0 / 3.0 * (el.p1.y - current.y)};
            const Point c2{el.p2.x + 2.0 / 3.0 * (el.p1.x - el.p2.x), el.p2.y + 2.0 / 3.0 * (el.p1.y - el.p2.y)};
            cubic_extrema(current.x, c1.x, c2.x, el.p2.x, x0, x1);
            cubic_extrema(current.y, c1.y, c2.y, el.p2.y, y0, y1);
            add(el.p2);
            current = el.p2;
            any = true;
          } else if constexpr (std::is_same_v<E, CurveTo>) {
            cubic_extrema(current.x, el.p1.x, el.p2.x, el.p3.x, x0, x1);
            cubic_extrema(current.y, el.p1.y, el.p2.y, el.p3.y, y0, y1);
            add(el.p3);
            current = el.p3;
            any = true;
          }
        },
        e);
  }
  if (!any) return std::nullopt;
  return Rect{x0, y0, x1, y1};
}

Rect transformed(const Rect &r, const Transform2D &t, double widen) {
  const Point corners[4] = {apply(t, {r.x0, r.y0}), apply(t, {r.x1, r.y0}), apply(t, {r.x0, r.y1}),
                            apply(t, {r.x1, r.y1})};
  Rect out{corners[0].x, corners[0].y, corners[0].x, corners[0].y};
  for (const Point &p : corners) {
    out.x0 = std::min(out.x0, p.x), out.x1 = std::max(out.x1, p.x);
    out.y0 = std::min(out.y0, p.y), out.y1 = std::max(out.y1, p.y);
  }
  return Rect{out.x0 - widen, out.y0 - widen, out.x1 + widen, out.y1 + widen};
}

// The box of what a glyph run's outlines cover in its own space; none when no
// glyph has an outline at a finite origin (the painter drops points that are
// not finite, so such a glyph paints nothing).
std::optional<Rect> glyph_outline_box(const GlyphRun &run) {
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  const double size = run.font_size;
  for (const Glyph &g : run.glyphs) {
    if (!std::isfinite(g.x) || !std::isfinite(g.y)) continue;
    const auto outline = glyph_outline(run.font, g.id);
    const auto box = outline ? path_box(*outline) : std::nullopt;
    if (!box) continue;
    const Rect r = transformed(*box, translate(g.x, g.y) * scale(size), 0.0);
    x0 = std::min(x0, r.x0), y0 = std::min(y0, r.y0), x1 = std::max(x1, r.x1), y1 = std::max(y1, r.y1);
  }
  if (!(x0 <= x1) || !(y0 <= y1)) return std::nullopt;
  return Rect{x0, y0, x1, y1};
}

// The larger axis scale of a transform, for widening by a stroke width.
double axis_scale(const Transform2D &t) {
  const double d = std::fabs(t.d);
  return std::isnan(d) ? std::fabs(t.a) : std::max(std::fabs(t.a), d);
}

}  // namespace

Rect draw_command_bounds(const DrawCommand &command) {
  return std::visit(
      [](const auto &c) -> Rect {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Fill>) {
          const auto box = path_box(c.path);
          return box ? transformed(*box, c.transform, 1.0) : Rect{};
        } else if constexpr (std::is_same_v<C, PushLayer>) {
          const auto box = path_box(c.clip);
          return box ? transformed(*box, c.transform, 1.0) : Rect{};
        } else if constexpr (std::is_same_v<C, Stroke>) {
          const auto box = path_box(c.path);
          return box ? transformed(*box, c.transform, std::max(1.0, axis_scale(c.transform)) * c.style.width + 1.0)
                     : Rect{};
        } else if constexpr (std::is_same_v<C, GlyphRun>) {
          // The outlines' own box: the font-size margins of the layer box
          // would reach well past a big label and repaint its neighbours.
          const auto box = glyph_outline_box(c);
          return box ? transformed(*box, c.transform, std::max(1.0, axis_scale(c.transform)) * c.outline_width + 1.0)
                     : Rect{};
        } else if constexpr (std::is_same_v<C, Image>) {
          return transformed(c.destination, c.transform, 1.0);
        } else {
          return Rect{};
        }
      },
      command);
}

namespace {

// Into width x height transparent pixels, rows stride bytes apart.
void render_into(uint8_t *pixels, size_t stride, std::span<const DrawCommand> commands, uint32_t x, uint32_t y,
                 uint16_t width, uint16_t height, double scale, std::optional<std::span<const Rect>> bounds) {
  Surface target(pixels, width, height, stride);
  std::vector<Surface> layers;  // pushed layers, innermost last
  auto top = [&]() -> Surface & { return layers.empty() ? target : layers.back(); };
  const double left = x / scale, right = (x + width) / scale;
  const double upper = y / scale, lower = (y + height) / scale;

  // m is the rendered rectangle's map; what is painted goes through it moved
  // to the corner of the surface on top.
  auto draw_one = [&](const auto &c, const DeviceMap &m) {
    using C = std::decay_t<decltype(c)>;
    const DeviceMap here = on_surface(m, top());
    if constexpr (std::is_same_v<C, Fill>) {
      const QColor colour = to_qt(c.colour);
      if (fill_small_rect(top().rows, c, colour, here)) return;
      QPainter &p = *top().painter;
      p.setTransform(device_transform(here));
      p.fillPath(logical_path(c.path, c.rule, m.own), colour);
    } else if constexpr (std::is_same_v<C, Stroke>) {
      const auto outline = stroke_outline(c.path, c.style);
      if (!outline) return;
      QPainter &p = *top().painter;
      p.setTransform(device_transform(here));
      p.fillPath(in_logical_pixels(*outline, m.own), to_qt(c.colour));
    } else if constexpr (std::is_same_v<C, GlyphRun>) {
      draw_glyph_run(top(), c, m, layers, width, height);
    } else if constexpr (std::is_same_v<C, Image>) {
      if (!c.image || c.image->width == 0 || c.image->height == 0) return;
      const QImage source(c.image->pixels.data(), static_cast<int>(c.image->width), static_cast<int>(c.image->height),
                          static_cast<qsizetype>(c.image->width) * 4, QImage::Format_RGBA8888_Premultiplied);
      const Transform2D global{scale, 0.0, 0.0, scale, -here.x, -here.y};
      QPainter &p = *top().painter;
      p.save();
      p.setTransform(to_qt(global * c.transform));
      p.setRenderHint(QPainter::SmoothPixmapTransform, (c.sampling & kSamplingBilinear) != 0);
      p.setOpacity(std::clamp(std::isnan(c.opacity) ? 0.0f : c.opacity, 0.0f, 1.0f));
      const Rect &d = c.destination;
      p.drawImage(QRectF(QPointF(d.x0, d.y0), QPointF(d.x1, d.y1)), source);
      p.restore();
    }
  };

  int skip = 0;
  for (size_t i = 0; i < commands.size(); ++i) {
    const DrawCommand &command = commands[i];
    const bool is_push = std::holds_alternative<PushLayer>(command);
    const bool is_pop = std::holds_alternative<PopLayer>(command);
    if (skip > 0) {
      skip += is_push ? 1 : (is_pop ? -1 : 0);
      continue;
    }
    if (is_pop) {
      if (layers.empty()) continue;  // an unbalanced pop is ignored
      Surface layer = std::move(layers.back());
      layers.pop_back();
      composite(layer, top());
      continue;
    }
    const Rect b = bounds ? (*bounds)[i] : draw_command_bounds(command);
    if (!(b.x0 <= right && b.x1 >= left && b.y0 <= lower && b.y1 >= upper)) {
      if (is_push) skip = 1;
      continue;
    }
    std::visit(
        [&](const auto &c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, PushLayer>) {
            const DeviceMap m{c.transform, scale, static_cast<double>(x), static_cast<double>(y)};
            std::optional<Surface> layer =
                clipped_layer(device_transform(m).map(logical_path(c.clip, FillRule::NonZero, m.own)),
                              c.opacity < 1.0f ? std::max(0.0f, c.opacity) : 1.0, width, height);
            // Nothing drawn in a layer that covers no pixel can show.
            if (layer) {
              layers.push_back(std::move(*layer));
            } else {
              skip = 1;
            }
          } else if constexpr (!std::is_same_v<C, PopLayer>) {
            draw_one(c, DeviceMap{c.transform, scale, static_cast<double>(x), static_cast<double>(y)});
          }
        },
        command);
  }
  // Layers still open at the end are closed as if popped.
  while (!layers.empty()) {
    Surface layer = std::move(layers.back());
    layers.pop_back();
    composite(layer, top());
  }
  target.painter->end();
}

// Runs task(0) .. task(count - 1) on threads of Qt's global pool and returns
// once all are done. The painter hands the large fills of a thread outside
// that pool to the pool's threads and waits for them, which costs more than
// the fills on a busy machine; on the pool's own threads every fill stays on
// its thread. A pool thread runs the tasks itself, in turn: waiting for tasks
// queued behind it could wait for good.
void on_qt_pool(size_t count, const std::function<void(size_t)> &task) {
  QThreadPool *pool = QThreadPool::globalInstance();
  if (pool == nullptr || pool->contains(QThread::currentThread())) {
    for (size_t i = 0; i < count; ++i) task(i);
    return;
  }
  std::latch done(static_cast<ptrdiff_t>(count));
  // The pool hands a task over inside Qt, whose synchronisation a race
  // detector built into our code cannot see: then every pixel of a kept
  // picture that one pool thread wrote and the next one writes again looks
  // like a race, and checking each takes minutes a frame. This release and
  // acquire carry the same order in our own code, for nothing elsewhere.
  std::atomic<bool> handed{false};
  handed.store(true, std::memory_order_release);
  for (size_t i = 0; i < count; ++i) {
    pool->start([&task, &done, &handed, i] {
      (void)handed.load(std::memory_order_acquire);
      task(i);
      done.count_down();  // the last use of this call's state
    });
  }
  done.wait();
}

void check_areas(std::span<const DrawCommand> commands, std::span<const RenderArea> areas,
                 std::span<const Rect> bounds, const FrameView &frame) {
  if (bounds.size() < commands.size()) internal_error("fewer bounds than draw commands");
  for (const RenderArea &a : areas) {
    if (a.x < frame.x || a.y < frame.y || a.x - frame.x + a.width > frame.width ||
        a.y - frame.y + a.height > frame.height) {
      internal_error("an area outside the frame");
    }
  }
}

// Clears and paints rows top .. top + rows - 1 of the area and nothing else.
void render_area_rows(std::span<const DrawCommand> commands, const RenderArea &a, uint32_t top, uint16_t rows,
                      double scale, std::span<const Rect> bounds, const FrameView &frame) {
  const size_t stride = static_cast<size_t>(frame.width) * 4;
  uint8_t *first =
      frame.pixels + static_cast<size_t>(a.y - frame.y + top) * stride + static_cast<size_t>(a.x - frame.x) * 4;
  for (uint32_t row = 0; row < rows; ++row) std::memset(first + row * stride, 0, static_cast<size_t>(a.width) * 4);
  render_into(first, stride, commands, a.x, a.y + top, a.width, rows, scale, bounds);
}

}  // namespace

Pixmap render_draw_list(std::span<const DrawCommand> commands, uint32_t x, uint32_t y, uint16_t width,
                        uint16_t height, double scale, std::optional<std::span<const Rect>> bounds) {
  if (bounds && bounds->size() < commands.size()) internal_error("fewer bounds than draw commands");
  Pixmap out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4, 0)};
  if (width == 0 || height == 0) return out;
  render_into(out.pixels.data(), static_cast<size_t>(width) * 4, commands, x, y, width, height, scale, bounds);
  return out;
}

Pixmap render_draw_list_in_bands(std::span<const DrawCommand> commands, uint32_t x, uint32_t y, uint16_t width,
                                 uint16_t height, double scale, std::span<const Rect> bounds) {
  Pixmap out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4, 0)};
  const RenderArea whole{x, y, width, height};
  render_areas_in_bands(commands, std::span(&whole, 1), scale, bounds, FrameView{out.pixels.data(), x, y, width, height});
  return out;
}

void render_areas_in_bands(std::span<const DrawCommand> commands, std::span<const RenderArea> areas, double scale,
                           std::span<const Rect> bounds, FrameView frame) {
  check_areas(commands, areas, bounds, frame);
  struct Band {
    const RenderArea *area;
    uint32_t top;  // rows from the area's top
  };
  std::vector<Band> bands;
  for (const RenderArea &a : areas) {
    if (a.width == 0) continue;
    for (uint32_t top = 0; top < a.height; top += kBandRows) bands.push_back({&a, top});
  }
  on_qt_pool(bands.size(), [&](size_t i) {
    const Band &band = bands[i];
    const auto rows = static_cast<uint16_t>(std::min<uint32_t>(kBandRows, band.area->height - band.top));
    render_area_rows(commands, *band.area, band.top, rows, scale, bounds, frame);
  });
}

void render_areas_on_one_thread(std::span<const DrawCommand> commands, std::span<const RenderArea> areas,
                                double scale, std::span<const Rect> bounds, FrameView frame) {
  check_areas(commands, areas, bounds, frame);
  // A frame like the last one has nothing to draw: no trip to the pool.
  if (std::ranges::none_of(areas, [](const RenderArea &a) { return a.width != 0 && a.height != 0; })) return;
  on_qt_pool(1, [&](size_t) {
    for (const RenderArea &a : areas) {
      if (a.width != 0 && a.height != 0) render_area_rows(commands, a, 0, a.height, scale, bounds, frame);
    }
  });
}
