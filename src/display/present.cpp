// Damage tracking is ours: per-command fingerprints against the last frame,
// 32-pixel tiles, and rectangles merged down the rows. The pixels reach the
// screen through Qt's backing store, which keeps its own copy of the frame so
// that an expose can be answered without rendering.
#include "display/present.h"

#include <QBackingStore>
#include <QImage>
#include <QPainter>
#include <QRegion>
#include <QThread>
#include <QWindow>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <unordered_map>

#include "display/render.h"
#include "saturate.hpp"

namespace {

// SipHash-1-3 with both keys zero. Values are fed as their little-endian
// bytes, but a whole value at a time: the bytes that fill the pending word
// complete it and the rest start the next one, so a one-byte tag does not
// drive every later value through a byte loop.
class SipHasher {
 public:
  void u8(uint8_t v) { add(v, 1); }
  void u32(uint32_t v) { add(v, 4); }
  void u64(uint64_t v) { add(v, 8); }
  void f32(float v) { u32(std::bit_cast<uint32_t>(v)); }
  void f64(double v) { u64(std::bit_cast<uint64_t>(v)); }

  uint64_t finish() {
    compress((length_ << 56) | tail_);
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }
  // v holds `bytes` bytes (1 to 8) in its low bits.
  void add(uint64_t v, int bytes) {
    tail_ |= v << (8 * tail_bytes_);  // the bytes beyond the word are shifted out here
    length_ += static_cast<uint64_t>(bytes);
    const int total = tail_bytes_ + bytes;
    if (total < 8) {
      tail_bytes_ = total;
      return;
    }
    compress(tail_);
    tail_bytes_ = total - 8;
    tail_ = tail_bytes_ == 0 ? 0 : v >> (8 * (bytes - tail_bytes_));
  }
  void compress(uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  uint64_t v0_ = 0x736f6d6570736575;
  uint64_t v1_ = 0x646f72616e646f6d;
  uint64_t v2_ = 0x6c7967656e657261;
  uint64_t v3_ = 0x7465646279746573;
  uint64_t tail_ = 0;
  int tail_bytes_ = 0;
  uint64_t length_ = 0;
};

void feed(SipHasher &h, const Point &p) {
  h.f64(p.x);
  h.f64(p.y);
}

void feed(SipHasher &h, const Transform2D &t) {
  for (double v : {t.a, t.b, t.c, t.d, t.e, t.f}) h.f64(v);
}

void feed(SipHasher &h, const Rgba &c) {
  for (float v : {c.r, c.g, c.b, c.a}) h.f32(v);
}

// Each element's kind tells how many points follow, so a path needs no length.
void feed(SipHasher &h, const Path &path) {
  for (const PathElement &e : path) {
    h.u8(static_cast<uint8_t>(e.index()));
    std::visit(
        [&](const auto &el) {
          using E = std::decay_t<decltype(el)>;
          if constexpr (std::is_same_v<E, MoveTo> || std::is_same_v<E, LineTo>) {
            feed(h, el.p);
          } else if constexpr (std::is_same_v<E, QuadTo>) {
            feed(h, el.p1);
            feed(h, el.p2);
          } else if constexpr (std::is_same_v<E, CurveTo>) {
            feed(h, el.p1);
            feed(h, el.p2);
            feed(h, el.p3);
          }
        },
        e);
  }
}

// Every field that changes what the command paints, the variable-length parts
// (dashes counted, paths and glyphs last) placed so that no two commands feed
// the same bytes.
uint64_t command_hash(const DrawCommand &command) {
  SipHasher h;
  std::visit(
      [&](const auto &c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Fill>) {
          h.u8(1);
          h.u8(static_cast<uint8_t>(c.rule));
          feed(h, c.transform);
          feed(h, c.colour);
          feed(h, c.path);
        } else if constexpr (std::is_same_v<C, Stroke>) {
          h.u8(2);
          h.f64(c.style.width);
          h.f64(c.style.miter_limit);
          h.u8(static_cast<uint8_t>(c.style.join));
          h.u8(static_cast<uint8_t>(c.style.start_cap));
          h.u8(static_cast<uint8_t>(c.style.end_cap));
          h.f64(c.style.dash_offset);
          h.u64(c.style.dashes.size());
          for (double d : c.style.dashes) h.f64(d);
          feed(h, c.transform);
          feed(h, c.colour);
          feed(h, c.path);
        } else if constexpr (std::is_same_v<C, PushLayer>) {
          h.u8(3);
          feed(h, c.transform);
          h.f32(c.opacity);
          feed(h, c.clip);
        } else if constexpr (std::is_same_v<C, PopLayer>) {
          h.u8(4);
        } else if constexpr (std::is_same_v<C, GlyphRun>) {
          h.u8(5);
          h.f64(c.outline_width);
          h.u64(c.font.blob_id);
          h.u32(c.font.face_index);
          h.f32(c.font_size);
          feed(h, c.transform);
          feed(h, c.colour);
          for (const Glyph &g : c.glyphs) {
            h.u32(g.id);
            h.f32(g.x);
            h.f32(g.y);
          }
        } else if constexpr (std::is_same_v<C, Image>) {
          h.u8(7);
          h.u64(c.image ? c.image->id : 0);
          h.f32(c.opacity);
          h.u32(c.sampling);
          for (double v : {c.destination.x0, c.destination.y0, c.destination.x1, c.destination.y1}) h.f64(v);
          feed(h, c.transform);
        }
      },
      command);
  return h.finish();
}

struct FrameCache {
  std::vector<CommandStamp> stamps;
  // The list this frame was rendered from, kept only when the frame reached
  // the window's surface: the same list again leaves the window as it is.
  DrawList commands;
  std::vector<uint8_t> frame;  // width x height premultiplied RGBA
  uint32_t width = 0;
  uint32_t height = 0;
  double scale = 0.0;
  // Set when the present that made this frame reached this window's surface.
  std::optional<WindowHandle> surface_window;
};

struct SurfaceEntry {
  std::unique_ptr<WindowSurface> surface;
  uint32_t width = 0;
  uint32_t height = 0;
};

// One per thread: a present from another thread never meets the owner's.
struct ThreadCaches {
  std::unordered_map<WindowHandle, FrameCache> frames;
  std::unordered_map<WindowHandle, SurfaceEntry> surfaces;
};

ThreadCaches &caches() {
  thread_local ThreadCaches c;
  return c;
}

bool incremental(const std::optional<FrameCache> &old, uint32_t width, uint32_t height, double scale,
                 WindowHandle handle, bool usable_surface) {
  if (!old || !usable_surface) return false;
  if (old->width != width || old->height != height || !(old->scale == scale)) return false;
  return old->surface_window == handle;
}

// Marks the tiles that a box touches at the scale; a box of zero area marks
// nothing.
void mark_tiles(std::vector<uint8_t> &flags, uint32_t columns, uint32_t rows, const Rect &b, double scale) {
  if ((b.x1 - b.x0) * (b.y1 - b.y0) == 0.0) return;
  const uint32_t c0 = sat::floor<uint32_t>(b.x0 * scale) / kTileSize;
  const uint32_t r0 = sat::floor<uint32_t>(b.y0 * scale) / kTileSize;
  const uint32_t c1 = std::min(sat::ceil<uint32_t>(b.x1 * scale) / kTileSize, columns - 1);
  const uint32_t r1 = std::min(sat::ceil<uint32_t>(b.y1 * scale) / kTileSize, rows - 1);
  for (uint32_t r = r0; r <= r1 && c0 <= c1; ++r) {
    std::fill_n(flags.begin() + static_cast<ptrdiff_t>(r) * columns + c0, c1 - c0 + 1, uint8_t{1});
  }
}

// Row by row, each run of marked tiles one rectangle, grown downwards while
// the row below has a run of the same columns.
std::vector<DirtyRect> dirty_rects(const std::vector<uint8_t> &flags, uint32_t columns, uint32_t width,
                                   uint32_t height) {
  std::vector<DirtyRect> rects;
  const std::vector<int32_t> marked = dirty_tile_indices(flags);
  const auto cols = static_cast<int32_t>(columns), w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
  constexpr auto tile = static_cast<int32_t>(kTileSize);
  for (size_t i = 0; i < marked.size();) {
    const int32_t row = marked[i] / cols, a = marked[i] % cols;
    size_t j = i + 1;
    while (j < marked.size() && marked[j] == marked[j - 1] + 1 && marked[j] / cols == row) ++j;
    const int32_t b = a + static_cast<int32_t>(j - i);
    i = j;
    const int32_t x = tile * a, run_width = std::min(tile * b, w) - x;
    const int32_t top = tile * row, bottom = std::min(top + tile, h);
    const auto above = std::find_if(rects.begin(), rects.end(), [&](const DirtyRect &r) {
      return r.x == x && r.width == run_width && r.y + r.height == top;
    });
    if (above != rects.end()) {
      above->height = bottom - above->y;
    } else {
      rects.push_back({x, top, run_width, bottom - top});
    }
  }
  return rects;
}

// Of a list that is not empty.
DirtyRect union_of(std::span<const DirtyRect> rects) {
  int32_t left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
  for (const DirtyRect &r : rects) {
    left = std::min(left, r.x), top = std::min(top, r.y);
    right = std::max(right, r.x + r.width), bottom = std::max(bottom, r.y + r.height);
  }
  return {left, top, right - left, bottom - top};
}

// Sends and shows the present's rectangles; false when the window has no
// surface and none could be made.
bool show(const PresentTarget &window, const std::vector<uint8_t> &frame, std::vector<DirtyRect> rects) {
  auto &surfaces = caches().surfaces;
  auto found = surfaces.find(window.handle);
  bool made = false;
  if (found == surfaces.end() || found->second.width != window.width || found->second.height != window.height) {
    if (found != surfaces.end()) surfaces.erase(found);
    std::unique_ptr<WindowSurface> surface;
    if (window.make_surface) surface = window.make_surface(window.width, window.height);
    if (!surface) return false;
    found = surfaces.emplace(window.handle, SurfaceEntry{std::move(surface), window.width, window.height}).first;
    made = true;
  }
  if (made) rects = {{0, 0, static_cast<int32_t>(window.width), static_cast<int32_t>(window.height)}};
  if (rects.empty()) return true;
  WindowSurface &surface = *found->second.surface;
  surface.send(frame.data(), window.width, window.height, rects);
  surface.flush(union_of(rects));
  return true;
}

}  // namespace

