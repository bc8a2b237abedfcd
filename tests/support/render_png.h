// Pictures of draw lists, for people to look at and for golden references.
// Set QUAVERLY_PICTURES to a folder to have tests write what they draw there.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "display/render.h"

namespace render_test {

inline QImage to_image(const Pixmap &p) {
  QImage image(p.pixels.data(), p.width, p.height, p.width * 4, QImage::Format_RGBA8888_Premultiplied);
  return image.copy();
}

inline bool write_png(const Pixmap &p, const std::filesystem::path &file) { return to_image(p).save(file.c_str(), "PNG"); }

inline std::optional<Pixmap> read_png(const std::filesystem::path &file) {
  QImage image;
  if (!image.load(file.c_str(), "PNG")) return std::nullopt;
  image = image.convertToFormat(QImage::Format_RGBA8888_Premultiplied);
  Pixmap p{static_cast<uint16_t>(image.width()), static_cast<uint16_t>(image.height()), {}};
  p.pixels.resize(static_cast<size_t>(p.width) * p.height * 4);
  for (int row = 0; row < image.height(); ++row) {
    std::memcpy(p.pixels.data() + static_cast<size_t>(row) * p.width * 4, image.constScanLine(row), p.width * 4u);
  }
  return p;
}

// Renders the whole list at scale into a picture of logical size w x h.
inline Pixmap render_whole(const DrawList &list, double w, double h, double scale) {
  return render_draw_list(list, 0, 0, static_cast<uint16_t>(std::ceil(w * scale)),
                          static_cast<uint16_t>(std::ceil(h * scale)), scale);
}

inline void show(const Pixmap &p, const std::string &name) {
  if (const char *dir = std::getenv("QUAVERLY_PICTURES")) write_png(p, std::filesystem::path(dir) / (name + ".png"));
}

// The largest difference of any byte between two pixmaps of one size; 256
// when the sizes differ.
inline int largest_difference(const Pixmap &a, const Pixmap &b) {
  if (a.width != b.width || a.height != b.height) return 256;
  int worst = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) worst = std::max(worst, std::abs(a.pixels[i] - b.pixels[i]));
  return worst;
}

// Golden pictures guard against the drawing changing unnoticed. Run with
// QUAVERLY_UPDATE_GOLDEN=1 to write them anew after an intended change.
inline void expect_golden(const Pixmap &p, const std::string &name) {
  const auto file = std::filesystem::path(QUAVERLY_GOLDEN_DIR) / (name + ".png");
  show(p, name);
  if (std::getenv("QUAVERLY_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(write_png(p, file));
  }
  const auto golden = read_png(file);
  ASSERT_TRUE(golden.has_value()) << file;
  EXPECT_LE(largest_difference(p, *golden), 8) << name;
}

}  // namespace render_test
