// Loading the media library and taking its table.
#include "codecs/codec_library.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MediaLibrary, AMissingOrForeignLibraryIsAnErrorThatSaysWhich) {
  const auto missing = open_media_library("/nonexistent/libquaverly_media.so");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("/nonexistent/libquaverly_media.so cannot be loaded: "), std::string::npos)
      << missing.error();
  // The C maths library does load, so this gets past the first error and fails at the entry point
  // instead.
  const auto foreign = open_media_library("libm.so.6");
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error(), "the media library libm.so.6 has no entry point");
  const auto ours = open_media_library(kMediaLibraryFile);
  ASSERT_TRUE(ours.has_value()) << ours.error();
  // A file that does not exist is enough: its error shows that the call went through the table
  // into the decoder.
  EXPECT_EQ((*ours)->decode_piano_file("/nonexistent", 60).error(), "cannot open");
}

}  // namespace