CommandStamp command_stamp(const DrawCommand &command) {
  const uint8_t kind = std::holds_alternative<PushLayer>(command)  ? 1
                       : std::holds_alternative<PopLayer>(command) ? 2
                                                                   : 0;
  return CommandStamp{draw_command_bounds(command), command_hash(command), kind};
}

std::optional<std::vector<DirtyRect>> changed_tiles(std::span<const CommandStamp> old,
                                                    std::span<const CommandStamp> now, uint32_t width,
                                                    uint32_t height, double scale) {
  if (old.size() != now.size() || width == 0 || height == 0) return std::nullopt;
  for (size_t i = 0; i < now.size(); ++i) {
    if (old[i].kind != now[i].kind) return std::nullopt;
  }
  const uint32_t columns = (width + kTileSize - 1) / kTileSize, rows = (height + kTileSize - 1) / kTileSize;
  std::vector<uint8_t> flags(static_cast<size_t>(columns) * rows, 0);
  for (size_t i = 0; i < now.size(); ++i) {
    if (old[i].hash == now[i].hash) continue;
    mark_tiles(flags, columns, rows, old[i].bounds, scale);
    mark_tiles(flags, columns, rows, now[i].bounds, scale);
  }
  return dirty_rects(flags, columns, width, height);
}

