// The fitted tree: what a fit writes and every evaluation path reads.
// One template per value type T, input dimension InDim and output dimension OutDim.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "numeric.hpp"

namespace quillfern {

// "None" for a node's first child (a leaf node) and for a node's leaf (an inner node).
inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Coefficients per axis: degree 6 interpolation at 7 Chebyshev points.
inline constexpr std::size_t kPointsPerAxis = 7;

// A panel that reached the depth limit without meeting the tolerance.
struct MaxDepthPanel {
  std::vector<double> lo;
  std::vector<double> hi;
  std::uint64_t depth = 0;
};

struct Node {
  std::uint32_t first_child = kNone;
  std::uint32_t leaf_index = kNone;
};

// Record layout of a leaf. Every shape but 1-in/1-out carries a pointer to its own
// coefficients, which starts 16-byte aligned so that in a contiguous leaf store each
// coefficient block is aligned.
template <class T, std::size_t InDim, std::size_t OutDim>
struct LeafRecord {
  static constexpr std::size_t kCoeffs = ipow(kPointsPerAxis, InDim) * OutDim;

  T scale[InDim];
  T offset[InDim];
  std::uint8_t identity;
  alignas(16) T coeffs[kCoeffs];
  T* coeff_ptr;

  LeafRecord() noexcept : scale{}, offset{}, identity(0), coeffs{}, coeff_ptr(coeffs) {}
  // A copied or moved record points at its own coefficients, never the source's.
  LeafRecord(const LeafRecord& other) noexcept { copy_from(other); }
  LeafRecord& operator=(const LeafRecord& other) noexcept {
    if (this != &other) copy_from(other);
    return *this;
  }
  const T* coeff_data() const noexcept { return coeff_ptr; }
  T* coeff_data() noexcept { return coeff_ptr; }

 private:
  void copy_from(const LeafRecord& other) noexcept {
    std::memcpy(scale, other.scale, sizeof scale);
    std::memcpy(offset, other.offset, sizeof offset);
    identity = other.identity;
    std::memcpy(coeffs, other.coeffs, sizeof coeffs);
    coeff_ptr = coeffs;
  }
};

template <class T>
struct LeafRecord<T, 1, 1> {
  static constexpr std::size_t kCoeffs = kPointsPerAxis;

  T scale[1];
  T offset[1];
  std::uint8_t identity;
  T coeffs[kCoeffs];

  LeafRecord() noexcept : scale{}, offset{}, identity(0), coeffs{} {}
  const T* coeff_data() const noexcept { return coeffs; }
  T* coeff_data() noexcept { return coeffs; }
};

// One leaf: its coordinate map and its tensor polynomial in the power basis of the
// local coordinates. Coefficient (i_x, i_y, i_z, o) is at ((i_x*7 + i_y)*7 + i_z)*OutDim
// + o (fewer indices for fewer inputs); index k of an axis holds power 6 - k.
// The evaluation members are defined in eval/leaf_eval.hpp.
template <class T, std::size_t InDim, std::size_t OutDim>
struct Leaf : LeafRecord<T, InDim, OutDim> {
  using Values = std::array<T, OutDim>;

  // Local coordinate of x on one axis: x itself for an identity leaf, else
  // scale * fma(x, 2, -offset). V is T or a register of T.
  template <class V>
  V to_local(std::size_t axis, const V& x) const noexcept;

  // The leaf's OutDim values at local coordinates t (one per input axis), by the
  // fixed chain of fused multiply-adds. V is T or a register of T (one point per lane).
  template <class V>
  std::array<V, OutDim> eval_local(const V* t) const noexcept;

  // The leaf's OutDim values at the point x (InDim coordinates).
  Values eval(const T* x) const noexcept;

  // Compact loop form with results identical to eval (rows of x walked in a loop).
  Values eval_looped(const T* x) const noexcept;
};

template <class T, std::size_t InDim>
struct Subtree {
  std::vector<Node> nodes;
  T lo[InDim];
  T hi[InDim];
  std::uint64_t depth_reached = 0;
  std::vector<std::uint32_t> leaf_table;
  std::uint64_t table_depth = 0;
  T table_scale[InDim];
  std::vector<MaxDepthPanel> best_effort_panels;

  Subtree() noexcept : lo{}, hi{}, table_scale{} {}
};

// The evaluation kernels are defined in eval/.
template <class T, std::size_t InDim, std::size_t OutDim>
struct Tree {
  using LeafType = Leaf<T, InDim, OutDim>;
  using SubtreeType = Subtree<T, InDim>;

  T lo[InDim];
  T hi[InDim];
  std::vector<SubtreeType> subtrees;
  std::uint64_t grid_count[InDim];
  T grid_scale[InDim];
  std::vector<LeafType> leaves;
  std::vector<MaxDepthPanel> best_effort_panels;
  std::uint64_t initial_depth = 0;
  std::uint64_t extra_evaluations = 0;
  std::uint32_t build_ms = 0;
  // The corners the caller passed to the fit. lo/hi come from centre and half-width
  // and can miss them by an ulp, so every outside test also admits the caller's box.
  // Kept beside the accounted records (not counted by memory_usage); a tree built
  // without a fit has an empty caller box, which admits nothing.
  T caller_lo[InDim];
  T caller_hi[InDim];

  Tree() noexcept : lo{}, hi{}, grid_count{}, grid_scale{} {
    for (std::size_t d = 0; d < InDim; ++d) {
      caller_lo[d] = std::numeric_limits<T>::infinity();
      caller_hi[d] = -std::numeric_limits<T>::infinity();
    }
  }

  // L, the leaf count as 32 bits: the no-leaf result of find_leaf.
  std::uint32_t leaf_count() const noexcept { return static_cast<std::uint32_t>(leaves.size()); }

  // Leaf index of the point x, or leaf_count() when it has none.
  std::uint32_t find_leaf(const T* x) const noexcept;
  // Writes the OutDim values at x to y (y may overlap x).
  void eval(const T* x, T* y) const noexcept;
  void batch(const T* x, T* y, std::size_t n) const;
  void transposed(const T* x, std::array<T*, OutDim> ys, std::size_t n) const;
  void sorted(const T* x, T* y, std::size_t n) const noexcept;
};

// Accounting sizes of the records in bytes; the memory budget and the memory-usage
// figure use these numbers.
template <class T, std::size_t InDim>
inline constexpr std::size_t kTreeBytes = [] {
  constexpr std::size_t d[3] = {128, 160, 192}, f[3] = {120, 136, 160};
  return sizeof(T) == 8 ? d[InDim - 1] : f[InDim - 1];
}();
template <class T, std::size_t InDim>
inline constexpr std::size_t kSubtreeBytes = [] {
  constexpr std::size_t d[3] = {112, 136, 160}, f[3] = {104, 112, 128};
  return sizeof(T) == 8 ? d[InDim - 1] : f[InDim - 1];
}();
inline constexpr std::size_t kNodeBytes = 8;
template <class T, std::size_t InDim, std::size_t OutDim>
inline constexpr std::size_t kLeafBytes = [] {
  constexpr std::size_t d[3][3] = {{80, 160, 208}, {448, 848, 1232}, {2816, 5568, 8304}};
  constexpr std::size_t f[3][3] = {{40, 80, 112}, {240, 432, 640}, {1424, 2784, 4160}};
  return sizeof(T) == 8 ? d[InDim - 1][OutDim - 1] : f[InDim - 1][OutDim - 1];
}();

}  // namespace quillfern
