// Bit-exact scalar helpers shared by the fit and the evaluators: quiet-NaN
// constants, fused multiply-add for scalars and registers, and saturating
// float-to-integer conversions (plain casts of NaN or out-of-range values are
// undefined behaviour and differ between targets).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "arch.hpp"

namespace quillfern {

template <class T>
inline T quiet_nan() noexcept {
  if constexpr (std::is_same_v<T, double>) {
    constexpr std::uint64_t bits = 0x7FF8000000000000ull;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  } else {
    static_assert(std::is_same_v<T, float>);
    constexpr std::uint32_t bits = 0x7FC00000u;
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
}

// a*b + c rounded once, for a scalar or a register.
inline double fused(double a, double b, double c) noexcept {
  return std::fma(a, b, c);
}
inline float fused(float a, float b, float c) noexcept {
  return std::fma(a, b, c);
}
template <class T>
inline Batch<T> fused(const Batch<T>& a, const Batch<T>& b, const Batch<T>& c) noexcept {
  return xsimd::fma(a, b, c);
}

// Toward zero to u64; NaN and negatives give 0, values of 2^64 or more the maximum.
template <class T>
inline std::uint64_t trunc_to_u64(T v) noexcept {
  if (!(v > T(0))) return 0;
  if (v >= T(18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Toward zero to i64; NaN gives 0, out-of-range values saturate.
template <class T>
inline std::int64_t trunc_to_i64(T v) noexcept {
  if (v != v) return 0;
  if (v >= T(9223372036854775808.0)) return std::numeric_limits<std::int64_t>::max();
  if (v < T(-9223372036854775808.0)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

template <class T>
inline std::uint64_t bits_of(T v) noexcept {
  if constexpr (sizeof(T) == 8) {
    std::uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
  } else {
    std::uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
  }
}

constexpr std::size_t ipow(std::size_t base, std::size_t exp) noexcept {
  std::size_t r = 1;
  while (exp-- > 0) r *= base;
  return r;
}

}  // namespace quillfern