std::vector<int32_t> dirty_tile_indices(std::span<const uint8_t> flags) {
  std::vector<int32_t> out;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (flags[i] == 1) out.push_back(static_cast<int32_t>(i));
  }
  return out;
}

void present_window_frame(const PresentTarget &window, std::span<const DrawCommand> commands, double ui_scale) {
  constexpr uint32_t kLargest = 65535;
  const uint32_t width = window.width, height = window.height;
  if (width == 0 || height == 0 || width > kLargest || height > kLargest) return;
  const double scale = window.scale_factor * ui_scale;
  ThreadCaches &c = caches();
  const bool owner = std::this_thread::get_id() == window.owner;
  const bool usable_surface = !window.decorated && owner && c.surfaces.contains(window.handle);
  // An unchanged face is presented many times a second: comparing the lists
  // costs a fraction of fingerprinting them, and an equal list paints alike.
  if (const auto kept = c.frames.find(window.handle); usable_surface && kept != c.frames.end()) {
    const FrameCache &f = kept->second;
    if (f.surface_window == window.handle && f.width == width && f.height == height && f.scale == scale &&
        std::ranges::equal(f.commands, commands)) {
      return;
    }
  }

  std::vector<CommandStamp> stamps;
  stamps.reserve(commands.size());
  for (const DrawCommand &command : commands) stamps.push_back(command_stamp(command));

  std::optional<FrameCache> old;
  if (auto node = c.frames.extract(window.handle)) old = std::move(node.mapped());

  std::vector<uint8_t> frame;
  std::vector<DirtyRect> rects;
  std::optional<std::vector<DirtyRect>> changed;
  if (incremental(old, width, height, scale, window.handle, usable_surface)) {
    changed = changed_tiles(old->stamps, stamps, width, height, scale);
  }
  if (changed) {
    rects = std::move(*changed);
    frame = std::move(old->frame);
  } else {
    frame.assign(static_cast<size_t>(width) * height * 4, 0);
    rects.push_back({0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)});
  }

  std::vector<Rect> bounds;
  bounds.reserve(stamps.size());
  for (const CommandStamp &s : stamps) bounds.push_back(s.bounds);
  // Straight into the kept frame, all rectangles' bands at once.
  std::vector<RenderArea> areas;
  areas.reserve(rects.size());
  for (const DirtyRect &r : rects) {
    areas.push_back({static_cast<uint32_t>(r.x), static_cast<uint32_t>(r.y), static_cast<uint16_t>(r.width),
                     static_cast<uint16_t>(r.height)});
  }
  render_areas_in_bands(commands, areas, scale, bounds, FrameView{frame.data(), 0, 0, width, height});

  const bool reached = owner && show(window, frame, std::move(rects));
  std::optional<WindowHandle> surface_window;
  DrawList kept;
  if (reached && !window.decorated) {
    surface_window = window.handle;
    kept.assign(commands.begin(), commands.end());
  }
  c.frames.insert_or_assign(window.handle, FrameCache{std::move(stamps), std::move(kept), std::move(frame), width,
                                                      height, scale, surface_window});
}

