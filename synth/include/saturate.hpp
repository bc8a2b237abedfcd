// Float-to-integer conversions that never invoke undefined behaviour: values
// out of range saturate and NaN gives 0. Every trunc, round or cast of a
// floating value to an integer in Quaverly goes through these.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace sat {

template <std::integral I>
constexpr I clamp_to(double v) {
  if (std::isnan(v)) return 0;
  // The limits of 64-bit types are not exact doubles; compare against the
  // nearest doubles that are still in range.
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<I>::max());
  if (v <= lo) return std::numeric_limits<I>::min();
  if (v >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

// Rounds toward zero.
template <std::integral I = int32_t>
constexpr I trunc(double v) { return clamp_to<I>(std::trunc(v)); }

// Rounds half away from zero.
template <std::integral I = int32_t>
constexpr I round(double v) { return clamp_to<I>(std::round(v)); }

// Rounds toward negative infinity.
template <std::integral I = int32_t>
constexpr I floor(double v) { return clamp_to<I>(std::floor(v)); }

template <std::integral I = int32_t>
constexpr I ceil(double v) { return clamp_to<I>(std::ceil(v)); }

// Addition that stops at the type's limits instead of overflowing.
template <std::integral I>
constexpr I add(I a, I b) {
  I r{};
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<I>::max() : std::numeric_limits<I>::min();
}

// Modulo with a result in [0, m) for m > 0.
template <std::integral I>
constexpr I mod(I a, I m) {
  I r = a % m;
  return r < 0 ? r + m : r;
}

}  // namespace sat
