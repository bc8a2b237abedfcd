#include "display/render_rect.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

// Pixels are read as words with alpha in the top byte.
static_assert(std::endian::native == std::endian::little);

namespace {

// The rectangle's corners in the order the path visits them.
std::optional<std::array<Point, 4>> rectangle_corners(const Path &path) {
  if (path.size() != 5 || !std::holds_alternative<MoveTo>(path[0]) || !std::holds_alternative<ClosePath>(path[4])) {
    return std::nullopt;
  }
  std::array<Point, 4> p{std::get<MoveTo>(path[0]).p};
  for (size_t i = 1; i < 4; ++i) {
    if (!std::holds_alternative<LineTo>(path[i])) return std::nullopt;
    p[i] = std::get<LineTo>(path[i]).p;
  }
  const bool across_first = p[0].y == p[1].y && p[1].x == p[2].x && p[2].y == p[3].y && p[3].x == p[0].x;
  const bool down_first = p[0].x == p[1].x && p[1].y == p[2].y && p[2].x == p[3].x && p[3].y == p[0].y;
  if (!across_first && !down_first) return std::nullopt;
  return p;
}

// A rectangle in device pixels, shifted by whole pixels to a sprite's origin;
// each number as its bits. The painter's coverage moves with whole-pixel
// shifts, so it is a function of these alone.
struct SpriteKey {
  std::array<uint64_t, 8> corners{};
  uint8_t rule = 0;

  bool operator==(const SpriteKey &) const = default;
};

struct SpriteKeyHash {
  size_t operator()(const SpriteKey &k) const {
    uint64_t h = k.rule;
    for (uint64_t v : k.corners) h = (h ^ v) * 0x100000001B3u + (h >> 29);
    return static_cast<size_t>(h);
  }
};

// The painter's coverage of the rectangle, one byte a pixel, with the
// columns each row covers at all.
struct Sprite {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> coverage;
  std::vector<std::pair<int, int>> spans;  // per row: first, last + 1
  std::vector<std::pair<int, int>> whole;  // per row: the run of full coverage inside its span
};

// Entries per thread: a scale-2 face needs 256 sprites of under 500 bytes.
constexpr size_t kSprites = 1024;
// A missed colour that finds this many entries empties its cache first.
constexpr size_t kColours = 256;

// Filled in opaque white, each pixel's channels are its coverage.
Sprite make_sprite(const std::array<Point, 4> &corners, FillRule rule, int width, int height) {
  QImage image(width, height, QImage::Format_RGBA8888_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainterPath path;
    path.setFillRule(rule == FillRule::EvenOdd ? Qt::OddEvenFill : Qt::WindingFill);
    path.moveTo(corners[0].x, corners[0].y);
    for (size_t i = 1; i < 4; ++i) path.lineTo(corners[i].x, corners[i].y);
    path.closeSubpath();
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.fillPath(path, Qt::white);
  }
  Sprite s{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height), {}, {}};
  for (int y = 0; y < height; ++y) {
    const uchar *row = image.constScanLine(y);
    int first = width, last = 0;
    for (int x = 0; x < width; ++x) {
      s.coverage[static_cast<size_t>(y) * width + x] = row[x * 4 + 3];
      if (row[x * 4 + 3] != 0) first = std::min(first, x), last = x + 1;
    }
    s.spans.emplace_back(first, last);
    int whole_first = first;
    while (whole_first < last && row[whole_first * 4 + 3] != 255) ++whole_first;
    int whole_last = whole_first;
    while (whole_last < last && row[whole_last * 4 + 3] == 255) ++whole_last;
    s.whole.emplace_back(whole_first, whole_last);
  }
  return s;
}

// Per thread, as every cache of the rasteriser: no locks on the way. A full
// cache takes nothing more and leaves new phases to the painter: a scale
// whose grid has more phases than it holds would otherwise remake sprites,
// which cost many fills each, at every frame.
const Sprite *sprite(const std::array<Point, 4> &corners, FillRule rule, int width, int height) {
  thread_local std::unordered_map<SpriteKey, Sprite, SpriteKeyHash> cache;
  SpriteKey key;
  for (size_t i = 0; i < 4; ++i) {
    key.corners[2 * i] = std::bit_cast<uint64_t>(corners[i].x);
    key.corners[2 * i + 1] = std::bit_cast<uint64_t>(corners[i].y);
  }
  key.rule = static_cast<uint8_t>(rule);
  if (const auto found = cache.find(key); found != cache.end()) return &found->second;
  if (cache.size() >= kSprites) return nullptr;
  return &cache.emplace(key, make_sprite(corners, rule, width, height)).first->second;
}