void release_window_surface(WindowHandle handle, std::thread::id owner) {
  if (std::this_thread::get_id() != owner) return;
  caches().surfaces.erase(handle);
  caches().frames.erase(handle);
}

void reflush_window_surface(WindowHandle handle, std::thread::id owner) {
  if (std::this_thread::get_id() != owner) return;
  const auto found = caches().surfaces.find(handle);
  if (found == caches().surfaces.end()) return;
  const SurfaceEntry &entry = found->second;
  entry.surface->flush({0, 0, static_cast<int32_t>(entry.width), static_cast<int32_t>(entry.height)});
}

void release_window_surfaces() {
  caches().surfaces.clear();
  caches().frames.clear();
}

// ---------------------------------------------------------------------------
// Qt windows

namespace {

// Qt keeps the backing store's buffer in device-independent pixels scaled by
// the window's device pixel ratio; the frame is in physical pixels.
class BackingStoreSurface final : public WindowSurface {
 public:
  explicit BackingStoreSurface(QWindow &window) : window_(window), store_(&window) { store_.resize(window.size()); }

  void send(const uint8_t *frame, uint32_t width, uint32_t height, std::span<const DirtyRect> rects) override {
    QRegion region;
    for (const DirtyRect &r : rects) region += logical(r);
    // For a window with alpha this clears the region, so all of it is painted.
    store_.beginPaint(region);
    QPaintDevice *device = store_.paintDevice();
    // Raster backing stores paint into an image.
    if (device != nullptr && device->devType() == QInternal::Image) {
      auto *image = static_cast<QImage *>(device);
      // A view of the same pixels at a ratio of 1, so that the copy is in physical pixels.
      QImage target(image->bits(), image->width(), image->height(), image->bytesPerLine(), image->format());
      const QImage source(frame, static_cast<int>(width), static_cast<int>(height), static_cast<qsizetype>(width) * 4,
                          QImage::Format_RGBA8888_Premultiplied);
      QPainter painter(&target);
      painter.setCompositionMode(QPainter::CompositionMode_Source);
      for (const QRect &area : region) {
        const QRect copy = physical(area) & source.rect();
        painter.drawImage(copy.topLeft(), source, copy);
      }
    }
    store_.endPaint();
  }

