// Tree::sorted: one input, points expected in ascending order. Leading points below
// the domain get NaN without being located; the first point above it ends the call
// (NaN to the end); consecutive points of one leaf form a run evaluated with that
// leaf W points per register. Unsorted input only shortens the runs, except that a
// point above the domain still ends the call. No allocation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "eval/find_leaf.hpp"
#include "eval/leaf_runs.hpp"
#include "fit/tree.hpp"

namespace quillfern {

template <class T, std::size_t InDim, std::size_t OutDim>
inline void Tree<T, InDim, OutDim>::sorted(const T* x, T* y, std::size_t n) const noexcept {
  static_assert(InDim == 1, "the sorted kernel serves one input");
  const runs::InterleavedResults<T, OutDim> results{y};
  const auto nan_points = [&results](std::size_t from, std::size_t to) {
    results.put_nan(from, to);
  };
  if (n == 0) return;
  // A tree without subtrees has no leaf for any point (and no grid to index).
  if (subtrees.empty()) {
    nan_points(0, n);
    return;
  }

  const std::uint32_t none = leaf_count();
  const bool single_table = locate::is_single_table(subtrees);
  // The domain, and the box the path tests (the single subtree's own box, or the
  // domain), each widened to take in the caller's corners.
  const locate::Bounds<T, 1> domain = locate::admitted(*this, lo, hi);
  const locate::Bounds<T, 1> path_box =
      single_table ? locate::admitted(*this, subtrees[0].lo, subtrees[0].hi) : domain;
  const T box_lo = path_box.lo[0];
  const T box_hi = path_box.hi[0];
  const auto leaf_inside = [&](const T* p) -> std::uint32_t {
    if (single_table) return subtrees[0].leaf_table[locate::fast_key(subtrees[0], p)];
    return locate::general_leaf(*this, p);
  };
  const auto inside = [&](T v) { return box_lo <= v && v <= box_hi; };

  std::size_t k = 0;
  while (x[k] < domain.lo[0]) {
    nan_points(k, k + 1);
    if (++k == n) return;
  }
  while (k < n) {
    if (x[k] > domain.hi[0]) {
      nan_points(k, n);
      return;
    }
    const std::uint32_t e = inside(x[k]) ? leaf_inside(x + k) : none;
    if (e == none) {
      nan_points(k, k + 1);
      ++k;
      continue;
    }
    std::size_t j = k + 1;
    while (j < n && inside(x[j]) && leaf_inside(x + j) == e) ++j;
    runs::eval_run(leaves[e], x + k, j - k, results.from(k));
    k = j;
  }
}

}  // namespace quillfern
