// Evaluation of a run of points that share one leaf (a batch bucket or a sorted
// run): register steps of W points per register, then the leftover points one at
// a time. Every lane performs the scalar operation sequence of leaf_eval.hpp, so
// a point's values do not depend on the step that evaluates it.
#pragma once

#include <array>
#include <cstddef>

#include "arch.hpp"
#include "eval/leaf_eval.hpp"
#include "fit/tree.hpp"

namespace quillfern {
namespace runs {

// Registers per main step: d11/f11 keep 16 registers (32 or 64 points) in flight
// on one broadcast coefficient; the others 2, or 1 where outputs or inputs are
// many. After the main steps come 1-register steps, then single points.
template <std::size_t InDim, std::size_t OutDim>
inline constexpr std::size_t kMainRegisters = (InDim == 1 && OutDim == 1)   ? 16
                                              : (InDim == 3 || OutDim == 3) ? 1
                                                                            : 2;

// Results with the outputs of a point together: point s, output o at s*OutDim + o.
template <class T, std::size_t OutDim>
struct InterleavedResults {
  T* base;

  // The same results seen from point s on.
  InterleavedResults from(std::size_t s) const noexcept { return {base + s * OutDim}; }

  void put(std::size_t s, const std::array<T, OutDim>& v) const noexcept {
    for (std::size_t o = 0; o < OutDim; ++o) base[s * OutDim + o] = v[o];
  }
  // The W lanes of every output's register, for points s .. s+W-1.
  void put_lanes(std::size_t s, const Batch<T> (&r)[OutDim]) const noexcept {
    T* p = base + s * OutDim;
    if constexpr (OutDim == 1) {
      r[0].store_unaligned(p);
    } else if constexpr (OutDim == 2) {
      xsimd::zip_lo(r[0], r[1]).store_unaligned(p);
      xsimd::zip_hi(r[0], r[1]).store_unaligned(p + kLanes<T>);
    } else {
      alignas(16) T lanes[OutDim][kLanes<T>];
      for (std::size_t o = 0; o < OutDim; ++o) r[o].store_aligned(lanes[o]);
      for (std::size_t l = 0; l < kLanes<T>; ++l)
        for (std::size_t o = 0; o < OutDim; ++o) p[l * OutDim + o] = lanes[o][l];
    }
  }
  void put_nan(std::size_t from, std::size_t to) const noexcept {
    for (std::size_t i = from * OutDim; i < to * OutDim; ++i) base[i] = quiet_nan<T>();
  }
};

// Results with one block per output: point s, output o at o*block + s.
template <class T, std::size_t OutDim>
struct BlockedResults {
  T* base;
  std::size_t block;

  BlockedResults from(std::size_t s) const noexcept { return {base + s, block}; }

  void put(std::size_t s, const std::array<T, OutDim>& v) const noexcept {
    for (std::size_t o = 0; o < OutDim; ++o) base[o * block + s] = v[o];
  }
  void put_lanes(std::size_t s, const Batch<T> (&r)[OutDim]) const noexcept {
    for (std::size_t o = 0; o < OutDim; ++o) r[o].store_unaligned(base + o * block + s);
  }
  void put_nan(std::size_t from, std::size_t to) const noexcept {
    for (std::size_t o = 0; o < OutDim; ++o)
      for (std::size_t s = from; s < to; ++s) base[o * block + s] = quiet_nan<T>();
  }
};

// One point alone: d11/f11 by the inline chain (Leaf::eval is exactly that), 2-D
// and 3-D shapes with several outputs, and every 3-D shape, by the compact loop form.
template <class T, std::size_t InDim, std::size_t OutDim>
inline std::array<T, OutDim> eval_single(const Leaf<T, InDim, OutDim>& leaf, const T* x) noexcept {
  if constexpr (InDim == 3 || (InDim == 2 && OutDim > 1))
    return leaf.eval_looped(x);
  else
    return leaf.eval(x);
}

// K registers of W points each, the points' coordinates together at in[s*InDim + d].
template <std::size_t K, class T, std::size_t InDim, std::size_t OutDim, class Results>
inline void register_step(const Leaf<T, InDim, OutDim>& leaf, const T* in, std::size_t s,
                          const Results& results) noexcept {
  using V = Batch<T>;
  constexpr std::size_t W = kLanes<T>;
  V t[K][InDim];
#pragma GCC unroll 16
  for (std::size_t r = 0; r < K; ++r) {
    const T* p = in + (s + r * W) * InDim;
    if constexpr (InDim == 1) {
      t[r][0] = leaf.to_local(0, V::load_unaligned(p));
    } else {
      // Separate the point-major coordinates into one register per axis.
      alignas(16) T axis[InDim][W];
      for (std::size_t l = 0; l < W; ++l)
        for (std::size_t d = 0; d < InDim; ++d) axis[d][l] = p[l * InDim + d];
      for (std::size_t d = 0; d < InDim; ++d) t[r][d] = leaf.to_local(d, V::load_aligned(axis[d]));
    }
  }
  V out[K][OutDim];
  leaf_detail::eval_lanes<K, InDim, OutDim>(leaf.coeff_data(), t, out);
#pragma GCC unroll 16
  for (std::size_t r = 0; r < K; ++r) results.put_lanes(s + r * W, out[r]);
}

// Evaluates points 0 .. count-1 (coordinates at in[s*InDim + d]) with one leaf and
// hands result s to results.
template <class T, std::size_t InDim, std::size_t OutDim, class Results>
inline void eval_run(const Leaf<T, InDim, OutDim>& leaf, const T* in, std::size_t count,
                     const Results& results) noexcept {
  constexpr std::size_t W = kLanes<T>;
  constexpr std::size_t K = kMainRegisters<InDim, OutDim>;
  std::size_t s = 0;
  for (; s + K * W <= count; s += K * W) register_step<K>(leaf, in, s, results);
  if constexpr (K > 1)
    for (; s + W <= count; s += W) register_step<1>(leaf, in, s, results);
  for (; s < count; ++s) results.put(s, eval_single(leaf, in + s * InDim));
}

}  // namespace runs
}  // namespace quillfern
