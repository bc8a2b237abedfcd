// Who this build is: the names and numbers that reports, the About window,
// the update check and the video's end card show or compare.
#pragma once

#include <cstdint>
#include <string_view>

inline constexpr std::string_view kProductName = "Quaverly";
// The version people read; the project's version in CMake.
inline constexpr std::string_view kDisplayVersion = QUAVERLY_DISPLAY_VERSION;
// The number the update feed's builds are compared with.
inline constexpr uint64_t kBuildNumber = QUAVERLY_BUILD_NUMBER;
// The maker's web page and support mail address (build settings).
inline constexpr std::string_view kMakerWebAddress = QUAVERLY_MAKER_WEB_ADDRESS;
inline constexpr std::string_view kSupportAddress = QUAVERLY_SUPPORT_ADDRESS;
