// Breadth-first refinement of one grid cell into a Subtree: forced levels, the depth limit
// with best-effort leaves, the memory budget between levels, and the leaf table.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "eval/find_leaf.hpp"
#include "fit/fit_exceptions.hpp"
#include "fit/fit_panel.hpp"
#include "fit/fit_records.hpp"
#include "fit/tree.hpp"
#include "numeric.hpp"

namespace quillfern {

// Node indices are 32 bits and all ones means "none", so a subtree holds at most
// 0xFFFFFFFE nodes (the same bound as the leaf store).
inline constexpr std::uint64_t kMaxNodes = 0xFFFFFFFEu;

// Takes `children` consecutive node indices from next_free and returns the first, or
// fails when the subtree would grow past max_nodes.
inline std::uint32_t reserve_children(std::uint64_t& next_free, std::uint64_t children,
                                      std::uint64_t max_nodes = kMaxNodes) {
  if (next_free > max_nodes || max_nodes - next_free < children)
    throw std::length_error("quillfern fit: more than " + std::to_string(max_nodes) +
                            " nodes in a subtree");
  const std::uint32_t first = static_cast<std::uint32_t>(next_free);
  next_free += children;
  return first;
}

// Ends the fit at a leaf it cannot keep, naming the leaf's panel by its corners in T.
template <class T, std::size_t InDim, class Message>
[[noreturn]] inline void fail_leaf(const Panel<T, InDim>& panel, Message message) {
  T lo[InDim], hi[InDim];
  panel_bounds<T, InDim>(panel.center, panel.half, lo, hi);
  throw std::runtime_error(message(lo, hi));
}

// A leaf joins the tree only when it is finite everywhere. A box narrower than T's map
// can hold (1 / width overflows) sends every sample to the centre and every other point
// to an infinite local coordinate; a NaN or infinite sample, or samples too large for T,
// give coefficients that are not finite. Either way the leaf evaluates to NaN or
// infinity, and the NaN measure of its check passes every tolerance test.
template <class T, std::size_t InDim, std::size_t OutDim>
inline void require_usable_leaf(const Leaf<T, InDim, OutDim>& leaf, const Panel<T, InDim>& panel) {
  for (std::size_t d = 0; d < InDim; ++d)
    if (!std::isfinite(leaf.scale[d])) fail_leaf(panel, narrow_leaf_message<T, InDim>);
  for (const T c : leaf.coeffs)
    if (!std::isfinite(c)) fail_leaf(panel, non_finite_leaf_message<T, InDim>);
}

// Whether the leaf's polynomial is the same for every local coordinate on one axis: every
// coefficient of a positive power of that axis is zero, as when each line of samples
// along the axis holds one value.
template <class T, std::size_t InDim, std::size_t OutDim>
inline bool constant_along(const Leaf<T, InDim, OutDim>& leaf, std::size_t axis) noexcept {
  constexpr std::size_t kCoeffs = Leaf<T, InDim, OutDim>::kCoeffs;
  std::size_t stride = OutDim;
  for (std::size_t d = axis + 1; d < InDim; ++d) stride *= kPointsPerAxis;
  const T* c = leaf.coeff_data();
  for (std::size_t i = 0; i < kCoeffs; ++i)
    if ((i / stride) % kPointsPerAxis != kPointsPerAxis - 1 && c[i] != T(0)) return false;
  return true;
}

// An accepted leaf must have been sampled where its nodes are. On an axis whose sample
// points round onto each other the polynomial interpolates values at nodes they were not
// taken at. Its check points, rounded onto the same few coordinates, pass, while at the
// points between them, and at points just outside the leaf's rounded box that the
// descent hands to it, it can be far off. Such an axis is harmless only when the
// polynomial does not depend on it (a constant stretch of the function).
template <class T, std::size_t InDim, std::size_t OutDim>
inline void require_sampled_leaf(const Leaf<T, InDim, OutDim>& leaf, const Panel<T, InDim>& panel) {
  for (std::size_t d = 0; d < InDim; ++d)
    if (!samples_distinct(leaf.scale[d], leaf.offset[d], leaf.identity != 0) &&
        !constant_along(leaf, d))
      fail_leaf(panel, unsampled_leaf_message<T, InDim>);
}

// Fills the leaf table of a finished subtree when 1 <= depth_reached and
// InDim * depth_reached <= 16: every table cell names the leaf holding its centre.
template <class T, std::size_t InDim>
inline void build_leaf_table(Subtree<T, InDim>& s) {
  const std::uint64_t depth = s.depth_reached;
  if (depth < 1 || InDim * depth > 16) return;
  const std::uint64_t per_axis = std::uint64_t(1) << depth;
  const T cells = static_cast<T>(per_axis);
  T width[InDim];
  for (std::size_t d = 0; d < InDim; ++d) {
    s.table_scale[d] = cells / (s.hi[d] - s.lo[d]);
    width[d] = (s.hi[d] - s.lo[d]) / cells;
    // The evaluators find a point's table cell by this scale; an infinite one would put
    // every point but the lower corner in the last cell.
    if (!std::isfinite(s.table_scale[d]))
      throw std::runtime_error(narrow_leaf_message<T, InDim>(s.lo, s.hi));
  }
  s.table_depth = depth;
  const std::uint64_t entries = std::uint64_t(1) << (InDim * depth);
  s.leaf_table.assign(static_cast<std::size_t>(entries), kNone);
  for (std::uint64_t key = 0; key < entries; ++key) {
    T p[InDim];
    for (std::size_t d = 0; d < InDim; ++d) {
      const std::uint64_t i = (key >> (d * depth)) & (per_axis - 1);
      p[d] = fused(static_cast<T>(i) + T(0.5), width[d], s.lo[d]);
    }
    // The same descent the evaluators use, so every entry names the leaf they would find.
    s.leaf_table[static_cast<std::size_t>(key)] = locate::descend(s, p);
  }
}

// Refines the grid cell `cell` into `out`, appending its leaves to the shared store.
template <class T, std::size_t InDim, std::size_t OutDim>
inline void build_subtree(Subtree<T, InDim>& out, const FitConfig& config,
                          const Panel<T, InDim>& cell, std::vector<Leaf<T, InDim, OutDim>>& leaves,
                          const CallbackRef<T>& callback) {
  constexpr std::uint64_t kChildren = std::uint64_t(1) << InDim;
  panel_bounds<T, InDim>(cell.center, cell.half, out.lo, out.hi);
  for (std::size_t d = 0; d < InDim; ++d) out.table_scale[d] = T(0);
  out.depth_reached = 0;
  out.table_depth = 0;
  out.nodes.clear();
  out.leaf_table.clear();
  out.best_effort_panels.clear();

  std::deque<Panel<T, InDim>> queue;
  queue.push_back(cell);
  std::uint64_t next_free = 1;
  T child_half[InDim];
  for (std::size_t d = 0; d < InDim; ++d) child_half[d] = cell.half[d] * T(0.5);

  for (;;) {
    const std::uint64_t level = out.depth_reached;
    const bool at_limit =
        config.max_depth >= 0 && level == static_cast<std::uint64_t>(config.max_depth);
    const bool forced = !at_limit && config.min_uniform_depth >= 0 &&
                        level < static_cast<std::uint64_t>(config.min_uniform_depth);
    const std::size_t level_panels = queue.size();

    for (std::size_t n = 0; n < level_panels; ++n) {
      const Panel<T, InDim> panel = queue.front();
      queue.pop_front();
      const std::size_t k = out.nodes.size();
      out.nodes.push_back(Node{kNone, kNone});
      const bool accepted = fit_panel<T, InDim, OutDim>(out.nodes[k], config, callback,
                                                        panel.center, panel.half, leaves);
      if (accepted && !forced) {
        require_usable_leaf(leaves.back(), panel);
        require_sampled_leaf(leaves.back(), panel);
        continue;
      }
      if (accepted) {
        leaves.pop_back();
        out.nodes[k].leaf_index = kNone;
      }
      if (accepted || !at_limit) {
        out.nodes[k].first_child = reserve_children(next_free, kChildren);
        for (std::uint64_t i = 0; i < kChildren; ++i) {
          Panel<T, InDim> child;
          for (std::size_t d = 0; d < InDim; ++d) {
            child.center[d] =
                ((i >> d) & 1u) ? panel.center[d] + child_half[d] : panel.center[d] - child_half[d];
            child.half[d] = child_half[d];
          }
          queue.push_back(child);
        }
        continue;
      }

      // Rejected at the depth limit: record the panel and keep a best-effort leaf.
      T lo[InDim], hi[InDim];
      panel_bounds<T, InDim>(panel.center, panel.half, lo, hi);
      MaxDepthPanel record{std::vector<double>(lo, lo + InDim), std::vector<double>(hi, hi + InDim),
                           level};
      out.best_effort_panels.push_back(std::move(record));
      append_sampled_leaf(leaves, callback, lo, hi);
      require_usable_leaf(leaves.back(), panel);
      out.nodes[k].leaf_index = static_cast<std::uint32_t>(leaves.size() - 1);
    }

    if (queue.empty()) break;
    ++out.depth_reached;
    if (config.max_memory_mib > 0) {
      const std::uint64_t used =
          kNodeBytes * static_cast<std::uint64_t>(out.nodes.size()) +
          kLeafBytes<T, InDim, OutDim> * static_cast<std::uint64_t>(leaves.size());
      const std::uint64_t budget = static_cast<std::uint64_t>(config.max_memory_mib) << 20;
      if (used > budget)
        throw MemoryBudgetExceeded(used, budget, queue.front().center, queue.front().half);
    }
    for (std::size_t d = 0; d < InDim; ++d) child_half[d] = child_half[d] * T(0.5);
  }

  build_leaf_table(out);
}

}  // namespace quillfern
