// Leaf location and point evaluation, the rules every evaluation path follows.
//
// Fast path (exactly one subtree, with a leaf table): closed test against that
// subtree's own box, table key by floor. General path: closed test against the
// domain, grid cell by truncation, then the subtree's table or a descent in which a
// point on a midpoint goes to the lower child. A cell owns its lower edge; the clamps
// send a point on the upper bound to the last cell.
//
// Both boxes come from centre and half-width and can miss the caller's corners by an
// ulp, so every outside test admits the hull of its box and the caller's box. A point
// let in only by the caller's box is located as any other: the saturating conversions
// and the descent put it in the first or last cell on that axis.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "eval/leaf_eval.hpp"
#include "fit/tree.hpp"
#include "numeric.hpp"

namespace quillfern {

namespace locate {

// The closed box an outside test admits.
template <class T, std::size_t InDim>
struct Bounds {
  T lo[InDim];
  T hi[InDim];
};

// The box [lo, hi] widened on each axis to take in the caller's corners. A NaN bound
// stays NaN and admits nothing; a tree without a caller box admits [lo, hi].
template <class T, std::size_t InDim, std::size_t OutDim>
inline Bounds<T, InDim> admitted(const Tree<T, InDim, OutDim>& tree, const T* lo,
                                 const T* hi) noexcept {
  Bounds<T, InDim> b;
  for (std::size_t d = 0; d < InDim; ++d) {
    b.lo[d] = tree.caller_lo[d] < lo[d] ? tree.caller_lo[d] : lo[d];
    b.hi[d] = tree.caller_hi[d] > hi[d] ? tree.caller_hi[d] : hi[d];
  }
  return b;
}

template <class T, std::size_t InDim>
inline bool inside_box(const T* x, const Bounds<T, InDim>& b) noexcept {
  for (std::size_t d = 0; d < InDim; ++d)
    if (!(b.lo[d] <= x[d] && x[d] <= b.hi[d])) return false;
  return true;
}

// inside_box(x, admitted(tree, lo, hi)) for one point: the caller's corners are read
// only for a point outside [lo, hi], so the common case costs no more than before.
template <class T, std::size_t InDim, std::size_t OutDim>
inline bool admits(const Tree<T, InDim, OutDim>& tree, const T* x, const T* lo,
                   const T* hi) noexcept {
  for (std::size_t d = 0; d < InDim; ++d) {
    const bool above_lo = lo[d] <= x[d] || tree.caller_lo[d] <= x[d];
    if (!(above_lo && (x[d] <= hi[d] || x[d] <= tree.caller_hi[d]))) return false;
  }
  return true;
}

template <class T, std::size_t InDim>
inline bool is_single_table(const std::vector<Subtree<T, InDim>>& subtrees) noexcept {
  return subtrees.size() == 1 && !subtrees[0].leaf_table.empty();
}

// Table cell of a scaled offset v on the fast path: floor(v), limited to last. Inside
// the subtree's box v >= 0; anything else (only a degenerate table scale gives a
// negative or NaN v) takes cell 0 rather than a key outside the table. The batch
// classification computes the same per lane.
template <class T>
inline std::uint64_t floor_cell(T v, T last) noexcept {
  T f = std::floor(v);
  if (f > last) f = last;
  if (!(f >= T(0))) f = T(0);
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(f));  // f is at most 2^16 - 1
}

// Table key of a point inside the single subtree's box (fast path: floor). Always
// inlined: as a call it makes the sorted kernel's run loop spill its bounds.
template <class T, std::size_t InDim>
[[gnu::always_inline]] inline std::uint32_t fast_key(const Subtree<T, InDim>& s,
                                                     const T* x) noexcept {
  const T last = static_cast<T>((std::uint64_t(1) << s.table_depth) - 1);
  std::uint64_t key = 0;
  for (std::size_t d = 0; d < InDim; ++d)
    key |= floor_cell((x[d] - s.lo[d]) * s.table_scale[d], last) << (d * s.table_depth);
  return static_cast<std::uint32_t>(key);
}

// Table key on the general path (truncation, negatives give 0).
template <class T, std::size_t InDim>
inline std::uint32_t general_key(const Subtree<T, InDim>& s, const T* x) noexcept {
  const std::uint64_t last = (std::uint64_t(1) << s.table_depth) - 1;
  std::uint64_t key = 0;
  for (std::size_t d = 0; d < InDim; ++d) {
    std::uint64_t k = trunc_to_u64((x[d] - s.lo[d]) * s.table_scale[d]);
    if (k > last) k = last;
    key |= k << (d * s.table_depth);
  }
  return static_cast<std::uint32_t>(key);
}

// Index of the subtree whose grid cell holds x (x inside the domain, grid non-empty).
template <class T, std::size_t InDim, std::size_t OutDim>
inline std::size_t grid_cell(const Tree<T, InDim, OutDim>& tree, const T* x) noexcept {
  std::uint64_t index = 0, stride = 1;
  for (std::size_t d = 0; d < InDim; ++d) {
    std::uint64_t c = trunc_to_u64((x[d] - tree.lo[d]) * tree.grid_scale[d]);
    if (c > tree.grid_count[d] - 1) c = tree.grid_count[d] - 1;
    index += c * stride;
    stride *= tree.grid_count[d];
  }
  return static_cast<std::size_t>(index);
}

template <class T, std::size_t InDim>
inline std::uint32_t descend(const Subtree<T, InDim>& s, const T* x) noexcept {
  T lo[InDim], hi[InDim];
  for (std::size_t d = 0; d < InDim; ++d) {
    lo[d] = s.lo[d];
    hi[d] = s.hi[d];
  }
  const Node* node = &s.nodes[0];
  while (node->first_child != kNone) {
    std::uint32_t child = 0;
    for (std::size_t d = 0; d < InDim; ++d) {
      const T mid = (hi[d] + lo[d]) * T(0.5);
      if (x[d] > mid) {
        lo[d] = mid;
        child |= 1u << d;
      } else {
        hi[d] = mid;
      }
    }
    node = &s.nodes[node->first_child + child];
  }
  return node->leaf_index;
}

// Leaf of a point that passed the general path's domain test (or that the batch
// classification lets through): grid cell, then table or descent.
template <class T, std::size_t InDim, std::size_t OutDim>
inline std::uint32_t general_leaf(const Tree<T, InDim, OutDim>& tree, const T* x) noexcept {
  const Subtree<T, InDim>& s = tree.subtrees[grid_cell(tree, x)];
  if (!s.leaf_table.empty()) return s.leaf_table[general_key(s, x)];
  return descend(s, x);
}

}  // namespace locate

template <class T, std::size_t InDim, std::size_t OutDim>
inline std::uint32_t Tree<T, InDim, OutDim>::find_leaf(const T* x) const noexcept {
  const std::uint32_t none = leaf_count();
  if (locate::is_single_table(subtrees)) {
    const Subtree<T, InDim>& s = subtrees[0];
    if (!locate::admits(*this, x, s.lo, s.hi)) return none;
    return s.leaf_table[locate::fast_key(s, x)];
  }
  // An empty grid has no subtree to index.
  if (subtrees.empty() || !locate::admits(*this, x, lo, hi)) return none;
  return locate::general_leaf(*this, x);
}

template <class T, std::size_t InDim, std::size_t OutDim>
inline void Tree<T, InDim, OutDim>::eval(const T* x, T* y) const noexcept {
  T point[InDim];
  for (std::size_t d = 0; d < InDim; ++d) point[d] = x[d];
  const std::uint32_t e = find_leaf(point);
  if (e == leaf_count()) {
    for (std::size_t o = 0; o < OutDim; ++o) y[o] = quiet_nan<T>();
    return;
  }
  const auto values = leaves[e].eval(point);
  for (std::size_t o = 0; o < OutDim; ++o) y[o] = values[o];
}

}  // namespace quillfern