// The colour's premultiplied pixel as the painter makes it: one pixel filled whole.
uint32_t premultiplied(const QColor &colour) {
  thread_local std::unordered_map<uint64_t, uint32_t> cache;
  const uint64_t key = colour.rgba64();
  if (const auto found = cache.find(key); found != cache.end()) return found->second;
  if (cache.size() >= kColours) cache.clear();
  QImage image(1, 1, QImage::Format_RGBA8888_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.fillRect(QRectF(0, 0, 1, 1), colour);
  }
  uint32_t pixel = 0;
  std::memcpy(&pixel, image.constBits(), 4);
  return cache.emplace(key, pixel).first->second;
}

}  // namespace

bool fill_small_rect(PixelRows target, const Fill &fill, const QColor &colour, const DeviceMap &device) {
  if (device.own.b != 0.0 || device.own.c != 0.0) return false;
  const auto logical = rectangle_corners(fill.path);
  if (!logical) return false;
  std::array<Point, 4> corners{};
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (size_t i = 0; i < 4; ++i) {
    corners[i] = to_device(device, (*logical)[i]);
    if (!std::isfinite(corners[i].x) || !std::isfinite(corners[i].y)) return false;
    x0 = std::min(x0, corners[i].x), x1 = std::max(x1, corners[i].x);
    y0 = std::min(y0, corners[i].y), y1 = std::max(y1, corners[i].y);
  }
  if (x1 - x0 > kSmallRectPixels || y1 - y0 > kSmallRectPixels) return false;
  // A pixel of margin on every side; the shift is exact, being whole pixels.
  const double left = std::floor(x0) - 1.0, top = std::floor(y0) - 1.0;
  if (left < -1e9 || top < -1e9 || left > 1e9 || top > 1e9) return false;
  for (Point &p : corners) p = {p.x - left, p.y - top};
  const int width = static_cast<int>(std::ceil(x1 - left)) + 1, height = static_cast<int>(std::ceil(y1 - top)) + 1;
  const Sprite *cached = sprite(corners, fill.rule, width, height);
  if (cached == nullptr) return false;
  const Sprite &s = *cached;
  const uint32_t paint = premultiplied(colour);
  const bool opaque = paint >> 24 == 255;
  const auto ox = static_cast<int64_t>(left), oy = static_cast<int64_t>(top);
  for (int sy = 0; sy < s.height; ++sy) {
    const int64_t y = oy + sy;
    if (y < 0 || y >= target.height) continue;
    const int64_t x0 = std::max<int64_t>(ox + s.spans[static_cast<size_t>(sy)].first, 0);
    const int64_t x1 = std::min<int64_t>(ox + s.spans[static_cast<size_t>(sy)].second, target.width);
    uint8_t *row = target.pixels + static_cast<size_t>(y) * target.stride;
    const uint8_t *coverage = s.coverage.data() + static_cast<size_t>(sy) * s.width;
    // An opaque colour over full coverage replaces the pixels.
    int64_t whole0 = x1, whole1 = x1;
    if (opaque) {
      whole0 = std::clamp<int64_t>(ox + s.whole[static_cast<size_t>(sy)].first, x0, x1);
      whole1 = std::clamp<int64_t>(ox + s.whole[static_cast<size_t>(sy)].second, whole0, x1);
    }
    for (int64_t x = whole0; x < whole1; ++x) std::memcpy(row + x * 4, &paint, 4);
    for (int64_t x = x0; x < x1; ++x) {
      if (x == whole0) x = whole1;
      if (x >= x1) break;
      uint32_t pixel = 0;
      std::memcpy(&pixel, row + x * 4, 4);
      pixel = blend_solid(pixel, paint, coverage[x - ox]);
      std::memcpy(row + x * 4, &pixel, 4);
    }
  }
  return true;
}
