#include "shell/app_tray_icon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

uint32_t fnv1a(const std::vector<uint8_t> &bytes) {
  uint32_t h = 2166136261u;
  for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

uint8_t alpha_at(const std::vector<uint8_t> &image, uint32_t column, uint32_t row) {
  return image[(row * kTrayIconSize + column) * 4 + 3];
}

TEST(TrayIconImage, PixelTableAndChecksum) {
  const std::vector<uint8_t> dark = tray_icon_image(false);
  const std::vector<uint8_t> light = tray_icon_image(true);
  ASSERT_EQ(dark.size(), 36u * 36u * 4u);
  ASSERT_EQ(light.size(), dark.size());
  for (size_t i = 0; i < dark.size(); i += 4) {
    EXPECT_EQ(dark[i], 242);
    EXPECT_EQ(dark[i + 1], 242);
    EXPECT_EQ(dark[i + 2], 242);
    EXPECT_EQ(light[i], 26);
    EXPECT_EQ(light[i + 1], 26);
    EXPECT_EQ(light[i + 2], 26);
    EXPECT_EQ(light[i + 3], dark[i + 3]);  // the same glyph in both colours
  }
  const struct {
    uint32_t column, row;
    uint8_t alpha;
  } pixels[] = {
      {0, 0, 0},     // corner
      {35, 35, 0},   // corner
      {4, 30, 255},  // a white key below the black keys
      {7, 10, 0},    // the gap between a black key and a white key
      {10, 10, 255}, // inside black key 1
      {1, 1, 0},     // outside the first key's rounded corner
      {17, 35, 0},   // below the keys: the glyph ends at row 34
  };
  for (const auto &p : pixels) {
    EXPECT_EQ(alpha_at(dark, p.column, p.row), p.alpha) << p.column << "," << p.row;
  }
  // Edge pixels are partly covered: 8 of 16 samples give 128.
  int partial = 0;
  for (size_t i = 3; i < dark.size(); i += 4) partial += dark[i] != 0 && dark[i] != 255;
  EXPECT_GT(partial, 0);
  // FNV-1a of every byte, from a separate implementation of the glyph's
  // shapes and sampling.
  EXPECT_EQ(fnv1a(dark), 2645029093u);
}

}  // namespace
