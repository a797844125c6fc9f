// Leaf polynomial evaluation: the one fixed sequence of fused multiply-adds that
// every path (point, batch lanes, sorted runs, the fit's error test) performs, so
// that all of them return the same bits.
//
// Each chain starts with its highest power. The 1-in/1-out leaf starts from the
// coefficient itself (its first step is fma(c0, t, c1)); every other chain starts
// from zero (fma(0, t, c0)), which differs only in the sign of a zero result and
// for infinite t.
#pragma once

#include <array>
#include <cstddef>

#include "fit/tree.hpp"
#include "numeric.hpp"

namespace quillfern {

namespace leaf_detail {

template <class V, class T>
inline V splat(T v) noexcept {
  return V(v);
}

// H(t; c[0], c[stride], ..., c[6*stride]) from a zero accumulator.
template <class V, class T>
inline V horner_from_zero(const V& t, const T* c, std::size_t stride) noexcept {
  V acc = fused(splat<V>(T(0)), t, splat<V>(c[0]));
#pragma GCC unroll 6
  for (std::size_t k = 1; k < kPointsPerAxis; ++k) acc = fused(acc, t, splat<V>(c[k * stride]));
  return acc;
}

}  // namespace leaf_detail

template <class T, std::size_t InDim, std::size_t OutDim>
template <class V>
inline V Leaf<T, InDim, OutDim>::to_local(std::size_t axis, const V& x) const noexcept {
  using leaf_detail::splat;
  if (this->identity & 1u) return x;
  const V u = fused(x, splat<V>(T(2)), splat<V>(T(-this->offset[axis])));
  return splat<V>(this->scale[axis]) * u;
}

template <class T, std::size_t InDim, std::size_t OutDim>
template <class V>
inline std::array<V, OutDim> Leaf<T, InDim, OutDim>::eval_local(const V* t) const noexcept {
  using leaf_detail::horner_from_zero;
  using leaf_detail::splat;
  constexpr std::size_t N = kPointsPerAxis;
  const T* c = this->coeff_data();
  std::array<V, OutDim> out;
  if constexpr (InDim == 1 && OutDim == 1) {
    V acc = fused(splat<V>(c[0]), t[0], splat<V>(c[1]));
#pragma GCC unroll 5
    for (std::size_t k = 2; k < N; ++k) acc = fused(acc, t[0], splat<V>(c[k]));
    out[0] = acc;
  } else if constexpr (InDim == 1) {
#pragma GCC unroll 3
    for (std::size_t o = 0; o < OutDim; ++o) out[o] = horner_from_zero(t[0], c + o, OutDim);
  } else if constexpr (InDim == 2) {
#pragma GCC unroll 3
    for (std::size_t o = 0; o < OutDim; ++o) {
      V rows[N];
#pragma GCC unroll 7
      for (std::size_t i = 0; i < N; ++i)
        rows[i] = horner_from_zero(t[1], c + i * N * OutDim + o, OutDim);
      V acc = fused(splat<V>(T(0)), t[0], rows[0]);
#pragma GCC unroll 6
      for (std::size_t i = 1; i < N; ++i) acc = fused(acc, t[0], rows[i]);
      out[o] = acc;
    }
  } else {
    static_assert(InDim == 3);
#pragma GCC unroll 3
    for (std::size_t o = 0; o < OutDim; ++o) {
      V planes[N];
#pragma GCC unroll 7
      for (std::size_t i = 0; i < N; ++i) {
        V rows[N];
#pragma GCC unroll 7
        for (std::size_t j = 0; j < N; ++j)
          rows[j] = horner_from_zero(t[2], c + (i * N + j) * N * OutDim + o, OutDim);
        V acc = fused(splat<V>(T(0)), t[1], rows[0]);
#pragma GCC unroll 6
        for (std::size_t j = 1; j < N; ++j) acc = fused(acc, t[1], rows[j]);
        planes[i] = acc;
      }
      V acc = fused(splat<V>(T(0)), t[0], planes[0]);
#pragma GCC unroll 6
      for (std::size_t i = 1; i < N; ++i) acc = fused(acc, t[0], planes[i]);
      out[o] = acc;
    }
  }
  return out;
}

template <class T, std::size_t InDim, std::size_t OutDim>
inline typename Leaf<T, InDim, OutDim>::Values Leaf<T, InDim, OutDim>::eval(
    const T* x) const noexcept {
  T t[InDim];
  for (std::size_t d = 0; d < InDim; ++d) t[d] = to_local(d, x[d]);
  return eval_local(t);
}

// Walks the x rows in a loop, advancing every output's accumulator from zero row by
// row: the same operations on the same operands in the same order as eval.
template <class T, std::size_t InDim, std::size_t OutDim>
inline typename Leaf<T, InDim, OutDim>::Values Leaf<T, InDim, OutDim>::eval_looped(
    const T* x) const noexcept {
  if constexpr (InDim == 1) {
    return eval(x);
  } else {
    using leaf_detail::horner_from_zero;
    constexpr std::size_t N = kPointsPerAxis;
    T t[InDim];
    for (std::size_t d = 0; d < InDim; ++d) t[d] = to_local(d, x[d]);
    const T* c = this->coeff_data();
    Values acc{};  // +0: the first outer step is fma(0, t_x, r_0)
#pragma GCC unroll 1
    for (std::size_t i = 0; i < N; ++i) {
      // Row step: the polynomial in the inner axes for x index i, folded in.
      for (std::size_t o = 0; o < OutDim; ++o) {
        T row;
        if constexpr (InDim == 2) {
          row = horner_from_zero(t[1], c + i * N * OutDim + o, OutDim);
        } else {
          row = T(0);
#pragma GCC unroll 1
          for (std::size_t j = 0; j < N; ++j)
            row = fused(row, t[1], horner_from_zero(t[2], c + (i * N + j) * N * OutDim + o, OutDim));
        }
        acc[o] = fused(acc[o], t[0], row);
      }
    }
    return acc;
  }
}

}  // namespace quillfern
