// Sampling one leaf box at its tensor Chebyshev points and converting the samples into
// the leaf's power-basis coefficients, axis by axis (x lines, then y, then z).
#pragma once

#include <cstddef>
#include <stdexcept>

#include "capi/fit_args.hpp"
#include "fit/chebyshev.hpp"
#include "fit/fit_records.hpp"
#include "fit/tree.hpp"

namespace quillfern {

// The map of the box [lo, hi] onto [-1, 1] on every axis.
template <class T, std::size_t InDim>
inline LeafMapping<T, InDim> map_box(const T* lo, const T* hi) noexcept {
  LeafMapping<T, InDim> m{};
  bool identity = true;
  for (std::size_t d = 0; d < InDim; ++d) {
    m.scale[d] = T(1) / (hi[d] - lo[d]);
    m.offset[d] = hi[d] + lo[d];
    identity = identity && m.offset[d] == T(0) && m.scale[d] == T(0.5);
  }
  m.identity = identity ? 1 : 0;
  return m;
}

namespace sample_detail {

// Box coordinate of node t on one axis of the map.
template <class T>
inline T node_coordinate(T t, T scale, T offset, bool identity) noexcept {
  return identity ? t : ((t / scale) + offset) * T(0.5);
}

// Converts every line of the coefficient block along one axis in place.
template <class T>
inline void convert_axis(T* c, std::size_t total, std::size_t stride, const T* t) noexcept {
  for (std::size_t base = 0; base < total; ++base) {
    if ((base / stride) % kPointsPerAxis != 0) continue;
    T line[kPointsPerAxis];
    for (std::size_t k = 0; k < kPointsPerAxis; ++k) line[k] = c[base + k * stride];
    convert_line(line, t);
    for (std::size_t k = 0; k < kPointsPerAxis; ++k) c[base + k * stride] = line[k];
  }
}

}  // namespace sample_detail

// Whether the map puts the seven sample points of one axis on seven distinct coordinates.
// In a box only a few ulps wide neighbouring nodes round onto one coordinate, and the
// samples taken there stand for nodes they were not taken at.
template <class T>
inline bool samples_distinct(T scale, T offset, bool identity) noexcept {
  const T* t = cheb::NodeTable<T>::value;
  T previous = sample_detail::node_coordinate(t[0], scale, offset, identity);
  for (std::size_t k = 1; k < kPointsPerAxis; ++k) {
    const T x = sample_detail::node_coordinate(t[k], scale, offset, identity);
    if (!(x < previous)) return false;
    previous = x;
  }
  return true;
}

// Every shape but 1-in/1-out: fills leaf's coefficients from 7^InDim callback calls at
// the Chebyshev points of the box that mapping describes. The caller copies the mapping
// into the leaf.
template <class T, std::size_t InDim, std::size_t OutDim>
inline void sample_panel(Leaf<T, InDim, OutDim>& leaf, Callback<T> callback, void* user_data,
                         const LeafMapping<T, InDim>& mapping) {
  static_assert(!(InDim == 1 && OutDim == 1), "1-in/1-out leaves are sampled from bounds");
  constexpr std::size_t N = kPointsPerAxis;
  const T* t = cheb::NodeTable<T>::value;
  T coord[InDim][N];
  for (std::size_t d = 0; d < InDim; ++d)
    for (std::size_t k = 0; k < N; ++k)
      coord[d][k] = sample_detail::node_coordinate(t[k], mapping.scale[d], mapping.offset[d],
                                                   mapping.identity != 0);

  T* c = leaf.coeff_data();
  constexpr std::size_t y_count = InDim >= 2 ? N : 1;
  constexpr std::size_t z_count = InDim == 3 ? N : 1;
  for (std::size_t iz = 0; iz < z_count; ++iz) {
    for (std::size_t iy = 0; iy < y_count; ++iy) {
      for (std::size_t ix = 0; ix < N; ++ix) {
        T x[InDim];
        x[0] = coord[0][ix];
        if constexpr (InDim >= 2) x[1] = coord[1][iy];
        if constexpr (InDim == 3) x[2] = coord[2][iz];
        T y[OutDim] = {};
        callback(x, y, user_data);
        const std::size_t at = ((ix * y_count + iy) * z_count + iz) * OutDim;
        for (std::size_t o = 0; o < OutDim; ++o) c[at + o] = y[o];
      }
    }
  }

  // The passes run x, then y, then z; another order changes the last bits.
  constexpr std::size_t total = LeafRecord<T, InDim, OutDim>::kCoeffs;
  sample_detail::convert_axis(c, total, y_count * z_count * OutDim, t);
  if constexpr (InDim >= 2) sample_detail::convert_axis(c, total, z_count * OutDim, t);
  if constexpr (InDim == 3) sample_detail::convert_axis(c, total, OutDim, t);
}

// 1-in/1-out: maps [lo, hi] itself, samples seven points, converts with one residual
// refinement and writes the whole leaf. Every output is reset to +0 before each call, so
// a callback that leaves it unwritten samples +0, not a stale value.
template <class T>
inline void sample_panel(Leaf<T, 1, 1>& leaf, Callback<T> callback, void* user_data, T lo, T hi) {
  constexpr std::size_t N = kPointsPerAxis;
  leaf.scale[0] = T(0);
  leaf.offset[0] = T(0);
  leaf.identity = 0;
  if (lo == hi) throw std::invalid_argument("Domain endpoints must differ");
  const LeafMapping<T, 1> mapping = map_box<T, 1>(&lo, &hi);
  const T* t = cheb::NodeTable<T>::value;

  T samples[N];
  for (std::size_t k = 0; k < N; ++k) {
    const T x = sample_detail::node_coordinate(t[k], mapping.scale[0], mapping.offset[0],
                                               mapping.identity != 0);
    T y = T(0);
    callback(&x, &y, user_data);
    samples[k] = y;
  }

  T a[N];
  for (std::size_t k = 0; k < N; ++k) a[k] = samples[k];
  convert_line(a, t);
  refine_line(a, samples, t);

  for (std::size_t k = 0; k < N; ++k) leaf.coeffs[k] = a[k];
  leaf.scale[0] = mapping.scale[0];
  leaf.offset[0] = mapping.offset[0];
  leaf.identity = mapping.identity;
}

}  // namespace quillfern
