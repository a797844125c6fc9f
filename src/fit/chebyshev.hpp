// Chebyshev nodes and the compensated conversion of seven node values into power-basis
// coefficients. Every rounding step is fixed: the coefficients depend only on the
// sampled values, to the last bit, on every target.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "numeric.hpp"

namespace quillfern {

namespace cheb {

// The double constants of the cosine routine.
inline constexpr double kPi = 0x1.921fb54442d18p+1;
inline constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
inline constexpr double kPiOver2Hi = 0x1.921fb54442d18p+0;
inline constexpr double kPiOver2Lo = 0x1.1a62633145c07p-54;
inline constexpr double kC6 = -0x1.8fae9be8838d4p-37;
inline constexpr double kC5 = 0x1.1ee9ebdb4b1c4p-29;
inline constexpr double kC4 = -0x1.27e4f809c52adp-22;
inline constexpr double kC3 = 0x1.a01a019cb1590p-16;
inline constexpr double kC2 = -0x1.6c16c16c15177p-10;
inline constexpr double kC1 = 0x1.555555555554cp-5;
inline constexpr double kS6 = 0x1.5d8fd1fd19ccdp-33;
inline constexpr double kS5 = -0x1.ae5e5a9291f5dp-26;
inline constexpr double kS4 = 0x1.71de3567d48a1p-19;
inline constexpr double kS3 = -0x1.a01a019bfdf03p-13;
inline constexpr double kS2 = 0x1.111111110f7d0p-7;
inline constexpr double kS1 = -0x1.5555555555548p-3;

// The nodes cos((2k+1)pi/14), k = 0..6, descending, as the cosine routine yields them.
// Not symmetric in the last bit, and the middle node is not zero.
inline constexpr double kNodesDouble[7] = {
    0x1.f329c0558e969p-1,  0x1.904c37505de4bp-1,  0x1.bc4c04d71abc2p-2,  0x1.1a62633145c07p-54,
    -0x1.bc4c04d71abc0p-2, -0x1.904c37505de48p-1, -0x1.f329c0558e96ap-1,
};

template <class T>
struct NodeTable {
  static constexpr T value[7] = {
      static_cast<T>(kNodesDouble[0]), static_cast<T>(kNodesDouble[1]),
      static_cast<T>(kNodesDouble[2]), static_cast<T>(kNodesDouble[3]),
      static_cast<T>(kNodesDouble[4]), static_cast<T>(kNodesDouble[5]),
      static_cast<T>(kNodesDouble[6]),
  };
};

// s = a + b rounded; returns the exact error of that sum (branch-free six-operation form).
template <class T>
inline T two_sum_error(T a, T b, T s) noexcept {
  const T b_virtual = s - a;
  const T a_virtual = s - b_virtual;
  return (b - b_virtual) + (a - a_virtual);
}

}  // namespace cheb

// Cosine of x in double: quadrant reduction with a two-part pi/2, then the polynomial
// kernels, every step fused as the node table requires.
inline double chebyshev_cos(double x) noexcept {
  using namespace cheb;
  const double q = x * kTwoOverPi;
  const double rounded = q >= 0.0 ? q + 0.5 : q - 0.5;
  const std::int64_t n = trunc_to_i64(rounded);
  const double nd = static_cast<double>(n);
  double r = fused(-nd, kPiOver2Hi, x);
  r = fused(-nd, kPiOver2Lo, r);
  const double z = r * r;

  double c = fused(z, kC6, kC5);
  c = fused(c, z, kC4);
  c = fused(c, z, kC3);
  c = fused(c, z, kC2);
  c = fused(c, z, kC1);
  const double h = fused(-z, 0.5, 1.0);
  const double cos_r = fused(c, z * z, h);

  double s = fused(z, kS6, kS5);
  s = fused(s, z, kS4);
  s = fused(s, z, kS3);
  s = fused(s, z, kS2);
  s = fused(s, z, kS1);
  const double sin_r = fused(s, r * z, r);

  switch (static_cast<std::uint64_t>(n) & 3u) {
    case 0:
      return cos_r;
    case 1:
      return -sin_r;
    case 2:
      return -cos_r;
    default:
      return sin_r;
  }
}

// The seven Chebyshev points of the first kind on [-1, 1], descending, computed in double
// and rounded to T.
template <class T>
inline std::array<T, 7> chebyshev_nodes() noexcept {
  std::array<T, 7> t{};
  for (int k = 0; k < 7; ++k) {
    const double x = (static_cast<double>(2 * k + 1) * cheb::kPi) / 14.0;
    t[k] = static_cast<T>(chebyshev_cos(x));
  }
  return t;
}

// Replaces seven values v[k] at the nodes t[k] by the power-basis coefficients of their
// interpolant, highest power first (v[0] = power 6, v[6] = constant term). Newton divided
// differences and the change of basis both carry a compensating error term.
template <class T>
inline void convert_line(T* v, const T* t) noexcept {
  using cheb::two_sum_error;
  constexpr int N = 7;

  // Newton divided differences, value + error.
  T e[N] = {};
  for (int j = 1; j < N; ++j) {
    for (int i = N - 1; i >= j; --i) {
      const T s = v[i] - v[i - 1];
      const T sigma = two_sum_error(v[i], -v[i - 1], s);
      const T d = t[i] - t[i - j];
      const T q = s / d;
      const T rho = fused(-q, d, s);
      e[i] = (rho + (sigma + (e[i] - e[i - 1]))) / d;
      v[i] = q;
    }
    for (int i = N - 1; i >= j; --i) {
      const T s = v[i] + e[i];
      e[i] = two_sum_error(v[i], e[i], s);
      v[i] = s;
    }
  }

  // Newton form to power basis by Horner's scheme, value + error.
  T h[N] = {};
  T l[N] = {};
  for (int k = N - 1; k >= 0; --k) {
    const T w = t[k];
    for (int m = N - 1 - k; m >= 1; --m) {
      const T p = w * h[m];
      const T err = fused(h[m], w, -p);
      const T s = h[m - 1] - p;
      const T sigma = two_sum_error(h[m - 1], -p, s);
      l[m] = fused(-l[m], w, (sigma + l[m - 1]) - err);
      h[m] = s;
    }
    const T p = w * h[0];
    const T err = fused(w, h[0], -p);
    const T s = v[k] - p;
    const T sigma = two_sum_error(v[k], -p, s);
    l[0] = fused(-w, l[0], sigma - err);
    h[0] = s;
  }

  for (int i = 0; i < N; ++i) v[i] = h[N - 1 - i] + l[N - 1 - i];
}

// One residual correction of a converted line a (highest power first) against its samples
// v: the residuals at the nodes, by compensated Horner, are converted and added.
template <class T>
inline void refine_line(T* a, const T* v, const T* t) noexcept {
  using cheb::two_sum_error;
  constexpr int N = 7;
  T r[N];
  for (int j = 0; j < N; ++j) {
    const T x = t[j];
    T s = a[0];
    T c = T(0);
    for (int i = 1; i < N; ++i) {
      const T p = s * x;
      const T err = fused(s, x, -p);
      const T u = p + a[i];
      const T sigma = two_sum_error(p, a[i], u);
      c = fused(c, x, sigma + err);
      s = u;
    }
    r[j] = v[j] - (s + c);
  }
  convert_line(r, t);
  for (int i = 0; i < N; ++i) a[i] = a[i] + r[i];
}

}  // namespace quillfern
