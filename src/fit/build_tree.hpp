// The fit driver: settings, the min_uniform_depth warning, the root probe, the grid of
// subtrees, best-effort panels and the build time, written into one Tree.
#pragma once

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "capi/fit_args.hpp"
#include "fit/build_subtree.hpp"
#include "fit/fit_exceptions.hpp"
#include "fit/fit_panel.hpp"
#include "fit/fit_records.hpp"
#include "fit/tree.hpp"
#include "numeric.hpp"

namespace quillfern {

// Budget in MiB when the options ask for the default (negative max_memory_mib).
inline constexpr std::int32_t kDefaultMemoryMib[3] = {4, 8, 16};

// Warns when min_uniform_depth forces more than 1 MiB of leaf-table entries. The exponent
// is formed in 64 bits so that a huge depth cannot wrap into the warned range.
inline void warn_min_uniform_depth(std::size_t in_dim, std::int32_t depth, std::ostream& err) {
  if (depth < 1) return;
  const std::int64_t p = static_cast<std::int64_t>(in_dim) * static_cast<std::int64_t>(depth);
  if (p > 63) return;
  const std::uint64_t leaves = std::uint64_t(1) << p;
  const std::uint64_t table_bytes = leaves * 4u;  // modulo 2^64: 0 for p = 62, 63
  if (table_bytes <= (std::uint64_t(1) << 20)) return;
  err << "quillfern: warning: min_uniform_depth=" << depth << " in "
      << static_cast<std::uint64_t>(in_dim) << "D forces " << leaves << " uniform leaves ("
      << table_bytes / 1048576u << " MiB of leaf-table memory if "
      << "input_dim*depth <= 16; tree storage is "
      << "additional). Tighten `tol` or lower "
      << "`min_uniform_depth` if this was unintended.\n";
}

// Rejects a domain that no fit could serve, before any callback call: a bound that is
// NaN or infinite, or reversed (lo > hi), bounds so large that centres, widths and leaf
// maps overflow, and bounds so close that the map of the whole box, 1 / (hi - lo),
// overflows. Equal bounds are left to the root probe and its own texts.
template <class T, std::size_t InDim>
inline void check_domain(const T* lo, const T* hi) {
  for (std::size_t d = 0; d < InDim; ++d)
    if (!std::isfinite(lo[d]) || !std::isfinite(hi[d]) || lo[d] > hi[d])
      throw std::invalid_argument("Domain bounds must be finite, with lo < hi in every dimension");
  // 2^1022 for double, 2^126 for float: a quarter of the largest power of two.
  const T limit = std::ldexp(T(1), std::numeric_limits<T>::max_exponent - 2);
  for (std::size_t d = 0; d < InDim; ++d)
    if (std::fabs(lo[d]) > limit || std::fabs(hi[d]) > limit)
      throw std::invalid_argument("Domain bounds are too large in magnitude for this value type");
  // The smallest normal number: 2^-1022 for double, 2^-126 for float.
  const T min_width = std::numeric_limits<T>::min();
  for (std::size_t d = 0; d < InDim; ++d)
    if (lo[d] < hi[d] && hi[d] - lo[d] < min_width)
      throw std::invalid_argument("Domain bounds are too close together for this value type");
}

// Builds the whole tree of one fit request into `tree`. Every failure is an exception;
// the caller discards the tree then.
template <class T, std::size_t InDim, std::size_t OutDim>
void fill_tree(Tree<T, InDim, OutDim>& tree, const FitArgs<T>& args) {
  using Clock = std::chrono::steady_clock;
  if (!(args.tol > 0.0)) throw std::invalid_argument("quillfern::fit: tolerance must be > 0");
  check_domain<T, InDim>(args.lo, args.hi);

  const FitOptions& options = *args.options;
  T center[InDim], half[InDim];
  for (std::size_t d = 0; d < InDim; ++d) {
    center[d] = (args.lo[d] + args.hi[d]) * T(0.5);
    half[d] = (args.hi[d] - args.lo[d]) * T(0.5);
  }
  FitConfig config;
  config.input_dim = static_cast<std::uint32_t>(InDim);
  config.output_dim = static_cast<std::uint32_t>(OutDim);
  config.tol = args.tol;
  config.max_depth = options.max_depth;
  config.max_memory_mib =
      options.max_memory_mib >= 0 ? options.max_memory_mib : kDefaultMemoryMib[InDim - 1];
  config.allow_max_depth_leaves = options.allow_max_depth_leaves;
  config.min_uniform_depth = options.min_uniform_depth;
  config.tol_kind = options.tol_kind;
  const CallbackRef<T> callback{args.callback, args.user_data};

  const Clock::time_point start = Clock::now();
  warn_min_uniform_depth(InDim, config.min_uniform_depth, std::cerr);

  // Root probe: the whole domain once, so that its errors end the fit before any
  // subtree is built. Its leaf is discarded.
  {
    Node probe_node;
    std::vector<Leaf<T, InDim, OutDim>> scratch;
    fit_panel<T, InDim, OutDim>(probe_node, config, callback, center, half, scratch);
  }
  tree.initial_depth = 0;
  tree.extra_evaluations = ipow(kPointsPerAxis, InDim);
  for (std::size_t d = 0; d < InDim; ++d) {
    tree.caller_lo[d] = args.lo[d];
    tree.caller_hi[d] = args.hi[d];
  }

  // Grid cells whose sides differ by less than a factor of 2. NaN or negative ratios
  // (reversed or NaN-bounded axes) give 0 cells, infinite ones saturate.
  T shortest = half[0];
  if constexpr (InDim >= 2) shortest = half[0] > half[1] ? half[1] : half[0];
  if constexpr (InDim == 3) shortest = shortest > half[2] ? half[2] : shortest;
  for (std::size_t d = 0; d < InDim; ++d) tree.grid_count[d] = trunc_to_u64(half[d] / shortest);

  T width[InDim];
  for (std::size_t d = 0; d < InDim; ++d) {
    tree.lo[d] = center[d] - half[d];
    tree.hi[d] = center[d] + half[d];
    const T count = static_cast<T>(tree.grid_count[d]);
    width[d] = (half[d] + half[d]) / count;
    tree.grid_scale[d] = (count * T(0.5)) / half[d];
  }
  std::uint64_t cells = 1;
  bool too_many = false;
  for (std::size_t d = 0; d < InDim; ++d) {
    if (tree.grid_count[d] == 0) {
      cells = 0;
      too_many = false;
      break;
    }
    too_many = too_many || __builtin_mul_overflow(cells, tree.grid_count[d], &cells);
  }
  if (too_many || cells > tree.subtrees.max_size()) throw std::length_error("vector::reserve");
  tree.subtrees.reserve(static_cast<std::size_t>(cells));

  FitConfig cell_config = config;
  cell_config.max_depth = config.max_depth - static_cast<std::int32_t>(tree.initial_depth);
  for (std::uint64_t k = 0; k < cells; ++k) {
    std::uint64_t index[3] = {k % tree.grid_count[0], 0, 0};
    if constexpr (InDim >= 2) index[1] = (k / tree.grid_count[0]) % tree.grid_count[1];
    if constexpr (InDim == 3) index[2] = (k / tree.grid_count[0]) / tree.grid_count[1];
    Panel<T, InDim> cell;
    for (std::size_t d = 0; d < InDim; ++d) {
      cell.center[d] = fused(width[d], static_cast<T>(index[d]) + T(0.5), tree.lo[d]);
      cell.half[d] = width[d] * T(0.5);
    }
    Subtree<T, InDim> subtree;
    build_subtree<T, InDim, OutDim>(subtree, cell_config, cell, tree.leaves, callback);
    tree.subtrees.push_back(std::move(subtree));
  }

  std::vector<MaxDepthPanel> best_effort;
  for (const auto& s : tree.subtrees)
    best_effort.insert(best_effort.end(), s.best_effort_panels.begin(), s.best_effort_panels.end());
  if (!config.allow_max_depth_leaves && !best_effort.empty())
    throw MaxDepthExceeded(std::move(best_effort));
  tree.best_effort_panels = std::move(best_effort);

  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  tree.build_ms =
      static_cast<std::uint32_t>(static_cast<std::uint64_t>(elapsed.count()) / 1000000u);
}

}  // namespace quillfern