  void flush(const DirtyRect &area) override { store_.flush(QRegion(logical(area))); }

 private:
  // The smallest device-independent rectangle that holds the physical one.
  QRect logical(const DirtyRect &r) const {
    const double f = window_.devicePixelRatio();
    const int32_t x0 = sat::floor(r.x / f), y0 = sat::floor(r.y / f);
    const int32_t x1 = sat::ceil((r.x + r.width) / f), y1 = sat::ceil((r.y + r.height) / f);
    return QRect(QPoint(x0, y0), QPoint(x1 - 1, y1 - 1));
  }

  // Physical pixels that hold whatever Qt makes of a device-independent
  // rectangle at a fractional ratio: it rounds the corners, or a corner and
  // the size, so one pixel more on every side holds it either way.
  QRect physical(const QRect &r) const {
    const double f = window_.devicePixelRatio();
    const int32_t margin = f == std::floor(f) ? 0 : 1;
    const int32_t x0 = sat::floor(r.left() * f) - margin, y0 = sat::floor(r.top() * f) - margin;
    const int32_t x1 = sat::ceil((r.right() + 1) * f) + margin, y1 = sat::ceil((r.bottom() + 1) * f) + margin;
    return QRect(QPoint(x0, y0), QPoint(x1 - 1, y1 - 1));
  }

  QWindow &window_;
  QBackingStore store_;
};

WindowHandle handle_of(const QWindow &window) { return reinterpret_cast<WindowHandle>(&window); }

// Qt names a window's thread by its QThread; off that thread the owner is an
// id that no running thread has.
std::thread::id owner_of(const QWindow &window) {
  return window.thread() == QThread::currentThread() ? std::this_thread::get_id() : std::thread::id();
}

PresentTarget present_target(QWindow &window) {
  const double f = window.devicePixelRatio();
  const QSize size = window.size() * f;  // as Qt sizes the backing store's buffer
  return PresentTarget{
      handle_of(window),
      owner_of(window),
      f,
      !window.flags().testFlag(Qt::FramelessWindowHint),
      static_cast<uint32_t>(std::max(0, size.width())),
      static_cast<uint32_t>(std::max(0, size.height())),
      [&window](uint32_t, uint32_t) -> std::unique_ptr<WindowSurface> {
        // The backing store needs the native window.
        if (window.handle() == nullptr) window.create();
        if (window.handle() == nullptr) return nullptr;
        return std::make_unique<BackingStoreSurface>(window);
      },
  };
}

}  // namespace

void present_window_frame(QWindow &window, std::span<const DrawCommand> commands, double ui_scale) {
  present_window_frame(present_target(window), commands, ui_scale);
}

void release_window_surface(QWindow &window) { release_window_surface(handle_of(window), owner_of(window)); }

void reflush_window_surface(QWindow &window) { reflush_window_surface(handle_of(window), owner_of(window)); }
