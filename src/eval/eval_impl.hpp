// The concrete evaluator: one class per value type and shape over one fitted Tree.
// Its operations forward to the tree's kernels (eval/kernels.hpp); this file holds
// the memory figure, the statistics report and the unsupported-shape rejections.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iostream>

#include "arch.hpp"
#include "capi/ieval.hpp"
#include "capi/last_error.hpp"
#include "eval/kernels.hpp"
#include "fit/tree.hpp"

namespace quillfern {

// The static_assert in EvalImpl accepts only BucketedSimd.
enum class EvalPolicy : int { Scalar = 0, Simd = 1, BucketedSimd = 2 };

namespace capi {
namespace {

// The static_assert allows only N == 7 with BucketedSimd, so EvalFor is the one form that
// compiles. A is not read anywhere in the class body.
template <class A, class T, int N, std::size_t InDim, std::size_t OutDim, EvalPolicy Policy>
class EvalImpl final : public IEval<T> {
  static_assert(N == 7 && Policy == EvalPolicy::BucketedSimd);

 public:
  using TreeType = Tree<T, InDim, OutDim>;

  // Owned by value. Every operation reads it through const methods, so one evaluator can serve
  // concurrent callers only as far as the tree kernels allow.
  TreeType tree;

  void eval(const T* x, T* y) const override { tree.eval(x, y); }

  void batch(const T* x, T* y, std::size_t n) const override { tree.batch(x, y, n); }

  // For InDim other than 1, this only records the error and leaves y unwritten.
  void sorted(const T* x, T* y, std::size_t n) const override {
    if constexpr (InDim == 1) {
      tree.sorted(x, y, n);
    } else {
      set_last_error("quillfern_sorted: only input_dim == 1 is supported");
    }
  }

  // Copies the caller's OutDim pointers into the fixed-size array that Tree::transposed takes.
  // With OutDim == 1 it only records an error and writes nothing.
  void transposed(const T* x, T* const* ys, std::size_t n) const override {
    if constexpr (OutDim > 1) {
      std::array<T*, OutDim> outputs;
      for (std::size_t o = 0; o < OutDim; ++o) outputs[o] = ys[o];
      tree.transposed(x, outputs, n);
    } else {
      set_last_error("quillfern_transposed: only output_dim > 1 is supported");
    }
  }

  // B + capacity(leaves) * leaf size + sum over subtrees of (S + 8 * nodes).
  std::size_t memory_usage() const override {
    // This uses capacity rather than size, so reserved but unused leaf slots are counted. For
    // example, subtrees of 10 and 30 nodes add 2 * kSubtreeBytes + 40 * kNodeBytes.
    std::uint64_t bytes =
        kTreeBytes<T, InDim> +
        static_cast<std::uint64_t>(tree.leaves.capacity()) * kLeafBytes<T, InDim, OutDim>;
    for (const auto& s : tree.subtrees)
      bytes += kSubtreeBytes<T, InDim> + kNodeBytes * static_cast<std::uint64_t>(s.nodes.size());
    return static_cast<std::size_t>(bytes);
  }

  // Seven lines on std::cout in the stream's current state; no flush.
  void print_stats() const override {
    std::uint64_t nodes = 0, leaf_nodes = 0, max_depth = 0, table_entries = 0;
    // Starts false for a tree with no subtrees, so such a tree reports descent-only. It stays true
    // only while every subtree has a non-empty table.
    bool all_tables = !tree.subtrees.empty();
    for (const auto& s : tree.subtrees) {
      nodes += s.nodes.size();
      // A node without children is a leaf.
      for (const Node& node : s.nodes) leaf_nodes += node.first_child == kNone ? 1 : 0;
      if (s.depth_reached > max_depth) max_depth = s.depth_reached;
      table_entries += s.leaf_table.size();
      all_tables = all_tables && !s.leaf_table.empty();
    }
    // Counts kPointsPerAxis^InDim samples per node plus the fit's extra evaluations. For example,
    // 100 nodes in 2-D give 100 * kPointsPerAxis^2 + extra_evaluations.
    const std::uint64_t evaluations =
        nodes * static_cast<std::uint64_t>(ipow(kPointsPerAxis, InDim)) + tree.extra_evaluations;
    const double mib =
        static_cast<double>(static_cast<std::uint64_t>(memory_usage())) * (1.0 / 1048576.0);
    std::ostream& out = std::cout;
    out << "Quillfern function mapping " << static_cast<std::uint64_t>(InDim) << " to "
        << static_cast<std::uint64_t>(OutDim) << "\n";
    out << "Tree represented by " << nodes << " nodes, of which " << leaf_nodes << " are leaves\n";
    out << "Nodes are distributed across " << static_cast<std::uint64_t>(tree.subtrees.size())
        << " subtrees at an initial depth of " << tree.initial_depth
        << " with a maximum subtree depth of " << max_depth << "\n";
    out << "Total function evaluations required for fit: " << evaluations << "\n";
    out << "Total time to create tree: " << static_cast<std::uint64_t>(tree.build_ms)
        << " milliseconds\n";
    out << "Approximate memory usage of tree: " << mib << " MiB\n";
    if (all_tables) {
      // Each table entry is a 4-byte leaf index, so 65536 entries print as 256 KiB.
      const double kib = static_cast<double>(4 * table_entries) * (1.0 / 1024.0);
      out << "Leaf table: live (" << table_entries << " entries, " << kib << " KiB)\n";
    } else {
      out << "Leaf table: descent-only\n";
    }
  }
};

}  // namespace

// The evaluator class of one value type and shape.
template <class T, std::size_t InDim, std::size_t OutDim>
using EvalFor = EvalImpl<Arch, T, 7, InDim, OutDim, EvalPolicy::BucketedSimd>;

}  // namespace capi
}  // namespace quillfern
