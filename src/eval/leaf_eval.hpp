// Leaf polynomial evaluation: the one fixed sequence of fused multiply-adds that
// every path (point, batch lanes, sorted runs, the fit's error test) performs, so
// that all of them return the same bits.
//
// Each chain starts with its highest power. The 1-in/1-out leaf starts from the
// coefficient itself (its first step is fma(c0, t, c1)); every other chain starts
// from zero (fma(0, t, c0)), which differs only in the sign of a zero result and
// for infinite t. The outer chains consume the inner results in index order, so the
// inner rows may be computed interleaved with them.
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

// For K independent coordinates (K registers, or K = 1 scalar) and every output o:
// res[r][o] = H(t[r]; c[o], c[OutDim + o], ..., c[6*OutDim + o]) from a zero
// accumulator. Each coefficient is broadcast once for all K.
template <std::size_t K, std::size_t OutDim, class V, class T>
inline void chains_from_zero(const T* c, const V (&t)[K], V (&res)[K][OutDim]) noexcept {
  const V zero = splat<V>(T(0));
#pragma GCC unroll 3
  for (std::size_t o = 0; o < OutDim; ++o) {
    const V first = splat<V>(c[o]);
#pragma GCC unroll 16
    for (std::size_t r = 0; r < K; ++r) res[r][o] = fused(zero, t[r], first);
  }
#pragma GCC unroll 6
  for (std::size_t k = 1; k < kPointsPerAxis; ++k) {
#pragma GCC unroll 3
    for (std::size_t o = 0; o < OutDim; ++o) {
      const V ck = splat<V>(c[k * OutDim + o]);
#pragma GCC unroll 16
      for (std::size_t r = 0; r < K; ++r) res[r][o] = fused(res[r][o], t[r], ck);
    }
  }
}

// acc[r][o] = fma(acc[r][o], t[r], row[r][o]): one step of an outer chain.
template <std::size_t K, std::size_t OutDim, class V>
inline void fold(V (&acc)[K][OutDim], const V (&t)[K], const V (&row)[K][OutDim]) noexcept {
#pragma GCC unroll 16
  for (std::size_t r = 0; r < K; ++r)
#pragma GCC unroll 3
    for (std::size_t o = 0; o < OutDim; ++o) acc[r][o] = fused(acc[r][o], t[r], row[r][o]);
}

template <std::size_t K, std::size_t OutDim, class V, class T>
inline void set_zero(V (&acc)[K][OutDim]) noexcept {
  for (std::size_t r = 0; r < K; ++r)
    for (std::size_t o = 0; o < OutDim; ++o) acc[r][o] = splat<V>(T(0));
}

// The leaf polynomial for K independent sets of local coordinates t[r][axis]:
// out[r][o]. V is T (one point) or a register (one point per lane); every lane
// and every r performs exactly the scalar sequence.
template <std::size_t K, std::size_t InDim, std::size_t OutDim, class V, class T>
inline void eval_lanes(const T* c, const V (&t)[K][InDim], V (&out)[K][OutDim]) noexcept {
  constexpr std::size_t N = kPointsPerAxis;
  if constexpr (InDim == 1 && OutDim == 1) {
    const V c0 = splat<V>(c[0]);
    const V c1 = splat<V>(c[1]);
#pragma GCC unroll 16
    for (std::size_t r = 0; r < K; ++r) out[r][0] = fused(c0, t[r][0], c1);
#pragma GCC unroll 5
    for (std::size_t k = 2; k < N; ++k) {
      const V ck = splat<V>(c[k]);
#pragma GCC unroll 16
      for (std::size_t r = 0; r < K; ++r) out[r][0] = fused(out[r][0], t[r][0], ck);
    }
  } else if constexpr (InDim == 1) {
    V tx[K];
    for (std::size_t r = 0; r < K; ++r) tx[r] = t[r][0];
    chains_from_zero<K, OutDim>(c, tx, out);
  } else if constexpr (InDim == 2) {
    V tx[K], ty[K];
    for (std::size_t r = 0; r < K; ++r) {
      tx[r] = t[r][0];
      ty[r] = t[r][1];
    }
    set_zero<K, OutDim, V, T>(out);
#pragma GCC unroll 7
    for (std::size_t i = 0; i < N; ++i) {
      V row[K][OutDim];
      chains_from_zero<K, OutDim>(c + i * N * OutDim, ty, row);
      fold<K, OutDim>(out, tx, row);
    }
  } else {
    static_assert(InDim == 3);
    V tx[K], ty[K], tz[K];
    for (std::size_t r = 0; r < K; ++r) {
      tx[r] = t[r][0];
      ty[r] = t[r][1];
      tz[r] = t[r][2];
    }
    set_zero<K, OutDim, V, T>(out);
    for (std::size_t i = 0; i < N; ++i) {
      V plane[K][OutDim];
      set_zero<K, OutDim, V, T>(plane);
      for (std::size_t j = 0; j < N; ++j) {
        V row[K][OutDim];
        chains_from_zero<K, OutDim>(c + (i * N + j) * N * OutDim, tz, row);
        fold<K, OutDim>(plane, ty, row);
      }
      fold<K, OutDim>(out, tx, plane);
    }
  }
}

// The row step of Leaf::eval_looped: the polynomial in the inner axes for one x row
// (2-D: row i of y coefficients; 3-D: row i, walking its 7 z rows in a loop),
// folded into every output's accumulator with t_x.
template <std::size_t InDim, std::size_t OutDim, class T>
inline void eval_row(const T* row_coeffs, const T (&t)[InDim],
                     std::array<T, OutDim>& acc) noexcept {
  T inner[1][OutDim];
  if constexpr (InDim == 2) {
    const T ty[1] = {t[1]};
    chains_from_zero<1, OutDim>(row_coeffs, ty, inner);
  } else {
    static_assert(InDim == 3);
    const T ty[1] = {t[1]}, tz[1] = {t[2]};
    for (std::size_t o = 0; o < OutDim; ++o) inner[0][o] = T(0);
#pragma GCC unroll 1
    for (std::size_t j = 0; j < kPointsPerAxis; ++j) {
      T z_rows[1][OutDim];
      chains_from_zero<1, OutDim>(row_coeffs + j * kPointsPerAxis * OutDim, tz, z_rows);
      fold<1, OutDim>(inner, ty, z_rows);
    }
  }
  for (std::size_t o = 0; o < OutDim; ++o) acc[o] = fused(acc[o], t[0], inner[0][o]);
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
  V lanes[1][InDim];
  for (std::size_t d = 0; d < InDim; ++d) lanes[0][d] = t[d];
  V values[1][OutDim];
  leaf_detail::eval_lanes<1, InDim, OutDim>(this->coeff_data(), lanes, values);
  std::array<V, OutDim> out;
  for (std::size_t o = 0; o < OutDim; ++o) out[o] = values[0][o];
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
    constexpr std::size_t N = kPointsPerAxis;
    constexpr std::size_t row_stride = ipow(N, InDim - 1) * OutDim;
    T t[InDim];
    for (std::size_t d = 0; d < InDim; ++d) t[d] = to_local(d, x[d]);
    const T* c = this->coeff_data();
    Values acc;
    acc.fill(T(0));  // +0: the first outer step is fma(0, t_x, r_0)
#pragma GCC unroll 1
    for (std::size_t i = 0; i < N; ++i)
      leaf_detail::eval_row<InDim, OutDim>(c + i * row_stride, t, acc);
    return acc;
  }
}

}  // namespace quillfern
