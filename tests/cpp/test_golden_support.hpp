// Shared pieces of the golden-bit tests: the tables (tests/golden/golden_bits.inc, written
// by tests/golden/gen_golden.py from exact rational arithmetic), the callback the tables
// were computed for, and bit comparisons that print hex.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "../golden/golden_bits.inc"
#include "numeric.hpp"

namespace golden {

template <class T>
using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;

// The value of type T with the given bit pattern.
template <class T>
T value(Bits<T> bits) {
  T v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

template <class T, std::size_t N>
void load(const Bits<T> (&bits)[N], T* out) {
  for (std::size_t i = 0; i < N; ++i) out[i] = value<T>(bits[i]);
}

inline std::string hex(std::uint64_t bits, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(bits));
  return text;
}

// actual has exactly the bits `expected`; a failure shows both in hex.
template <class T>
::testing::AssertionResult same_bits(T actual, Bits<T> expected) {
  const auto got = static_cast<Bits<T>>(quillfern::bits_of(actual));
  if (got == expected) return ::testing::AssertionSuccess();
  const int digits = 2 * static_cast<int>(sizeof(T));
  return ::testing::AssertionFailure()
         << "got " << hex(got, digits) << " (" << actual << "), expected " << hex(expected, digits)
         << " (" << value<T>(expected) << ")";
}

// The n values at actual have the bits of expected[0 .. n-1]; a failure counts the
// mismatches and shows the first few.
template <class T>
::testing::AssertionResult all_bits(const T* actual, const Bits<T>* expected, std::size_t n) {
  std::size_t wrong = 0;
  std::string first;
  for (std::size_t i = 0; i < n; ++i) {
    const auto one = same_bits(actual[i], expected[i]);
    if (one) continue;
    if (++wrong <= 4) first += "\n  [" + std::to_string(i) + "] " + one.message();
  }
  if (wrong == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << wrong << " of " << n << " values differ:" << first;
}

// The callback of the tables, with every rounding the generator mirrors:
// s = 9 - x0 - x1 * 0.75 - x2 * 0.5 (as far as there are inputs), output o = (o + 1) / s.
template <class T, std::size_t In, std::size_t Out>
void function(const T* x, T* y) {
  T s = T(9) - x[0];
  if constexpr (In >= 2) s = s - x[1] * T(0.75);
  if constexpr (In == 3) s = s - x[2] * T(0.5);
  for (std::size_t o = 0; o < Out; ++o) y[o] = T(o + 1) / s;
}

}  // namespace golden
